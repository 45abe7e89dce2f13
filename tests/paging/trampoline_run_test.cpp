// The trampoline's bytes as linked into the image, run on an emulated
// processor (unicorn, QEMU's translator): from long mode through 32-bit
// compatibility code with paging off and back, switching the depth both
// ways, with the stack above and below 4 GiB. Checked from the processor's
// registers afterwards, not from the code.
#include "linked_image.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>

namespace {

constexpr std::uint64_t MiB = 1 << 20, GiB = 1ull << 30;
constexpr std::uint64_t GDT = 0x1000;
constexpr std::uint64_t LEVEL4 = 0x10000, LEVEL3 = 0x11000, LEVEL2 = 0x12000, LEVEL2_HIGH = 0x13000;
constexpr std::uint64_t TOP5 = 0x14000; // a 5-level top with the level-4 table under entry 0
constexpr std::uint64_t AREA = 0x9D000, CODE = AREA + 0x1000;
constexpr std::uint64_t RETURN = 0x20000; // a HLT the trampoline returns to
constexpr std::uint64_t HIGH = 4 * GiB;   // 2 MiB of memory above 4 GiB
constexpr std::uint64_t CR4_PAE = 1 << 5, CR4_LA57 = 1 << 12;
constexpr std::uint64_t EFER_LME = 1 << 8, EFER_LMA = 1 << 10;

class trampoline_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, 0, 16 * MiB, UC_PROT_ALL), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, HIGH, 2 * MiB, UC_PROT_ALL), UC_ERR_OK);
        // Null, flat 32-bit code (0x08), 64-bit code (0x10), flat data.
        std::uint64_t gdt[4] = {0, 0x00CF9A000000FFFF, 0x00AF9A000000FFFF, 0x00CF92000000FFFF};
        uc_mem_write(uc, GDT, gdt, sizeof gdt);
        // Identity map of [0, 16 MiB) and [4 GiB, 4 GiB + 2 MiB).
        put(LEVEL4, LEVEL3 | 0x3);
        put(LEVEL3, LEVEL2 | 0x3);
        put(LEVEL3 + 8 * 4, LEVEL2_HIGH | 0x3);
        for (std::uint64_t i = 0; i < 8; ++i)
            put(LEVEL2 + 8 * i, (i * 2 * MiB) | 0x83);
        put(LEVEL2_HIGH, HIGH | 0x83);
        put(TOP5, LEVEL4 | 0x67);
        std::uint8_t hlt = 0xF4;
        uc_mem_write(uc, RETURN, &hlt, 1);
        // The copy as adjust_paging_levels makes it.
        std::vector<std::uint8_t> code = linked_image::bytes_at(linked_image::symbol("paging_trampoline_code"), 0xA0);
        std::uint32_t target;
        std::memcpy(&target, &code[0x60], 4);
        target += std::uint32_t(CODE);
        std::memcpy(&code[0x60], &target, 4);
        uc_mem_write(uc, CODE, code.data(), code.size());
    }
    void TearDown() override { uc_close(uc); }

    void put(std::uint64_t address, std::uint64_t value) { uc_mem_write(uc, address, &value, 8); }
    std::uint64_t reg(int r)
    {
        std::uint64_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, std::uint64_t v) { uc_reg_write(uc, r, &v); }

    // Long mode on cr3 (LA57 as given), the stack at rsp holding the
    // return address; calls the copy with the new table.
    void call(std::uint64_t cr3, bool five_level, std::uint64_t rsp, std::uint64_t new_table)
    {
        uc_x86_mmr gdtr{0, GDT, 0x1F, 0};
        uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr);
        set(UC_X86_REG_CR3, cr3);
        set(UC_X86_REG_CR4, CR4_PAE | (five_level ? CR4_LA57 : 0));
        uc_x86_msr efer{0xC0000080, EFER_LME | EFER_LMA};
        uc_reg_write(uc, UC_X86_REG_MSR, &efer);
        set(UC_X86_REG_CR0, 0x80000011);
        put(rsp, RETURN);
        set(UC_X86_REG_RSP, rsp);
        set(UC_X86_REG_RDI, new_table);
        for (std::size_t i = 0; i < std::size(kept); ++i)
            set(kept[i], 0x1111111111111111ull * (i + 1));
        ASSERT_EQ(uc_emu_start(uc, CODE, RETURN, 0, 10000), UC_ERR_OK);
    }

    void expect_returned(std::uint64_t rsp, std::uint64_t cr3, bool five_level)
    {
        EXPECT_EQ(reg(UC_X86_REG_RIP), RETURN);
        EXPECT_EQ(reg(UC_X86_REG_RSP), rsp + 8) << "return address popped, high half restored";
        EXPECT_EQ(reg(UC_X86_REG_CS), 0x10u);
        EXPECT_EQ(reg(UC_X86_REG_CR3), cr3);
        EXPECT_EQ(reg(UC_X86_REG_CR4), CR4_PAE | (five_level ? CR4_LA57 : 0));
        EXPECT_EQ(reg(UC_X86_REG_CR0) & 0x80000001, 0x80000001u) << "paging and protection on";
        uc_x86_msr efer{0xC0000080, 0};
        uc_reg_read(uc, UC_X86_REG_MSR, &efer);
        EXPECT_EQ(efer.value & (EFER_LME | EFER_LMA), EFER_LME | EFER_LMA) << "long mode active again";
        for (std::size_t i = 0; i < std::size(kept); ++i)
            EXPECT_EQ(reg(kept[i]), 0x1111111111111111ull * (i + 1)) << "callee-saved register " << i;
    }

    static constexpr int kept[] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_R12,
                                   UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
    uc_engine* uc = nullptr;
};

TEST_F(trampoline_run, up_to_five_levels)
{
    put(AREA, LEVEL4 | 0x67);
    call(LEVEL4, false, 0x30000 - 8, AREA);
    expect_returned(0x30000 - 8, AREA, true);
}

TEST_F(trampoline_run, down_to_four_levels)
{
    std::vector<std::uint8_t> level4(4096);
    uc_mem_read(uc, LEVEL4, level4.data(), 4096);
    uc_mem_write(uc, AREA, level4.data(), 4096);
    call(TOP5, true, 0x30000 - 8, AREA);
    expect_returned(0x30000 - 8, AREA, false);
}

TEST_F(trampoline_run, a_stack_above_4gib_gets_its_high_half_back)
{
    put(AREA, LEVEL4 | 0x67);
    call(LEVEL4, false, HIGH + 0x10000 - 8, AREA);
    expect_returned(HIGH + 0x10000 - 8, AREA, true);
}

} // namespace
