// identity_maps_setup on the two kinds of tables it meets (the 32-bit
// entry's 4 GiB map, a loader's CR3), checked through the reference walker
// with a page-fault handler that maps on demand as the boot's does.
#include "paging_machine.h"

#include <set>

namespace paging_testing {
namespace {

constexpr u64 LOADER_TABLES = 0x70000; // a loader's 4-level map of 4 GiB in 1 GiB pages
constexpr u64 HIGH_RECORD = 5 * GiB + 0x100;
constexpr u64 C = 1ull << 47;

class identity_setup : public paging_machine {
protected:
    void SetUp() override
    {
        paging_machine::SetUp();
        sim::enable_paging();
        map_faults_on_demand();
    }

    void use_entry32_tables(u64 encryption = 0)
    {
        build_entry32_map(PAGE_TABLE_AREA, encryption);
        sim::cpu().cr3 = PAGE_TABLE_AREA | encryption;
    }

    void use_loader_tables()
    {
        std::memset(sim::host(LOADER_TABLES, 0x2000), 0, 0x2000);
        write64(LOADER_TABLES, (LOADER_TABLES + 0x1000) | 0x3);
        for (u64 i = 0; i < 4; ++i)
            write64(LOADER_TABLES + 0x1000 + 8 * i, (i * GiB) | 0x83);
        sim::cpu().cr3 = LOADER_TABLES;
    }

    // A record of length bytes at address (simulated memory mapped there),
    // appended to the chain.
    void add_record(u64 address, u32 length)
    {
        if (!sim::is_mapped(address, 16 + length))
            sim::map_region(address, 16 + length);
        boot_data_header h{0, 0x1234, length};
        std::memcpy(sim::host(address, 16), &h, 16);
        // Through bytes: the page's link lies unaligned in its packed header.
        u8* link = reinterpret_cast<u8*>(&page->header) + offsetof(setup_header, boot_data_head);
        for (u64 next; std::memcpy(&next, link, 8), next != 0;)
            link = static_cast<u8*>(sim::host(next, 8));
        std::memcpy(link, &address, 8);
    }

    void setup() { identity_maps_setup(page); }

    // The 2 MiB regions below limit that the tables in force map.
    static std::set<u64> mapped_regions(u64 limit)
    {
        std::set<u64> regions;
        for (u64 a = 0; a < limit; a += 2 * MiB) {
            sim::translation t = sim::walk(a);
            if (t.ok()) {
                EXPECT_EQ(t.physical, a) << "not an identity map at " << std::hex << a;
                EXPECT_EQ(t.page_size, 2 * MiB);
                regions.insert(a);
            }
        }
        return regions;
    }

    static std::set<u64> image_regions()
    {
        std::set<u64> r;
        for (u64 a = IMAGE; a < IMAGE_END; a += 2 * MiB)
            r.insert(a);
        return r;
    }

    // Every entry of the 32-bit entry's six pages that was present before
    // is unchanged; returns how many entries were added.
    static int expect_entry32_tables_kept(const std::vector<u8>& before)
    {
        int added = 0;
        for (u64 i = 0; i < 0x6000; i += 8) {
            u64 was, now;
            std::memcpy(&was, &before[i], 8);
            now = read64(PAGE_TABLE_AREA + i);
            if (was != 0)
                EXPECT_EQ(now, was) << "entry at +" << std::hex << i << " rewritten";
            else if (now != 0)
                ++added;
        }
        return added;
    }
};

TEST_F(identity_setup, extends_the_entry_code_tables_in_place)
{
    use_entry32_tables();
    set_cmdline("console=ttyS0");
    add_record(0x3FFFF0, 0x20);
    std::vector<u8> before = bytes_at(PAGE_TABLE_AREA, 0x6000);
    setup();
    EXPECT_EQ(top_page_table, PAGE_TABLE_AREA);
    EXPECT_EQ(page_table_pool.base, PAGE_TABLE_AREA + 0x6000);
    EXPECT_EQ(page_table_pool.size, 26 * 4096u);
    EXPECT_EQ(page_table_pool.used, 0u) << "everything below 4 GiB is mapped already";
    EXPECT_EQ(bytes_at(PAGE_TABLE_AREA, 0x6000), before);
    EXPECT_EQ(sim::cpu().cr3, PAGE_TABLE_AREA);
    EXPECT_EQ(sim::paging_log().page_table_loads, 1);
    EXPECT_EQ(boot_page, page);
    EXPECT_EQ(ident_map_params.leaf_flags, 0x1E3u);
    EXPECT_EQ(ident_map_params.table_flags, 0x63u);
}

TEST_F(identity_setup, a_record_above_4gib_adds_entries_and_keeps_the_rest)
{
    use_entry32_tables();
    add_record(HIGH_RECORD, 0x40);
    std::vector<u8> before = bytes_at(PAGE_TABLE_AREA, 0x6000);
    setup();
    // Reading the record's header faults it in (one level-2 table for the
    // fifth gigabyte); mapping the record then takes nothing.
    EXPECT_EQ(sim::page_faults(), std::vector<u64>{HIGH_RECORD & ~0xFFFull});
    EXPECT_EQ(page_table_pool.used, 4096u);
    EXPECT_EQ(expect_entry32_tables_kept(before), 1);
    EXPECT_EQ(read64(PAGE_TABLE_AREA + 0x1000 + 8 * 5), (PAGE_TABLE_AREA + 0x6000) | 0x63);
    EXPECT_EQ(sim::walk(HIGH_RECORD).physical, HIGH_RECORD);
    for (u64 a = 0; a < 4 * GiB; a += 2 * MiB)
        ASSERT_EQ(sim::walk(a).physical, a);
}

TEST_F(identity_setup, recognises_the_entry_code_tables_under_a_five_level_top)
{
    use_entry32_tables();
    std::memset(sim::host(FINAL_TOP_TABLE, 4096), 0, 4096);
    write64(FINAL_TOP_TABLE, PAGE_TABLE_AREA | 0x67);
    sim::cpu().cr3 = FINAL_TOP_TABLE;
    sim::cpu().cr4 |= LA57;
    paging_5level = 1;
    top_level_shift = 48;
    level4_entries = 512;
    add_record(HIGH_RECORD, 0x40);
    setup();
    EXPECT_EQ(top_page_table, FINAL_TOP_TABLE);
    EXPECT_EQ(page_table_pool.base, PAGE_TABLE_AREA + 0x6000);
    EXPECT_EQ(page_table_pool.used, 4096u);
    EXPECT_EQ(sim::walk(HIGH_RECORD).physical, HIGH_RECORD);
}

TEST_F(identity_setup, encrypted_entry_tables_are_recognised_without_the_encryption_bit)
{
    memory_encryption_mask = C;
    sev_status_bits = 1;
    sim::set_encryption_mask(C);
    use_entry32_tables(C);
    sim::cpu().cr3 |= 1ull << 63;
    add_record(HIGH_RECORD, 0x40);
    setup();
    EXPECT_EQ(top_page_table, PAGE_TABLE_AREA);
    EXPECT_EQ(physical_address_mask, 0x000FFFFFFFFFFFFF & ~C);
    EXPECT_EQ(ident_map_params.leaf_flags, C | 0x1E3);
    EXPECT_EQ(read64(PAGE_TABLE_AREA + 0x1000 + 8 * 5), (PAGE_TABLE_AREA + 0x6000) | C | 0x63);
    sim::translation t = sim::walk(HIGH_RECORD);
    EXPECT_EQ(t.physical, HIGH_RECORD);
    EXPECT_TRUE(t.encrypted);
}

TEST_F(identity_setup, a_loaders_tables_are_replaced_by_exactly_the_needed_ranges)
{
    use_loader_tables();
    set_cmdline("quiet");
    add_record(0x3FFFF0, 0x20);    // straddles 4 MiB
    add_record(0x40000000, 0x10);  // at 1 GiB
    setup();
    EXPECT_EQ(page_table_pool.base, PAGE_TABLE_AREA);
    EXPECT_EQ(page_table_pool.size, 32 * 4096u);
    EXPECT_EQ(top_page_table, PAGE_TABLE_AREA) << "the pool's first page";
    EXPECT_EQ(sim::cpu().cr3, PAGE_TABLE_AREA);
    // Top, one level-3 table, level-2 tables for the first two gigabytes.
    EXPECT_EQ(page_table_pool.used, 4 * 4096u);
    std::set<u64> expected = image_regions();
    expected.insert({0, 2 * MiB, 4 * MiB, GiB}); // page and command line; the straddling record; 1 GiB
    EXPECT_EQ(mapped_regions(8 * GiB), expected);
    EXPECT_TRUE(sim::page_faults().empty());
}

TEST_F(identity_setup, a_page_without_command_line_still_maps_the_first_2mib)
{
    constexpr u64 HIGH_PAGE = 0x3000000;
    use_loader_tables();
    sim::map_region(HIGH_PAGE, 4096);
    page = reinterpret_cast<boot_parameter_page*>(sim::host(HIGH_PAGE, 4096));
    setup();
    std::set<u64> expected = image_regions();
    expected.insert({0, HIGH_PAGE});
    EXPECT_EQ(mapped_regions(8 * GiB), expected);
}

} // namespace
} // namespace paging_testing
