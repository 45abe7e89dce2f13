/*
 * Drives one unicorn x86 engine for tests that run the image's bytes. Failed mappings, memory
 * accesses and register writes become test failures, while the result of a run goes back to the
 * caller. Image loading, the GDT, page tables and long mode are built from the same memory and
 * register calls, so the memory they write must be mapped first. Hooks live in heap records that
 * the engine refers to by raw pointer until it is closed.
 */
#include "support/emulator.h"

#include <gtest/gtest.h>

namespace image_test {
namespace {

// The failure is not fatal: the test carries on after it, so one bad mapping may be followed by
// further failures.
void check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK)
        ADD_FAILURE() << what << ": " << uc_strerror(e);
}

constexpr u64 PAGE_2MIB = 2 * MiB;

} // namespace

// Unicorn calls a plain function with a user pointer; the static functions turn that pointer back
// into the record and call its std::function. Each record has just one of the two set, matching
// the hook it was added for.
struct emulator::hook_entry {
    uc_hook handle{};
    std::function<void(u64)> instruction;
    std::function<void(u64, int)> store;

    static void on_code(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        static_cast<hook_entry*>(user)->instruction(address);
    }
    static void on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user)
    {
        static_cast<hook_entry*>(user)->store(address, size);
    }
};

emulator::emulator(mode m) : mode_(m)
{
    if (uc_open(UC_ARCH_X86, m == mode::long64 ? UC_MODE_64 : UC_MODE_32, &uc_) != UC_ERR_OK) {
        ADD_FAILURE() << "uc_open";
        // A null engine makes ready() false and keeps the destructor from closing it.
        uc_ = nullptr;
    }
}

emulator::~emulator()
{
    // Closed here, before the members are destroyed, so the hook records outlive the engine that
    // points at them.
    if (uc_)
        uc_close(uc_);
}

void emulator::map(u64 address, u64 size, u32 protection) { check(uc_mem_map(uc_, address, size, protection), "map"); }

void emulator::write(u64 address, const void* data, u64 n) { check(uc_mem_write(uc_, address, data, n), "write"); }

bytes emulator::read(u64 address, u64 n) const
{
    bytes out(n);
    check(uc_mem_read(uc_, address, out.data(), n), "read");
    return out;
}

u64 emulator::reg(int id) const
{
    // Unicorn fills only the register's own width, so starting from zero is what zero-extends a
    // 32-bit register.
    u64 v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void emulator::set(int id, u64 value) { check(uc_reg_write(uc_, id, &value), "register"); }

u64 emulator::msr(u32 index) const
{
    // The index goes in and the value comes back through the same structure.
    uc_x86_msr m{index, 0};
    uc_reg_read(uc_, UC_X86_REG_MSR, &m);
    return m.value;
}

void emulator::set_msr(u32 index, u64 value)
{
    uc_x86_msr m{index, value};
    check(uc_reg_write(uc_, UC_X86_REG_MSR, &m), "msr");
}

uc_x86_mmr emulator::table_register(int id) const
{
    uc_x86_mmr r{};
    uc_reg_read(uc_, id, &r);
    return r;
}

void emulator::set_table_register(int id, u64 base, u32 limit)
{
    // Selector and flags have no meaning for GDTR and IDTR and stay zero.
    uc_x86_mmr r{0, base, limit, 0};
    check(uc_reg_write(uc_, id, &r), "descriptor-table register");
}

void emulator::load_image(u64 base)
{
    const auto& image = protected_image::get();
    if (!image.error().empty())
        ADD_FAILURE() << image.error();
    for (const auto& s : image.segments())
        if (!s.contents.empty())
            write(base + s.address, s.contents);
}

void emulator::map_image(u64 base)
{
    map(base, protected_image::get().span());
    load_image(base);
}

void emulator::load_gdt(u64 address, std::initializer_list<u64> descriptors)
{
    u64 at = address;
    for (u64 d : descriptors) {
        put(at, d);
        at += 8;
    }
    // The limit is the offset of the last valid byte: three descriptors give 23.
    set_table_register(UC_X86_REG_GDTR, address, u32(8 * descriptors.size() - 1));
}

// With a size of 3 GiB, three level-3 entries and 1536 level-2 entries are written; entry 512, for
// address 1 GiB, falls at level2 + 0x1000, the start of the second level-2 table. One level-3
// table limits the size to 512 GiB.
void emulator::identity_map_2mib(u64 level4, u64 level3, u64 level2, u64 size)
{
    put(level4, level3 | PRESENT_WRITABLE);
    for (u64 directory = 0; directory * GiB < size; ++directory)
        put(level3 + 8 * directory, (level2 + 0x1000 * directory) | PRESENT_WRITABLE);
    for (u64 i = 0; i * PAGE_2MIB < size; ++i)
        put(level2 + 8 * i, (i * PAGE_2MIB) | LARGE | PRESENT_WRITABLE);
}

void emulator::enter_long_mode(u64 cr3, u64 cr4_extra)
{
    set(UC_X86_REG_CR3, cr3);
    set(UC_X86_REG_CR4, CR4_PAE | cr4_extra);
    // PAE and LME must be in place before paging goes on; a processor would set LMA itself at that
    // point.
    set_msr(MSR_EFER, EFER_LME | EFER_LMA);
    set(UC_X86_REG_CR0, CR0_PG | CR0_ET | CR0_PE);
}

void emulator::on_instruction(std::function<void(u64)> hook, u64 begin, u64 end)
{
    auto h = std::make_unique<hook_entry>();
    h->instruction = std::move(hook);
    // The engine keeps h.get(), which stays valid when hooks_ grows because the vector moves only
    // the owning pointers.
    check(uc_hook_add(uc_, &h->handle, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_entry::on_code), h.get(), begin,
                      end),
          "code hook");
    hooks_.push_back(std::move(h));
}

void emulator::on_write(std::function<void(u64, int)> hook)
{
    auto h = std::make_unique<hook_entry>();
    h->store = std::move(hook);
    // A begin above the end makes the hook cover all addresses.
    check(uc_hook_add(uc_, &h->handle, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&hook_entry::on_store), h.get(),
                      1, 0),
          "write hook");
    hooks_.push_back(std::move(h));
}

// The zero means no time limit. Reaching the instruction limit also gives UC_ERR_OK, so a caller
// must look at the program counter to know where the run ended.
uc_err emulator::run(u64 start, u64 until, u64 limit) { return uc_emu_start(uc_, start, until, 0, limit); }

void emulator::stop() { uc_emu_stop(uc_); }

} // namespace image_test
