// The paging-level switch: the trampoline limit from the BIOS data area,
// its placement in the memory map, and the four decisions with their
// tables, globals and the borrowed low memory, on the simulated MMU.
#include "paging_machine.h"

namespace paging_testing {
namespace {

constexpr u64 TOP_FLAGS = 0x67;

class trampoline_limit_test : public paging_machine {};

TEST_F(trampoline_limit_test, from_the_bios_data_area_or_the_firmware_signature)
{
    struct Case {
        const char* name;
        const char* signature;
        u16 conventional_kb; // word at 0x413
        u16 ebda_segment;    // word at 0x40E
        u64 limit;
    } cases[] = {
        {"639 KiB is above 0x9F000", "", 639, 0x9FC0, 0x9F000},
        {"no conventional-memory word", "", 0, 0, 0x9F000},
        {"below 128 KiB", "", 100, 0, 0x9F000},
        {"EBDA below the base", "", 639, 0x9000, 0x90000},
        {"EBDA rounded down to 4 KiB", "", 600, 0x95F8, 0x95000},
        {"base below the EBDA", "", 512, 0x9000, 0x80000},
        {"EBDA at 128 KiB is not above it", "", 600, 0x2000, 0x96000},
        {"firmware road EL64", "EL64", 639, 0x9000, 0x9F000},
        {"firmware road EL32", "EL32", 100, 0x9000, 0x9F000},
        {"other signature", "EL16", 639, 0x9000, 0x90000},
    };
    for (const Case& c : cases) {
        start_machine();
        std::memcpy(page->firmware.loader_signature, c.signature, std::strlen(c.signature));
        std::memcpy(sim::host(0x413, 2), &c.conventional_kb, 2);
        std::memcpy(sim::host(0x40E, 2), &c.ebda_segment, 2);
        EXPECT_EQ(trampoline_limit(*page), c.limit) << c.name;
    }
}

class trampoline_placement_test : public paging_machine {};

TEST_F(trampoline_placement_test, the_top_of_the_last_ram_entry_with_room)
{
    struct Entry {
        u64 address, length;
        u32 type;
    };
    struct Case {
        const char* name;
        std::vector<Entry> map;
        u64 base;
    } cases[] = {
        {"conventional memory below the EBDA", {{0, 0x9FC00, 1}}, 0x9D000},
        {"entries above the limit are skipped", {{0, 0x9FC00, 1}, {0x100000, 0x7F00000, 1}}, 0x9D000},
        {"the last qualifying entry wins", {{0, 0x40000, 1}, {0x50000, 0x10000, 1}}, 0x5E000},
        {"reserved entries are skipped", {{0, 0x40000, 1}, {0x50000, 0x10000, 2}}, 0x3E000},
        {"an entry straddling the limit ends at it", {{0x90000, 0x70000, 1}}, 0x9D000},
        {"an exact fit", {{0x10000, 0x2FFF, 1}}, 0x10000},
        {"unaligned start, room above it", {{0x10800, 0x2800, 1}}, 0x11000},
        {"too small: fallback below the limit", {{0x10000, 0x1FFF, 1}}, 0x9D000},
        // Subtracting 0x2000 from its top first would wrap to a huge
        // address, which does not lie below the entry.
        {"a small entry at 0 never wraps", {{0, 0x1000, 1}}, 0x9D000},
        {"a length that wraps saturates", {{0x10000, ~0ull, 1}}, 0x9D000},
        {"empty map", {}, 0x9D000},
    };
    for (const Case& c : cases) {
        start_machine();
        for (const Entry& e : c.map)
            add_ram(e.address, e.length, e.type);
        EXPECT_EQ(trampoline_placement(*page, 0x9F000), c.base) << c.name;
    }
}

TEST_F(trampoline_placement_test, a_count_above_128_reads_only_the_table)
{
    // The page sits against the end of its simulated region: an entry read
    // beyond the table's 128 would run off the page.
    sim::reset();
    sim::map_region(0x200000, 4096);
    auto* p = reinterpret_cast<boot_parameter_page*>(sim::host(0x200000, 4096));
    p->boot_memory_map[127] = {0x50000, 0x10000, MEMORY_USABLE};
    p->boot_memory_map_count = 255;
    EXPECT_EQ(trampoline_placement(*p, 0x9F000), 0x5E000u);
}

// A machine as entry64 finds it: the 4 GiB map of the 32-bit entry in
// force (4-level), or under a 5-level top table; the BIOS data area of a
// PC with 639 KiB and its EBDA at 0x9FC00, so the trampoline goes to
// 0x9D000; the low 8 KiB there filled with a pattern.
class level_switch : public paging_machine {
protected:
    static constexpr u64 AREA = 0x9D000;
    static constexpr u64 LEVEL4 = PAGE_TABLE_AREA;
    static constexpr u64 TOP5 = 0x80000; // a loader's 5-level top table

    void SetUp() override
    {
        paging_machine::SetUp();
        u16 kb = 639, ebda = 0x9FC0;
        std::memcpy(sim::host(0x413, 2), &kb, 2);
        std::memcpy(sim::host(0x40E, 2), &ebda, 2);
        add_ram(0, 0x9FC00);
        add_ram(0x100000, 0x7F00000);
        for (u64 i = 0; i < 0x2000; ++i)
            sim::host(AREA)[i] = u8(i * 7 + 1);
        borrowed_before = bytes_at(AREA, 0x2000);
        build_entry32_map(LEVEL4);
        sim::cpu().cr3 = LEVEL4;
        sim::enable_paging();
    }

    void run_in_five_levels()
    {
        std::memset(sim::host(TOP5, 4096), 0, 4096);
        write64(TOP5, LEVEL4 | 0x67);
        sim::cpu().cr3 = TOP5;
        sim::cpu().cr4 |= LA57;
    }

    void expect_globals(u32 five, u32 shift, u32 entries)
    {
        EXPECT_EQ(paging_5level, five);
        EXPECT_EQ(top_level_shift, shift);
        EXPECT_EQ(level4_entries, entries);
    }

    void expect_no_switch(u64 cr3)
    {
        EXPECT_TRUE(sim::paging_log().trampoline_runs.empty());
        EXPECT_EQ(sim::cpu().cr3, cr3);
        EXPECT_EQ(sim::paging_log().page_table_loads, 0);
        EXPECT_EQ(bytes_at(AREA, 0x2000), borrowed_before);
    }

    void expect_switched_through_trampoline(u64 old_cr3, u64 old_cr4)
    {
        ASSERT_EQ(sim::paging_log().trampoline_runs.size(), 1u);
        const sim::trampoline_run& run = sim::paging_log().trampoline_runs[0];
        EXPECT_EQ(run.code, AREA + 0x1000);
        EXPECT_EQ(run.top_table, AREA);
        EXPECT_EQ(run.cr3_before, old_cr3);
        EXPECT_EQ(run.cr4_before, old_cr4);
        EXPECT_EQ(low_trampoline_address, AREA);
        // The copy: the template's 0xA0 bytes with the far jump's target
        // moved to the copy's return path (0x9E000 + 0x1D).
        std::vector<u8> expected(paging_trampoline_code, paging_trampoline_code + 0xA0);
        expected[0x60] = 0x1D;
        expected[0x61] = 0xE0;
        expected[0x62] = 0x09;
        expected[0x63] = 0x00;
        EXPECT_EQ(run.code_bytes, expected);
        // Then the table moved into the final top table and loaded, and the
        // borrowed memory given back byte for byte.
        EXPECT_EQ(sim::cpu().cr3, FINAL_TOP_TABLE);
        EXPECT_EQ(sim::paging_log().page_table_loads, 1);
        EXPECT_EQ(bytes_at(AREA, 0x2000), borrowed_before);
    }

    std::vector<u8> borrowed_before;
};

TEST_F(level_switch, no5lvl_in_four_level_mode_changes_nothing)
{
    set_la57_support(true);
    set_cmdline("console=ttyS0 no5lvl quiet");
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_globals(0, 39, 1);
    expect_no_switch(LEVEL4);
    EXPECT_EQ(sim::cpu().cr4, PAE);
    EXPECT_EQ(boot_page, page);
}

TEST_F(level_switch, up_to_five_levels_under_one_top_entry)
{
    set_la57_support(true);
    set_cmdline("no5lvlx");
    std::vector<u8> level4_before = bytes_at(LEVEL4, 0x6000);
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_globals(1, 48, 512);
    expect_switched_through_trampoline(LEVEL4, PAE);
    EXPECT_EQ(sim::cpu().cr4, PAE | LA57);
    EXPECT_EQ(read64(FINAL_TOP_TABLE), LEVEL4 | TOP_FLAGS);
    for (u64 i = 1; i < 512; ++i)
        ASSERT_EQ(read64(FINAL_TOP_TABLE + 8 * i), 0u) << "entry " << i;
    EXPECT_EQ(bytes_at(LEVEL4, 0x6000), level4_before);
    // The whole 4 GiB map is reachable under the new depth.
    for (u64 a : {u64(0), u64(0x9E000), IMAGE, 4 * GiB - 1})
        EXPECT_EQ(sim::walk(a).physical, a);
}

TEST_F(level_switch, a_page_without_command_line_has_no_no5lvl)
{
    set_la57_support(true);
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_globals(1, 48, 512);
    expect_switched_through_trampoline(LEVEL4, PAE);
}

TEST_F(level_switch, five_levels_already_in_force_only_set_the_globals)
{
    set_la57_support(true);
    run_in_five_levels();
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_globals(1, 48, 512);
    expect_no_switch(TOP5);
}

TEST_F(level_switch, no5lvl_in_five_level_mode_goes_down_to_a_copy_of_the_level4_table)
{
    set_la57_support(true);
    set_cmdline("no5lvl");
    run_in_five_levels();
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_globals(0, 39, 1);
    expect_switched_through_trampoline(TOP5, PAE | LA57);
    EXPECT_EQ(sim::cpu().cr4, PAE);
    EXPECT_EQ(bytes_at(FINAL_TOP_TABLE, 4096), bytes_at(LEVEL4, 4096));
    EXPECT_EQ(sim::walk(IMAGE).physical, IMAGE);
}

TEST_F(level_switch, down_from_an_encrypted_top_entry_drops_the_encryption_bit)
{
    constexpr u64 C = 1ull << 47;
    memory_encryption_mask = C;
    sim::set_encryption_mask(C);
    build_entry32_map(LEVEL4, C);
    set_la57_support(true);
    set_cmdline("no5lvl");
    run_in_five_levels();
    write64(TOP5, LEVEL4 | C | TOP_FLAGS);
    sim::cpu().cr3 = TOP5 | C;
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_switched_through_trampoline(TOP5 | C, PAE | LA57);
    EXPECT_EQ(bytes_at(FINAL_TOP_TABLE, 4096), bytes_at(LEVEL4, 4096));
}

TEST_F(level_switch, down_without_a_present_top_entry_keeps_five_levels)
{
    set_la57_support(true);
    set_cmdline("no5lvl");
    run_in_five_levels();
    write64(TOP5, 0);
    // Nothing below 256 TiB is mapped now: run on physical addresses.
    sim::reset_paging();
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_globals(1, 48, 512);
    expect_no_switch(TOP5);
    EXPECT_EQ(sim::cpu().cr4, PAE | LA57);
}

TEST_F(level_switch, without_la57_support_nothing_changes)
{
    struct Case {
        const char* name;
        u32 max_leaf;
        bool la57;
    } cases[] = {
        {"leaf 7 without LA57", 0xD, false},
        {"highest leaf 6: leaf 7 not read", 6, true},
    };
    for (const Case& c : cases) {
        SetUp();
        set_la57_support(c.la57, c.max_leaf);
        adjust_paging_levels(page, FINAL_TOP_TABLE);
        expect_globals(0, 39, 1);
        expect_no_switch(LEVEL4);
        EXPECT_EQ(sim::cpuid_queries(7), c.max_leaf > 6 ? 1 : 0) << c.name;
    }
}

TEST_F(level_switch, firmware_road_places_below_0x9F000)
{
    // "EL64": the limit is 0x9F000 whatever the EBDA says; the last RAM
    // entry below it ends at 0x9FC00, so the area is 0x9D000 again, here
    // with an EBDA segment that would have said 0x90000.
    u16 ebda = 0x9000;
    std::memcpy(sim::host(0x40E, 2), &ebda, 2);
    std::memcpy(page->firmware.loader_signature, "EL64", 4);
    set_la57_support(true);
    adjust_paging_levels(page, FINAL_TOP_TABLE);
    expect_switched_through_trampoline(LEVEL4, PAE);
}

} // namespace
} // namespace paging_testing
