// The paging switch of the hand-over: the trampoline block prepared below
// 4 GiB (code copy, relocation, NOP fill, the GDT copy), the decision to
// prepare one (firmware width, CPUID), and the switch after the exit from
// boot services in both directions, on the simulated MMU with page tables
// built here from the processor's formats.
#include "efi/paging_switch.h"

#include "arch/x86/paging_ops.h"
#include "decompressor/sev_state.h"
#include "decompressor/stub_options.h"
#include "efi/memory_protection.h"
#include "placement/paging_levels.h"
#include "sim/machine.h"
#include "sim/mmu.h"
#include "sim/uefi_memory_attributes.h"
#include "support/efi_fixture.h"

#include <cstring>

namespace {

using namespace boot;
using efi_test::firmware_env;
using efi_test::width;
namespace su = sim::uefi;

constexpr u64 GiB = 1ull << 30;
// The CR4 bit that selects 5-level paging. The processor does not let it change while long mode is
// active, which is why the switch has to run through 32-bit code below 4 GiB.
constexpr u64 LA57 = 1u << 12;

// Firmware page tables: a level-4 table whose first five entries lead to
// 1 GiB identity pages (all of [0, 5 GiB)), and a 5-level top above it.
constexpr u64 TABLES = 0x2000000;
constexpr u64 LEVEL4 = TABLES, LEVEL3 = TABLES + 0x1000, TOP5 = TABLES + 0x2000;
// Lies in the fifth 1 GiB page, so the identity map built below still reaches it.
constexpr u64 HIGH_PAGE = 4 * GiB + 0x10000; // a level-4 table above 4 GiB

u64 read64(u64 a)
{
    u64 v;
    std::memcpy(&v, sim::host(a, 8), 8);
    return v;
}
void write64(u64 a, u64 v) { std::memcpy(sim::host(a, 8), &v, 8); }

// A processor with paging on under firmware tables, and CPUID answers chosen by the test. It
// starts at four levels; the tests move it to five with five_level. The tables must be complete
// before paging is enabled, as later accesses are translated through them.
struct switch_env : firmware_env {
    explicit switch_env(width w, bool la57 = true, u32 max_leaf = 0xD) : firmware_env(w)
    {
        // Leaf 0 reports the highest leaf in EAX, and leaf 7 reports LA57 in bit 16 of ECX. A
        // max_leaf below 7 makes that bit meaningless even when it is set.
        sim::set_cpuid(0, 0, {max_leaf, 0, 0, 0});
        sim::set_cpuid(7, 0, {0, 0, la57 ? (1u << 16) : 0u, 0});
        sim::map_region(TABLES, 0x3000);
        sim::map_region(HIGH_PAGE, 0x1000);
        // Entries not written below must read as not present.
        std::memset(sim::host(TABLES, 0x3000), 0, 0x3000);
        write64(LEVEL4, LEVEL3 | 0x3);
        // 0x83 is present, writable and the page-size bit, so each entry maps 1 GiB onto itself.
        // The last one is 0x100000083, which maps [4 GiB, 5 GiB).
        for (u64 i = 0; i < 5; i++)
            write64(LEVEL3 + 8 * i, (i * GiB) | 0x83);
        // 0x67 is present, writable, user, accessed and dirty. The switch is expected to write the
        // same flags into a top table of its own.
        write64(TOP5, LEVEL4 | 0x67);
        // An exact copy of the level-4 table, so a switch to it keeps the same addresses mapped.
        std::memcpy(sim::host(HIGH_PAGE, 0x1000), sim::host(LEVEL4, 0x1000), 0x1000);
        four_level(LEVEL4);
        sim::enable_paging();
    }
    // These globals are read by the setup or the switch and outlive the environment; a trampoline
    // left over would make the next case switch through a block that is no longer there.
    ~switch_env()
    {
        paging_trampoline = 0;
        opt_no_five_level = 0;
        memory_attribute_protocol = 0;
        memory_encryption_mask = 0;
    }
    // Sets the registers directly, without the mode changes a real processor would need, to place
    // it in the depth the firmware is said to have used.
    static void four_level(u64 cr3)
    {
        sim::cpu().cr3 = cr3;
        sim::cpu().cr4 = x86::CR4_PAE;
    }
    static void five_level(u64 top)
    {
        sim::cpu().cr3 = top;
        sim::cpu().cr4 = x86::CR4_PAE | LA57;
    }
    // After the exit: any firmware call from here fails the test.
    void leave_firmware() { fw.boot_services_exited = true; }
};

class TrampolineSetup : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(TrampolineSetup);

TEST_P(TrampolineSetup, OnlySixtyFourBitFirmwareWithLa57GetsATrampoline)
{
    // prepared_on_x64 holds for 64-bit firmware only; with 32-bit firmware no row prepares a
    // trampoline. The row with last leaf 6 still sets the LA57 bit, to show that the leaf range is
    // checked first.
    struct Case {
        const char* name;
        bool la57;
        u32 max_leaf;
        bool prepared_on_x64;
    } cases[] = {
        {"LA57 supported", true, 0xD, true},
        {"LA57 not supported", false, 0xD, false},
        {"leaf 7 absent", true, 6, false},
        {"leaf 7 is the last", true, 7, true},
    };
    for (const Case& c : cases) {
        switch_env env(GetParam(), c.la57, c.max_leaf);
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS) << c.name;
        bool prepared = c.prepared_on_x64 && GetParam() == width::w64;
        EXPECT_EQ(paging_trampoline != 0, prepared) << c.name;
        EXPECT_EQ(env.fw.count(su::ALLOCATE_PAGES), prepared ? 1 : 0) << c.name;
        // Without a trampoline the hand-over keeps the depth in force,
        // whatever "no5lvl" says.
        for (u8 no5lvl : {0, 1}) {
            // A prepared trampoline would really switch here; the PagingSwitch tests cover that.
            if (prepared)
                break;
            opt_no_five_level = no5lvl;
            env.leave_firmware();
            switch_paging_levels();
            EXPECT_TRUE(sim::paging_log().trampoline_runs.empty()) << c.name;
            EXPECT_EQ(sim::cpu().cr3, LEVEL4) << c.name;
        }
    }
}

TEST_P(TrampolineSetup, AllocationFailureIsReturned)
{
    switch_env env(GetParam());
    env.fw.fail(su::ALLOCATE_PAGES, su::OUT_OF_RESOURCES);
    // With 32-bit firmware the setup returns before it allocates, so the injected failure is never
    // met.
    efi_status expected = GetParam() == width::w64 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    EXPECT_EQ(efi_setup_5level_paging(), expected);
    // Zero is what tells switch_paging_levels that there is nothing to switch through, so a
    // failure must not leave an address behind.
    EXPECT_EQ(paging_trampoline, 0u);
}

class TrampolineBlock : public testing::Test {};

TEST_F(TrampolineBlock, TwoPagesBelow4GibWithTheRelocatedCopyNopsAndGdt)
{
    switch_env env(width::w64);
    env.fw.heap_top = 0x180000000; // the firmware could give memory above 4 GiB
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    u64 block = paging_trampoline;
    ASSERT_NE(block, 0u);
    ASSERT_EQ(env.fw.count(su::ALLOCATE_PAGES), 1);
    const su::call& alloc = env.fw.log[0];
    // AllocateMaxAddress, loader data, two pages, the highest address.
    EXPECT_EQ(alloc.args[0], 1u);
    EXPECT_EQ(alloc.args[1], 2u);
    EXPECT_EQ(alloc.args[2], 2u);
    // AllocatePages takes its limit through a pointer, the fourth argument; this fifth logged
    // value is what the caller had stored there. Without the limit the raised heap top would allow
    // a block that 32-bit code cannot reach.
    EXPECT_EQ(alloc.args[4], 0xFFFFFFFFu);
    EXPECT_EQ(block & 0xFFF, 0u);
    EXPECT_LE(block + 0x2000, 4 * GiB);

    const u8* page0 = sim::host(block, 0x1000);
    // The code is 0x66 bytes long. Bytes 0x60 to 0x63 are left out because relocation rewrites
    // them.
    for (u32 i = 0; i < 0x66; i++) {
        if (i < 0x60 || i >= 0x64) {
            EXPECT_EQ(page0[i], paging_trampoline_code[i]) << "code byte " << i;
        }
    }
    u32 target;
    std::memcpy(&target, page0 + 0x60, 4);
    EXPECT_EQ(target, u32(block) + 0x1D) << "far jump to the copy's return path";
    // Opcode of the far jump: one byte at 0x5F, a 4-byte target at 0x60 and a 2-byte selector at
    // 0x64, which ends the code at 0x66. The target is absolute, so it must be recomputed for
    // wherever the block was placed.
    EXPECT_EQ(page0[0x5F], 0xEA);
    // The host's globals lie above 4 GiB, like an image loaded there: the
    // GDT goes with the code, at the page's end.
    ASSERT_GT(reinterpret_cast<u64>(trampoline_gdt), 4 * GiB);
    // 0x90 is the one-byte NOP. The fill stops at 0xFE8, as the three 8-byte descriptors take the
    // last 0x18 bytes of the page.
    for (u32 i = 0x66; i < 0xFE8; i++)
        ASSERT_EQ(page0[i], 0x90) << "fill byte " << i;
    u64 gdt[3];
    std::memcpy(gdt, page0 + 0xFE8, sizeof gdt);
    EXPECT_EQ(gdt[0], 0u);
    EXPECT_EQ(gdt[1], 0x00CF9B000000FFFFull);
    EXPECT_EQ(gdt[2], 0x00AF9B000000FFFFull);
}

// The two code descriptors, decoded field by field from the processor's
// descriptor format.
TEST_F(TrampolineBlock, GdtHoldsFlat32BitAnd64BitCode)
{
    // A selector divided by 8 is the index into the table: 0x08 is entry 1, the 32-bit code, and
    // 0x10 is entry 2, the 64-bit code.
    struct Case {
        u32 selector;
        bool long_mode, default_32;
    } cases[] = {{0x08, false, true}, {0x10, true, false}};
    EXPECT_EQ(trampoline_gdt[0], 0u);
    for (const Case& c : cases) {
        u64 d = trampoline_gdt[c.selector / 8];
        // Base and limit are stored in pieces. For 0x00CF9B000000FFFF the low 16 bits give 0xFFFF
        // and bits 48 to 51 give 0xF, so the limit is 0xFFFFF; counted in 4 KiB units that spans 4
        // GiB.
        u64 base = ((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24);
        u64 limit = (d & 0xFFFF) | (((d >> 48) & 0xF) << 16);
        EXPECT_EQ(base, 0u);
        EXPECT_EQ(limit, 0xFFFFFu);
        EXPECT_TRUE((d >> 55) & 1) << "4 KiB granularity: 4 GiB";
        EXPECT_EQ((d >> 40) & 0xF, 0xBu) << "execute/read, accessed";
        EXPECT_TRUE((d >> 44) & 1) << "code or data";
        EXPECT_EQ((d >> 45) & 3, 0u) << "ring 0";
        EXPECT_TRUE((d >> 47) & 1) << "present";
        // Bit 53 marks 64-bit code and bit 54 a 32-bit default size. A code segment must not set
        // both, so the two descriptors differ in exactly these: 0xC against 0xA in the top flag
        // nibble.
        EXPECT_EQ(bool((d >> 53) & 1), c.long_mode);
        EXPECT_EQ(bool((d >> 54) & 1), c.default_32);
    }
}

// Outside long mode the processor reaches a descriptor table only below 4 GiB, so the whole table
// has to fit there, not just its start. The second argument is the block, and the copy sits at its
// offset 0xFE8.
TEST_F(TrampolineBlock, GdtBaseIsTheTableBelow4GibElseItsCopy)
{
    struct Case {
        u64 gdt, base;
    } cases[] = {
        {0x100000, 0x100000},
        {0xFFFFFFE8, 0xFFFFFFE8},              // its last byte is the last below 4 GiB
        {0xFFFFFFE9, 0x7000000 + 0xFE8},       // one byte over
        {0x100000000, 0x7000000 + 0xFE8},
        {0x7FFF00001000, 0x7000000 + 0xFE8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trampoline_gdt_base(c.gdt, 0x7000000), c.base) << std::hex << c.gdt;
}

TEST_F(TrampolineBlock, IsMadeExecutableAndAFailureOnlyLogs)
{
    for (bool fail : {false, true}) {
        switch_env env(width::w64);
        su::memory_protection_model model(env.fw);
        memory_attribute_protocol = model.install_attribute_protocol();
        if (fail)
            env.fw.fail(model.set_attributes, su::UNSUPPORTED);
        // The failure is only logged: setup still succeeds and keeps the trampoline.
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        ASSERT_NE(paging_trampoline, 0u);
        int sets = 0;
        for (const su::call& c : env.fw.log)
            if (c.which == model.set_attributes) {
                sets++;
                EXPECT_EQ(c.args[1], paging_trampoline);
                // The second page must stay writable, because the switch may build or copy a
                // top-level table in it.
                EXPECT_EQ(c.args[2], 0x1000u) << "the code page only";
            }
        EXPECT_EQ(sets, 1);
        EXPECT_EQ(env.fw.console_narrow(), fail ? "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n" : "");
        if (!fail) {
            EXPECT_EQ(model.page_attributes(paging_trampoline), su::MEMORY_RO);
        }
        paging_trampoline = 0;
        memory_attribute_protocol = 0;
    }
}

class PagingSwitch : public testing::Test {
protected:
    // Prepares the trampoline, puts the processor in the given depth and
    // runs the switch after the exit.
    void run(switch_env& env, bool firmware_five_level, u64 top, bool no5lvl)
    {
        // Setup comes first because it allocates, which is no longer possible after
        // leave_firmware. A failed assertion here returns from this helper only, not from the
        // calling test.
        ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        ASSERT_NE(paging_trampoline, 0u);
        block = paging_trampoline;
        // A pattern in the spare page shows whether the switch wrote to it, and that a new top
        // table is cleared and does not rely on zeroed memory.
        std::memset(sim::host(block + 0x1000, 0x1000), 0xA5, 0x1000);
        if (firmware_five_level)
            switch_env::five_level(top);
        else
            switch_env::four_level(top);
        opt_no_five_level = no5lvl;
        env.leave_firmware();
        switch_paging_levels();
    }
    // Returns null unless the trampoline ran exactly once, so callers must check the pointer
    // before using it.
    const sim::trampoline_run* only_run()
    {
        auto& runs = sim::paging_log().trampoline_runs;
        EXPECT_EQ(runs.size(), 1u);
        return runs.size() == 1 ? &runs[0] : nullptr;
    }
    void expect_gdt_loaded()
    {
        // The limit is the table size less one: three descriptors of 8 bytes give 0x18 - 1 = 0x17.
        EXPECT_EQ(u16(sim::cpu().gdtr.limit), 0x17);
        EXPECT_EQ(u64(sim::cpu().gdtr.base), block + 0xFE8); // a packed field: by value
        // The switch leaves interrupts off; when no switch takes place they stay as they were,
        // which the last test checks.
        EXPECT_FALSE(sim::cpu().interrupts_enabled);
    }
    u64 block = 0;
};

TEST_F(PagingSwitch, UpToFiveLevelsUnderATopWhoseOnlyEntryIsTheFirmwareTable)
{
    switch_env env(width::w64);
    run(env, false, LEVEL4, false);
    const sim::trampoline_run* r = only_run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, block);
    EXPECT_EQ(r->top_table, block + 0x1000);
    // Entry 0 of a 5-level top covers the low 256 TiB, all that the old level-4 table mapped from
    // address zero, so the running code stays mapped at the same addresses.
    EXPECT_EQ(read64(block + 0x1000), LEVEL4 | 0x67);
    // A leftover 0xA5 pattern would have the present bit set and be taken for a table entry, so
    // the other 511 entries must be cleared.
    for (u64 i = 1; i < 512; i++)
        ASSERT_EQ(read64(block + 0x1000 + 8 * i), 0u) << "entry " << i;
    EXPECT_EQ(sim::cpu().cr3, block + 0x1000);
    EXPECT_TRUE(sim::cpu().cr4 & LA57);
    expect_gdt_loaded();
}

TEST_F(PagingSwitch, DownToFourLevelsUsesTheLevel4TableInPlaceBelow4Gib)
{
    switch_env env(width::w64);
    run(env, true, TOP5, true);
    const sim::trampoline_run* r = only_run();
    ASSERT_TRUE(r);
    // Entry 0 of TOP5 is LEVEL4 | 0x67; with the flags removed it is the address of a table
    // already below 4 GiB, so no copy is needed.
    EXPECT_EQ(r->top_table, LEVEL4);
    EXPECT_EQ(read64(block + 0x1000), 0xA5A5A5A5A5A5A5A5ull) << "the spare page stays untouched";
    EXPECT_EQ(sim::cpu().cr3, LEVEL4);
    EXPECT_FALSE(sim::cpu().cr4 & LA57);
    expect_gdt_loaded();
}

TEST_F(PagingSwitch, DownToFourLevelsCopiesALevel4TableAbove4Gib)
{
    switch_env env(width::w64);
    // Points the 5-level top at the table above 4 GiB. It holds the same entries as LEVEL4, so the
    // translation does not change under the running test.
    write64(TOP5, HIGH_PAGE | 0x67);
    run(env, true, TOP5, true);
    const sim::trampoline_run* r = only_run();
    ASSERT_TRUE(r);
    // CR3 is only 32 bits wide outside long mode and cannot hold the high address, so the table is
    // copied to the block's second page, and all 512 entries must match.
    EXPECT_EQ(r->top_table, block + 0x1000);
    EXPECT_EQ(std::memcmp(sim::host(block + 0x1000, 0x1000), sim::host(HIGH_PAGE, 0x1000), 0x1000), 0);
    EXPECT_FALSE(sim::cpu().cr4 & LA57);
}

TEST_F(PagingSwitch, TheTableAddressLosesNoExecuteAndTheEncryptionBit)
{
    switch_env env(width::w64);
    memory_encryption_mask = 1ull << 47;
    // The simulated MMU has to know the same bit as the stub; otherwise its own walk would take
    // bit 47 of the entry as part of the table's address.
    sim::set_encryption_mask(1ull << 47);
    write64(TOP5, LEVEL4 | (1ull << 47) | (1ull << 63) | 0x67);
    run(env, true, TOP5, true);
    const sim::trampoline_run* r = only_run();
    ASSERT_TRUE(r);
    // Either bit left in would put the address far above 4 GiB. Getting LEVEL4 itself shows that
    // both were removed before the address was used.
    EXPECT_EQ(r->top_table, LEVEL4);
}

TEST_F(PagingSwitch, NoSwitchWhenTheDepthIsRightOrNothingToSwitchTo)
{
    struct Case {
        const char* name;
        bool firmware_five_level, no5lvl;
        // LEVEL4 is page-aligned, so masking bit 0 leaves 0x2000000: a plausible address in an
        // entry that is not present, and still nonzero, so it is not mistaken for the default.
        u64 top_entry0; // of TOP5; 0 keeps the firmware's
    } cases[] = {
        {"already 5-level", true, false, 0},
        {"4-level with no5lvl", false, true, 0},
        {"5-level top without a present entry 0", true, true, LEVEL4 & ~1ull},
    };
    for (const Case& c : cases) {
        switch_env env(width::w64);
        if (c.top_entry0) {
            // Nothing the stub runs from would be mapped: read the tables
            // without translation.
            write64(TOP5, c.top_entry0);
            sim::reset_paging();
        }
        u64 top = c.firmware_five_level ? TOP5 : LEVEL4;
        run(env, c.firmware_five_level, top, c.no5lvl);
        EXPECT_TRUE(sim::paging_log().trampoline_runs.empty()) << c.name;
        // Both registers of interest are as they were: the switch decided before it loaded a table
        // or turned interrupts off.
        EXPECT_EQ(sim::cpu().cr3, top) << c.name;
        EXPECT_TRUE(sim::cpu().interrupts_enabled) << c.name;
        paging_trampoline = 0;
    }
}

} // namespace
