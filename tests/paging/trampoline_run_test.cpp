// The trampoline's bytes as linked into the image, run on an emulated
// processor (unicorn, QEMU's translator): from long mode through 32-bit
// compatibility code with paging off and back, switching the depth both
// ways, with the stack above and below 4 GiB. Checked from the processor's
// registers afterwards, not from the code.
#include "support/emulator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace image_test;

constexpr u64 GDT = 0x1000;
constexpr u64 LEVEL4 = 0x10000, LEVEL3 = 0x11000, LEVEL2 = 0x12000, LEVEL2_HIGH = 0x13000;
constexpr u64 TOP5 = 0x14000; // a 5-level top with the level-4 table under entry 0
constexpr u64 AREA = 0x9D000, CODE = AREA + 0x1000;
constexpr u64 RETURN = 0x20000; // a HLT the trampoline returns to
constexpr u64 HIGH = 4 * GiB;   // 2 MiB of memory above 4 GiB

class trampoline_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cpu.ready());
        cpu.map(0, 16 * MiB);
        cpu.map(HIGH, 2 * MiB);
        // Null, flat 32-bit code (0x08), 64-bit code (0x10), flat data.
        cpu.load_gdt(GDT, {0, 0x00CF9A000000FFFF, 0x00AF9A000000FFFF, 0x00CF92000000FFFF});
        // Identity map of [0, 16 MiB) and [4 GiB, 4 GiB + 2 MiB).
        cpu.identity_map_2mib(LEVEL4, LEVEL3, LEVEL2, 16 * MiB);
        cpu.put<u64>(LEVEL3 + 8 * 4, LEVEL2_HIGH | PRESENT_WRITABLE);
        cpu.put<u64>(LEVEL2_HIGH, HIGH | LARGE | PRESENT_WRITABLE);
        cpu.put<u64>(TOP5, LEVEL4 | 0x67);
        cpu.put(RETURN, HLT);
        // The copy as adjust_paging_levels makes it.
        const auto& image = protected_image::get();
        bytes code = image.bytes_at(image.symbol("paging_trampoline_code"), 0xA0);
        u32 target;
        std::memcpy(&target, &code[0x60], 4);
        target += u32(CODE);
        std::memcpy(&code[0x60], &target, 4);
        cpu.write(CODE, code);
    }

    // Long mode on cr3 (LA57 as given), the stack at rsp holding the
    // return address; calls the copy with the new table.
    void call(u64 cr3, bool five_level, u64 rsp, u64 new_table)
    {
        cpu.enter_long_mode(cr3, five_level ? CR4_LA57 : 0);
        cpu.put(rsp, RETURN);
        cpu.set(UC_X86_REG_RSP, rsp);
        cpu.set(UC_X86_REG_RDI, new_table);
        for (std::size_t i = 0; i < std::size(callee_saved_64); ++i)
            cpu.set(callee_saved_64[i], 0x1111111111111111ull * (i + 1));
        ASSERT_EQ(cpu.run(CODE, RETURN, 10000), UC_ERR_OK);
    }

    void expect_returned(u64 rsp, u64 cr3, bool five_level)
    {
        EXPECT_EQ(cpu.reg(UC_X86_REG_RIP), RETURN);
        EXPECT_EQ(cpu.reg(UC_X86_REG_RSP), rsp + 8) << "return address popped, high half restored";
        EXPECT_EQ(cpu.reg(UC_X86_REG_CS), 0x10u);
        EXPECT_EQ(cpu.reg(UC_X86_REG_CR3), cr3);
        EXPECT_EQ(cpu.reg(UC_X86_REG_CR4), CR4_PAE | (five_level ? CR4_LA57 : 0));
        EXPECT_EQ(cpu.reg(UC_X86_REG_CR0) & (CR0_PG | CR0_PE), CR0_PG | CR0_PE) << "paging and protection on";
        EXPECT_EQ(cpu.msr(MSR_EFER) & (EFER_LME | EFER_LMA), EFER_LME | EFER_LMA) << "long mode active again";
        for (std::size_t i = 0; i < std::size(callee_saved_64); ++i)
            EXPECT_EQ(cpu.reg(callee_saved_64[i]), 0x1111111111111111ull * (i + 1)) << "callee-saved register " << i;
    }

    emulator cpu{emulator::mode::long64};
};

TEST_F(trampoline_run, up_to_five_levels)
{
    cpu.put<u64>(AREA, LEVEL4 | 0x67);
    call(LEVEL4, false, 0x30000 - 8, AREA);
    expect_returned(0x30000 - 8, AREA, true);
}

TEST_F(trampoline_run, down_to_four_levels)
{
    cpu.write(AREA, cpu.read(LEVEL4, 4096));
    call(TOP5, true, 0x30000 - 8, AREA);
    expect_returned(0x30000 - 8, AREA, false);
}

TEST_F(trampoline_run, a_stack_above_4gib_gets_its_high_half_back)
{
    cpu.put<u64>(AREA, LEVEL4 | 0x67);
    call(LEVEL4, false, HIGH + 0x10000 - 8, AREA);
    expect_returned(HIGH + 0x10000 - 8, AREA, true);
}

} // namespace
