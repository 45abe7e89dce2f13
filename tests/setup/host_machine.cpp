#include "host_machine.h"

#include "arch/x86/halt.h"
#include "setup/rm_machine.h"

#include <gtest/gtest.h>

namespace setup_testing {
namespace {

std::unique_ptr<host_pc> machine;

// Stand-in offsets for host objects: 0xF000 + 0x100 × slot, recognised by
// the model when they come back in a call's buffer registers.
constexpr u16 STAND_IN_BASE = 0xF000;
constexpr u16 STAND_IN_STRIDE = 0x100;
struct stand_in {
    const void* object;
};
// The index is the slot: offset 0xF234 is byte 0x34 of slot 2. The pointers are borrowed, so an
// object must live as long as a call may name it.
std::vector<stand_in> stand_ins;

bool inside_segment(const void* p)
{
    auto base = machine->segment();
    auto b = static_cast<const u8*>(p);
    return b >= base && b < base + 0x10000;
}

} // namespace

host_pc& fresh_host_pc()
{
    sim::reset();
    machine = std::make_unique<host_pc>();
    stand_ins.clear();
    machine->pc.buffer = [](u16 segment, u16 offset, u32) -> u8* {
        if (segment != machine->ds || offset < STAND_IN_BASE)
            return nullptr;
        u32 slot = (offset - STAND_IN_BASE) / STAND_IN_STRIDE;
        if (slot >= stand_ins.size())
            return nullptr;
        u32 within = (offset - STAND_IN_BASE) % STAND_IN_STRIDE;
        return const_cast<u8*>(static_cast<const u8*>(stand_ins[slot].object)) + within;
    };
    return *machine;
}

host_pc& current_host_pc() { return *machine; }

} // namespace setup_testing

using setup_testing::machine;

namespace boot {

// The sum is not cut to 20 bits here, so 0xFFFF:0x0210 asks for 0x100200 and any A20 wrap is left
// to the memory model.
u8 rm_seg_read8(u16 s, u16 o) { return machine->memory.read<u8>(u32(s) * 16 + o); }
u16 rm_seg_read16(u16 s, u16 o) { return machine->memory.read<u16>(u32(s) * 16 + o); }
u32 rm_seg_read32(u16 s, u16 o) { return machine->memory.read<u32>(u32(s) * 16 + o); }
void rm_seg_write8(u16 s, u16 o, u8 v) { machine->memory.write<u8>(u32(s) * 16 + o, v); }
void rm_seg_write16(u16 s, u16 o, u16 v) { machine->memory.write<u16>(u32(s) * 16 + o, v); }
void rm_seg_write32(u16 s, u16 o, u32 v) { machine->memory.write<u32>(u32(s) * 16 + o, v); }

rm_segment_registers rm_segments() { return {machine->ds, machine->fs, machine->gs}; }
u16 rm_code_segment() { return machine->cs; }
u16 rm_stack_pointer() { return machine->sp; }

void* rm_segment_pointer(u32 offset) { return machine->segment() + offset; }

u16 rm_segment_offset(const void* object)
{
    if (setup_testing::inside_segment(object))
        return u16(static_cast<const u8*>(object) - machine->segment());
    using namespace setup_testing;
    // A known object gets its old offset back, so a test can ask for it after the run and compare.
    for (size_t i = 0; i < stand_ins.size(); ++i)
        if (stand_ins[i].object == object)
            return u16(STAND_IN_BASE + i * STAND_IN_STRIDE);
    // A block larger than a slot (the 512-byte controller block) takes the
    // slots it covers.
    size_t slot = stand_ins.size();
    // Two slots for each object cover 512 bytes, so the limit below allows seven objects between
    // two calls of fresh_host_pc.
    stand_ins.push_back({object});
    stand_ins.push_back({static_cast<const u8*>(object) + STAND_IN_STRIDE});
    EXPECT_LT(stand_ins.size(), 16u) << "too many objects handed to the BIOS";
    return u16(STAND_IN_BASE + slot * STAND_IN_STRIDE);
}

void rm_load_descriptor_tables(const u8* gdtr, const u8* idtr)
{
    machine->gdtr.assign(gdtr, gdtr + 6);
    machine->idtr.assign(idtr, idtr + 6);
}

} // namespace boot

extern "C" {

void rm_bios_call(boot::u8 vector, const boot::rm_register_frame* in, boot::rm_register_frame* out)
{
    // Working on a copy leaves the input frame untouched, and a caller that needs no results can
    // pass null.
    boot::rm_register_frame r = *in;
    machine->pc.interrupt(vector, r);
    if (out)
        *out = r;
}

void rm_call_realmode_hook(boot::u32 hook) { machine->hook_called_with = hook; }

void rm_mode_switch_jump(boot::u32 entry, boot::u32 page_linear)
{
    machine->switched = true;
    machine->entry = entry;
    machine->page_linear = page_linear;
    // Does not return, so the record has to be complete before it.
    boot::halt_forever();
}

void rm_halt_forever() { boot::halt_forever(); }
}
