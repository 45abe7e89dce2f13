// The minimal kernel's check of its virtual base, run on its linked bytes
// in an emulated processor: its segments at their physical addresses on an
// identity map, entered at its entry point with RSI = a page, as the image
// enters it, and its relocated virtual-base field holding the case's value.
// It must write the pass code to the exit port for exactly the bases the
// image may choose: 2 MiB aligned, at or above 0xFFFFFFFF80000000, and the
// whole footprint at or below 0xFFFFFFFFC0000000.
#include "support/emulator.h"
#include "support/payload_support.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

namespace {

using payload_testing::bytes;
using payload_testing::E_ENTRY;
using payload_testing::PT_LOAD;
using payload_testing::segment_view;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 MiB = 1 << 20;
constexpr u64 LINK_OFFSET = 0xFFFFFFFF80000000;
constexpr u64 MAPPING_END = 0xFFFFFFFFC0000000;
constexpr u64 SLOT = 2 * MiB;
constexpr u32 EXIT_PORT = 0xF4, EXIT_PASS = 0x10, EXIT_FAIL = 0x11;
// The emulated machine: tables and the page below 1 MiB, the kernel from
// 16 MiB, all of it one to one.
constexpr u64 MEMORY = 64 * MiB;
constexpr u64 LEVEL4 = 0x1000, LEVEL3 = 0x2000, LEVEL2 = 0x3000, PAGE = 0x10000, STACK_TOP = 0x80000;

struct exit_write {
    bool seen = false;
    u32 port = 0, value = 0;
};

void on_out(uc_engine* uc, u32 port, int, u32 value, void* user)
{
    auto* w = static_cast<exit_write*>(user);
    *w = {true, port, value};
    uc_emu_stop(uc);
}

// What the kernel writes to a port first, entered with its virtual-base
// field holding virtual_base.
exit_write run_kernel(u64 virtual_base)
{
    const bytes elf = payload_testing::read_file(MINIMAL_KERNEL_ELF);
    image_test::emulator cpu(image_test::emulator::mode::long64);
    exit_write w;
    if (!cpu.ready())
        return w;
    cpu.map(0, MEMORY);
    cpu.identity_map_2mib(LEVEL4, LEVEL3, LEVEL2, MEMORY);
    cpu.enter_long_mode(LEVEL4);
    for (const segment_view& s : payload_testing::segments(elf))
        if (s.type == PT_LOAD)
            cpu.write(s.paddr, elf.data() + s.offset, s.filesz);
    cpu.put<u64>(payload_testing::nm_symbol(MINIMAL_KERNEL_ELF, "kernel_start_virtual") - LINK_OFFSET, virtual_base);
    cpu.set(UC_X86_REG_RSI, PAGE);
    cpu.set(UC_X86_REG_RSP, STACK_TOP);
    uc_hook hook;
    EXPECT_EQ(uc_hook_add(cpu.engine(), &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_out), &w, 1, 0,
                          UC_X86_INS_OUT),
              UC_ERR_OK);
    const uc_err e = cpu.run(payload_testing::le<u64>(elf, E_ENTRY), 0, 100000);
    EXPECT_EQ(e, UC_ERR_OK) << uc_strerror(e);
    return w;
}

// The footprint as the kernel's segments give it: its first byte to the
// end of its zero-initialised data.
u64 footprint()
{
    return payload_testing::nm_symbol(MINIMAL_KERNEL_ELF, "bss_end") -
           payload_testing::nm_symbol(MINIMAL_KERNEL_ELF, "kernel_start");
}

TEST(kernel_contract, minimal_kernel_passes_only_a_virtual_base_the_image_may_choose)
{
    const u64 highest = (MAPPING_END - footprint()) & ~(SLOT - 1);
    const struct {
        const char* name;
        u64 base;
        bool valid;
    } cases[] = {
        {"the default, 16 MiB into the mapping (nokaslr)", 0xFFFFFFFF81000000, true},
        {"a random slot inside", 0xFFFFFFFF9A400000, true},
        {"the mapping's first byte", LINK_OFFSET, true},
        {"the highest slot whose footprint ends inside", highest, true},
        {"the next slot: the footprint crosses the end", highest + SLOT, false},
        {"the end of the mapping", MAPPING_END, false},
        {"the last slot of the address space", 0xFFFFFFFFFFE00000, false},
        {"not 2 MiB aligned", 0xFFFFFFFF81001000, false},
        {"below the mapping", LINK_OFFSET - SLOT, false},
        {"zero", 0, false},
    };
    ASSERT_GT(highest, 0xFFFFFFFF81000000u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const exit_write w = run_kernel(c.base);
        ASSERT_TRUE(w.seen) << "no port write";
        EXPECT_EQ(w.port, EXIT_PORT);
        EXPECT_EQ(w.value, c.valid ? EXIT_PASS : EXIT_FAIL) << std::hex << "virtual base 0x" << c.base;
    }
}

} // namespace
