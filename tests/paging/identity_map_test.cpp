// The identity-map core: kernel_ident_mapping_init and its fill levels with
// a pool of their own, checked through the reference walker and by the
// pages taken; identity_map_range's rounding and its fatal end.
#include "paging_machine.h"

namespace paging_testing {
namespace {

// The pool follows the top table directly, so one region of 17 pages, 0x200000 up to 0x211000,
// holds every table a test can build, and one bytes_at call can snapshot them all.
constexpr u64 TOP = 0x200000;  // an empty top-level table
constexpr u64 POOL = 0x201000; // pool pages behind it
constexpr u64 POOL_PAGES = 16;
// Both are present, writable, accessed and dirty (0x63). A leaf adds the page-size bit 0x80 and
// the global bit 0x100, which gives 0x1E3.
constexpr u64 LEAF = 0x1E3, TABLE = 0x63;

class ident_map : public paging_machine {
protected:
    void SetUp() override
    {
        paging_machine::SetUp();
        sim::map_region(TOP, (1 + POOL_PAGES) * 4096);
        use_pool(POOL_PAGES);
    }

    // Starts over with an unused pool of the given size and fresh parameters. The context is the
    // address of the fixture's own pool, so a copy of params still draws from it and pages_taken
    // sees what the copy took.
    void use_pool(u64 pages)
    {
        pool = {POOL, pages * 4096, 0};
        params = {};
        params.alloc = page_table_pool_take;
        params.alloc_context = &pool;
        params.leaf_flags = LEAF;
        params.table_flags = TABLE;
    }

    // The three variables describe one paging depth and have to change together. Call it after
    // SetUp: the case loops run SetUp again and expect four levels from it.
    void five_levels()
    {
        paging_5level = 1;
        top_level_shift = 48;
        level4_entries = 512;
    }

    int map(u64 start, u64 end) { return kernel_ident_mapping_init(&params, TOP, start, end); }
    // The top table lies outside the pool, so this counts only the tables below it.
    u64 pages_taken() const { return pool.used / 4096; }
    // The identity address itself: an address the processor would take
    // for non-canonical is not mapped, whatever its sign-extended alias is.
    sim::translation walk(u64 a) const { return sim::walk(TOP, paging_5level, a); }

    // Checks the size and the low twelve flag bits too, because a 4 KiB or 1 GiB leaf could also
    // translate a to itself.
    void expect_identity(u64 a, const char* what)
    {
        sim::translation t = walk(a);
        EXPECT_TRUE(t.ok()) << what << std::hex << " at " << a;
        EXPECT_EQ(t.physical, a) << what;
        EXPECT_EQ(t.page_size, 2 * MiB) << what;
        EXPECT_EQ(t.leaf_entry & 0xFFF, LEAF) << what;
    }

    page_pool pool{};
    struct ident_map_params params {};
};

TEST_F(ident_map, maps_in_2mib_leaves_with_the_pages_each_depth_needs)
{
    struct Case {
        const char* name;
        bool five;
        u64 start, end;
        // Tables taken below the top. Four levels need one level-3 and one level-2 table for a
        // single region; crossing 1 GiB needs a second level-2 table, so 3; five levels add a
        // level-4 table.
        u64 pages;
        // Index of the top entry the range falls under: address >> 39 with four levels, so 512 GiB
        // gives 1, and address >> 48 with five, so the last region below 2^52 gives 15.
        u64 top_index;
    } cases[] = {
        {"first 2 MiB, 4-level", false, 0, 2 * MiB, 2, 0},
        {"unaligned bounds cover their 2 MiB", false, 3 * MiB + 5, 3 * MiB + 6, 2, 0},
        {"two gigabytes", false, GiB - 2 * MiB, GiB + 2 * MiB, 3, 0},
        {"above 512 GiB: its own top entry", false, 512 * GiB, 512 * GiB + 2 * MiB, 2, 1},
        {"top of the lower half, 4-level", false, 128 * TiB - 2 * MiB, 128 * TiB, 2, 255},
        {"first 2 MiB, 5-level", true, 0, 2 * MiB, 3, 0},
        {"above 256 TiB: its own top entry", true, 256 * TiB, 256 * TiB + 2 * MiB, 3, 1},
        {"top of the physical address space", true, (1ull << 52) - 2 * MiB, 1ull << 52, 3, 15},
    };
    for (const Case& c : cases) {
        // The cases share one test body, so each needs its own empty top table and unused pool;
        // otherwise tables left by an earlier case would lower the page count.
        SetUp();
        if (c.five)
            five_levels();
        ASSERT_EQ(map(c.start, c.end), 0) << c.name;
        EXPECT_EQ(pages_taken(), c.pages) << c.name;
        // Walks the regions as the mapping should have rounded them: 3 MiB + 5 goes down to 2 MiB,
        // and the loop ends after that one region because 4 MiB is past the end.
        for (u64 a = c.start & ~(2 * MiB - 1); a < c.end; a += 2 * MiB)
            expect_identity(a, c.name);
        EXPECT_EQ(read64(TOP + 8 * c.top_index) & 0xFFF, TABLE) << c.name;
        // Probes 2 MiB past the end, since an unaligned end lies inside a mapped region: 3 MiB + 6
        // is mapped, 5 MiB + 6 is not.
        EXPECT_FALSE(walk(c.end + 2 * MiB).ok()) << c.name << ": nothing beyond the range";
    }
}

TEST_F(ident_map, mapping_twice_takes_no_page_and_changes_nothing)
{
    ASSERT_EQ(map(0, 8 * MiB), 0);
    // The snapshot includes the pool pages not yet taken, so a stray write there would show as
    // well as a changed entry.
    std::vector<u8> tables = bytes_at(TOP, (1 + POOL_PAGES) * 4096);
    u64 taken = pages_taken();
    ASSERT_EQ(map(2 * MiB, 6 * MiB), 0);
    EXPECT_EQ(pages_taken(), taken);
    EXPECT_EQ(bytes_at(TOP, (1 + POOL_PAGES) * 4096), tables);
}

TEST_F(ident_map, present_entries_are_kept)
{
    // A loader's leaf with flags of its own, a 4 KiB table under the next
    // 2 MiB, and a 1 GiB leaf: none is rewritten, and the gigabyte's
    // memory (not simulated here) is not taken for a level-2 table.
    ASSERT_EQ(map(0, 2 * MiB), 0);
    // Follows the links from the top table to the level-3 and level-2 tables, clearing the flag
    // bits to get each address. No encryption bit is set here, so the low twelve bits are all
    // there is to clear.
    u64 pdpt = read64(TOP) & ~0xFFFull, pd = read64(pdpt) & ~0xFFFull;
    // 0x83 lacks the accessed, dirty and global bits of LEAF, so a rewrite of this entry would be
    // visible.
    write64(pd, 0x83);
    write64(pd + 8, 0x300000 | 0x3); // a level-1 table at 3 MiB
    write64(pdpt + 8, GiB | 0x83);
    u64 taken = pages_taken();
    ASSERT_EQ(map(0, 4 * MiB), 0);
    ASSERT_EQ(map(GiB, GiB + 4 * MiB), 0);
    EXPECT_EQ(read64(pd), 0x83u);
    EXPECT_EQ(read64(pd + 8), 0x300003u);
    EXPECT_EQ(read64(pdpt + 8), GiB | 0x83);
    EXPECT_EQ(pages_taken(), taken);
}

TEST_F(ident_map, a_range_beyond_the_paging_depth_is_refused)
{
    struct Case {
        const char* name;
        bool five;
        u64 start, end;
    } cases[] = {
        {"at 2^47 with 4 levels: only the sign-extended alias is reachable", false, 1ull << 47,
         (1ull << 47) + 2 * MiB},
        {"ending beyond 2^47 with 4 levels", false, (1ull << 47) - 2 * MiB, (1ull << 47) + 2 * MiB},
        {"at 2^56 with 5 levels", true, 1ull << 56, (1ull << 56) + 2 * MiB},
        {"at 2^48 with 4 levels", false, 1ull << 48, (1ull << 48) + 2 * MiB},
        {"ending beyond 2^48 with 4 levels", false, (1ull << 48) - 2 * MiB, (1ull << 48) + 2 * MiB},
        {"at 2^57 with 5 levels", true, 1ull << 57, (1ull << 57) + 2 * MiB},
        {"beyond the frame bits of an entry", true, 1ull << 52, (1ull << 52) + 2 * MiB},
        {"up to the top of the address space", true, ~0ull - 4 * MiB, ~0ull},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.five)
            five_levels();
        // The whole range is refused before anything is written, even where its start could be
        // mapped, as in the cases that end beyond the limit.
        EXPECT_EQ(map(c.start, c.end), -12) << c.name;
        EXPECT_EQ(pages_taken(), 0u) << c.name;
        // An index cut to nine bits would wrap: 2^48 >> 39 is 512, which becomes entry 0. An
        // untouched top table shows that no such alias was made.
        for (u64 i = 0; i < 512; ++i)
            ASSERT_EQ(read64(TOP + 8 * i), 0u) << c.name << ": top entry " << i << " aliased";
    }
}

TEST_F(ident_map, a_dry_pool_returns_minus_12_and_keeps_what_was_built)
{
    use_pool(3);
    // The first gigabyte takes a level-3 and a level-2 table; the next
    // gigabyte's level-2 table is the third page; the gigabyte after that
    // finds none. What was linked before stays.
    ASSERT_EQ(map(GiB - 2 * MiB, GiB), 0);
    // The failure comes at 2 GiB, after the second gigabyte has been filled, so -12 does not mean
    // that nothing was mapped.
    EXPECT_EQ(map(GiB, 2 * GiB + 2 * MiB), -12);
    EXPECT_EQ(pages_taken(), 3u);
    expect_identity(GiB - 2 * MiB, "first gigabyte");
    expect_identity(GiB, "second gigabyte");
    EXPECT_FALSE(walk(2 * GiB).ok());
}

TEST_F(ident_map, table_flags_default_and_are_masked)
{
    memory_encryption_mask = 1ull << 47;
    // Zero asks for the default flags. They are 0x63 without the dirty bit 0x40, which the
    // supported mask removes, plus the encryption bit; the result is written back to params.
    params.table_flags = 0;
    pte_supported_mask = ~PTE_DIRTY;
    ASSERT_EQ(map(0, 2 * MiB), 0);
    EXPECT_EQ(params.table_flags, (1ull << 47) | 0x23);
    EXPECT_EQ(read64(TOP), (POOL | (1ull << 47) | 0x23));
}

class map_range : public ident_map {
protected:
    void SetUp() override
    {
        // The base has to run first because it fills params. identity_map_range takes no table or
        // parameters from its caller, so both are handed over in globals.
        ident_map::SetUp();
        ident_map_params = params;
        top_page_table = TOP;
    }
    u64 pages_taken() const { return pool.used / 4096; }
};

TEST_F(map_range, rounds_out_to_2mib_and_skips_empty_ranges)
{
    struct Case {
        const char* name;
        u64 start, end;
        std::vector<u64> mapped, unmapped;
    } cases[] = {
        {"straddling 2 MiB maps both regions", 2 * MiB - 16, 2 * MiB + 16, {0, 2 * MiB}, {4 * MiB}},
        {"exactly one region", 4 * MiB, 6 * MiB, {4 * MiB}, {2 * MiB, 6 * MiB}},
        {"a zero-length range", 8 * MiB, 8 * MiB, {}, {8 * MiB}},
        {"an end below the start", 8 * MiB, 4 * MiB, {}, {4 * MiB, 6 * MiB, 8 * MiB}},
        {"an end of 0", 8 * MiB, 0, {}, {0, 8 * MiB}},
    };
    for (const Case& c : cases) {
        SetUp();
        // The start rounds down and the end up: 2 MiB - 16 to 2 MiB + 16 becomes 0 to 4 MiB. An
        // end at or below the start must return quietly, not halt.
        identity_map_range(c.start, c.end);
        for (u64 a : c.mapped)
            expect_identity(a, c.name);
        for (u64 a : c.unmapped)
            EXPECT_FALSE(walk(a).ok()) << c.name << std::hex << " at " << a;
    }
}

TEST_F(map_range, an_unmappable_range_halts_with_the_message)
{
    struct Case {
        const char* name;
        // One page is too few even for the first 2 MiB, which need a level-3 and a level-2 table.
        u64 pool_pages, start, end;
    } cases[] = {
        {"the pool runs dry", 1, 0, 2 * MiB},
        {"the end saturates at the top of the address space", 16, ~0ull - 100, ~0ull},
        {"beyond the 4-level space", 16, 1ull << 48, (1ull << 48) + 1},
    };
    for (const Case& c : cases) {
        SetUp();
        // Has to come after SetUp, which installs the full pool of 16 pages.
        use_pool(c.pool_pages);
        ident_map_params = params;
        std::string output = capture_fatal([&] { identity_map_range(c.start, c.end); });
        EXPECT_NE(output.find("Error: kernel_ident_mapping_init() failed\r\n"), std::string::npos)
            << c.name << ": " << output;
    }
}

} // namespace
} // namespace paging_testing
