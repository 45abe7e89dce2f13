// Slot enumeration step by step: the gigabytes kept for huge pages, the
// obstacles that split a region, the fixed ranges, the walk over the two
// kinds of memory map, the table's capacity, and ends that would wrap.
#include "placement_support.h"

#include "decompressor/firmware_tables.h"
#include "decompressor/stub_options.h"

namespace placement_testing {
namespace {

// 64 TiB, far above the memory these tests place slots in, so the limit cuts nothing unless a test
// lowers it.
constexpr u64 NO_LIMIT = 1ull << 46;
constexpr u64 TOP = ~0ull;

// The table as pairs of base address and count, in table order. A run's slots are 2 MiB apart, so
// a free stretch gives (length - image) / 2 MiB + 1 of them: 1 GiB with a 64 MiB image gives 481.
std::vector<std::pair<u64, u64>> runs()
{
    std::vector<std::pair<u64, u64>> r;
    for (u32 i = 0; i < placement.slot_run_count; ++i)
        r.push_back({placement.slot_runs[i].base, placement.slot_runs[i].count});
    return r;
}
using run_list = std::vector<std::pair<u64, u64>>;

class slots : public placement_machine {
protected:
    void SetUp() override
    {
        placement_machine::SetUp();
        // Clearing placement also clears this limit, so a test that does so must set it again
        // before it walks a map.
        placement.memory_limit = NO_LIMIT;
    }
};

// ---- gigabytes kept for huge pages ---------------------------------------------

struct keep_case {
    const char* name;
    u64 start, end;  // one region handed to record_region_slots
    u64 keep;        // gb_pages_to_keep before
    run_list want;
    // What is left to be taken from regions recorded later.
    u64 keep_after;
};

TEST_F(slots, gigabytes_kept_for_huge_pages)
{
    // The counts follow from the lengths. In the first row the head of 256 MiB gives (256 - 64) /
    // 2 + 1 = 97 slots, and the 3 GiB after the kept part give (3072 - 64) / 2 + 1 = 1505. In the
    // third row the region holds only five whole gigabytes, so five of the ten remain to be kept.
    const keep_case cases[] = {
        // Two kept gigabytes in [768 MiB, 6 GiB): 1-3 GiB never chosen.
        {"worked example", 768 * MiB, 6 * GiB, 2, {{768 * MiB, 97}, {3 * GiB, 1505}}, 0},
        {"nothing kept", 768 * MiB, 6 * GiB, 0, {{768 * MiB, 2657}}, 0},
        {"more kept than the region holds", 768 * MiB, 6 * GiB, 10, {{768 * MiB, 97}}, 5},
        {"no whole gigabyte", 1 * GiB + 200 * MiB, 1 * GiB + 900 * MiB, 2, {{GiB + 200 * MiB, 319}}, 2},
        {"head too short for the image", 1 * GiB - 32 * MiB, 3 * GiB, 1, {{2 * GiB, 481}}, 0},
        {"aligned region, all kept", 1 * GiB, 3 * GiB, 2, {}, 0},
        {"tail too short for the image", 1 * GiB, 2 * GiB + 32 * MiB, 1, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit stays 0 here, which does no harm because record_region_slots() takes its
        // region as already cut.
        placement = {};
        placement.gb_pages_to_keep = c.keep;
        record_region_slots({c.start, c.end - c.start}, 64 * MiB);
        EXPECT_EQ(runs(), c.want);
        EXPECT_EQ(placement.gb_pages_to_keep, c.keep_after);
        u64 total = 0;
        for (auto& r : c.want)
            total += r.second;
        EXPECT_EQ(placement.slot_total, total);
    }
}

// The walk takes regions as the map lists them. Of 4 to 6 GiB the first gigabyte is kept and 481
// slots remain; the lower region is then used whole, with (2048 - 64) / 2 + 1 = 993.
TEST_F(slots, kept_gigabytes_are_consumed_in_map_order)
{
    placement.gb_pages_to_keep = 1;
    add_memory(4 * GiB, 2 * GiB);
    add_memory(GiB, 2 * GiB);
    walk_memory_regions(512 * MiB, 64 * MiB);
    // The first region in the map (not the lowest) gives its gigabyte.
    EXPECT_EQ(runs(), (run_list{{5 * GiB, 481}, {GiB, 993}}));
}

// The boundary case: the image may fill the region to its last byte.
TEST_F(slots, region_of_exactly_the_image_size_has_one_slot)
{
    record_region_slots({2 * GiB, 64 * MiB}, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{2 * GiB, 1}}));
}

TEST_F(slots, run_table_holds_one_hundred)
{
    for (u64 i = 0; i < 105; ++i)
        record_region_slots({GiB + i * 128 * MiB, 64 * MiB}, 64 * MiB);
    EXPECT_EQ(placement.slot_run_count, 100u);
    EXPECT_EQ(placement.slot_total, 100u);
    // The last entry is still the hundredth region, so the five that came later did not overwrite
    // it.
    EXPECT_EQ(placement.slot_runs[99].base, GiB + 99 * 128 * MiB);
    EXPECT_EQ(printed(), ""); // dropped without a message
}

TEST_F(slots, fixed_range_scan_answers_full_at_once)
{
    // These 98 single-slot runs leave room for two more.
    for (u64 i = 0; i < 98; ++i)
        record_region_slots({GiB + i * 128 * MiB, 64 * MiB}, 64 * MiB);
    placement.fixed_range_count = 3;
    fixed_memory_ranges[0] = {20 * GiB, 64 * MiB};
    fixed_memory_ranges[1] = {21 * GiB, 64 * MiB};
    fixed_memory_ranges[2] = {22 * GiB, 64 * MiB};
    // The first two fixed ranges fill the table and the answer turns true. The last base is 21
    // GiB, so the range at 22 GiB added nothing.
    EXPECT_TRUE(scan_region_within_fixed_ranges({16 * GiB, 16 * GiB}, 0, 64 * MiB));
    EXPECT_EQ(placement.slot_run_count, 100u);
    EXPECT_EQ(placement.slot_runs[99].base, 21 * GiB);
}

TEST_F(slots, walk_stops_once_the_table_is_full)
{
    // 101 RAM entries of one slot each; the walk ends at the hundredth.
    for (u64 i = 0; i < 101; ++i)
        add_memory(GiB + i * 128 * MiB, 64 * MiB);
    walk_memory_regions(512 * MiB, 64 * MiB);
    EXPECT_EQ(placement.slot_run_count, 100u);
    // With the table already full the answer is true even though this region could add nothing,
    // which is what lets a caller stop.
    EXPECT_TRUE(scan_region_within_fixed_ranges({64 * GiB, GiB}, 0, 64 * MiB));
    EXPECT_EQ(placement.slot_total, 100u);
}

// ---- obstacles -------------------------------------------------------------------

TEST_F(slots, obstacles_split_a_region)
{
    placement.avoid_ranges[AVOID_RAMDISK] = {GiB + 100 * MiB, 10 * MiB};
    placement.avoid_ranges[AVOID_USER_FIRST] = {GiB + 300 * MiB, 50 * MiB};
    scan_region_for_slots(GiB, GiB, 0, 64 * MiB);
    // [1G, 1G+100M): 19 slots; [1G+110M, 1G+300M): from 1G+110M (aligned): 64 slots
    // ending by 1G+300M -> (300-110-64)/2+1 = 64; [1G+350M, 2G): (1024-350-64)/2+1 = 306.
    EXPECT_EQ(runs(), (run_list{{GiB, 19}, {GiB + 110 * MiB, 64}, {GiB + 350 * MiB, 306}}));
}

// Each record pushes the next start up to a 2 MiB boundary: the one at 1 GiB + 200 MiB ends 4112
// bytes later, so slots resume at + 202 MiB. The named block removes 3 GiB to 3 GiB + 100 MiB. The
// block at 1536 MiB belongs to a record that names nothing, so the run of 642 slots passes through
// it.
TEST_F(slots, boot_data_records_and_indirect_blocks_are_obstacles)
{
    add_record(GiB + 200 * MiB, 5, 0x1000);
    add_indirect(GiB + 600 * MiB, 5, 3 * GiB, 100 * MiB);            // names a block
    add_indirect(GiB + 700 * MiB + 0x1000, 0x80000000, 1536 * MiB, GiB); // names nothing
    scan_region_for_slots(GiB, 3 * GiB, 0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{GiB, 69},
                                {GiB + 202 * MiB, 168},
                                {GiB + 602 * MiB, 18},
                                {GiB + 702 * MiB, 642},
                                {3 * GiB + 100 * MiB, 431}}));
}

TEST_F(slots, pieces_shorter_than_the_image_give_nothing)
{
    // Fifteen small records 60 MiB apart leave gaps that are each just too short for the 64 MiB
    // image.
    for (u64 i = 1; i < 16; ++i)
        add_record(GiB + i * 60 * MiB, 1, 16);
    scan_region_for_slots(GiB, 900 * MiB, 0, 64 * MiB);
    EXPECT_EQ(placement.slot_run_count, 0u);
    // Here the region is too short by itself, with no obstacle in it.
    scan_region_for_slots(2 * GiB, 60 * MiB, 0, 64 * MiB);
    EXPECT_EQ(placement.slot_run_count, 0u);
}

TEST_F(slots, zero_size_ranges_overlap_nothing)
{
    placement.avoid_ranges[AVOID_RAMDISK] = {GiB + 100 * MiB, 0};
    // The record itself still takes up 40 bytes at 1 GiB + 500 MiB and splits the region there;
    // only its empty block is ignored.
    add_indirect(GiB + 500 * MiB, 5, GiB + 300 * MiB, 0);
    placement.fixed_range_count = 2;
    // An empty fixed range gives no piece but does not end the scan, so the next range still
    // supplies the whole region.
    fixed_memory_ranges[0] = {GiB + 10 * MiB, 0};
    fixed_memory_ranges[1] = {GiB, GiB};
    EXPECT_FALSE(scan_region_within_fixed_ranges({GiB, GiB}, 0, 64 * MiB));
    EXPECT_EQ(runs(), (run_list{{GiB, 219}, {GiB + 502 * MiB, 230}}));
}

TEST_F(slots, ends_saturate_instead_of_wrapping)
{
    // A user range from 3 GiB whose end would wrap to just below 1 GiB, and
    // an indirect block from 3.5 GiB of the largest length: both cover
    // everything above their start, and the low memory stays usable.
    placement.avoid_ranges[AVOID_USER_FIRST] = {3 * GiB, TOP - 2 * GiB};
    add_indirect(0x7000, 5, 3 * GiB + 512 * MiB, TOP);
    // A RAM entry whose end wraps.
    add_memory(GiB + 0x1000, TOP - 0x1000);
    // Entries just below the top: rounding their start up would wrap to 0.
    add_memory(TOP - 0x1FFFFF, 0x1FFFFF);
    // This start is 1 MiB below 2^64, and the next multiple of 2 MiB is 2^64 itself, which is 0 in
    // 64 bits. A wrapped start would show up as bogus slots in low memory.
    add_memory(TOP - 0xFFFFF, 0x100000);
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{GiB + 2 * MiB, (2 * GiB - 2 * MiB - 64 * MiB) / (2 * MiB) + 1}}));
}

TEST_F(slots, fixed_ranges_cut_each_region)
{
    placement.fixed_range_count = 3;
    fixed_memory_ranges[0] = {0, GiB + 512 * MiB};        // overlaps the region's start
    fixed_memory_ranges[1] = {3 * GiB, 16 * GiB};          // its end
    fixed_memory_ranges[2] = {8 * GiB, GiB};               // outside
    // False means that the table still has room. The pieces are 1 to 1.5 GiB with (512 - 64) / 2 +
    // 1 = 225 slots, and 3 to 4 GiB with 481.
    EXPECT_FALSE(scan_region_within_fixed_ranges({GiB, 3 * GiB}, 0, 64 * MiB));
    EXPECT_EQ(runs(), (run_list{{GiB, 225}, {3 * GiB, 481}}));
}

// ---- the firmware memory map ------------------------------------------------------------

struct descriptor {
    u32 type;
    u64 start, pages, attribute;
};

class firmware_map : public slots {
protected:
    static constexpr u64 MAP = 0x8000000;
    // Lays out raw descriptors at the given stride and points the zero page at them. The default
    // size stands for the true length of the table; another value announces a different length
    // without changing the bytes.
    void set_map(const char* signature, const std::vector<descriptor>& ds, u32 stride = 48, u32 size = ~0u)
    {
        bytes b;
        for (std::size_t i = 0; i < ds.size(); ++i) {
            std::size_t at = i * stride;
            // Bytes that no field covers hold 0xCC, so a reader that steps by the wrong stride
            // meets junk instead of harmless zeros.
            b.resize(at + stride, 0xCC);
            unpack_testing::put<u32>(b, at + 0, ds[i].type);
            unpack_testing::put<u64>(b, at + 8, ds[i].start);
            unpack_testing::put<u64>(b, at + 16, 0xDEAD0000); // virtual start, unused
            unpack_testing::put<u64>(b, at + 24, ds[i].pages);
            unpack_testing::put<u64>(b, at + 32, ds[i].attribute);
        }
        if (!b.empty()) {
            sim::map_region(MAP, b.size());
            std::memcpy(sim::host(MAP, b.size()), b.data(), b.size());
        }
        std::memcpy(page->firmware.loader_signature, signature, 4);
        page->firmware.firmware_map_address_low = u32(MAP);
        page->firmware.firmware_map_address_high = 0;
        page->firmware.firmware_map_descriptor_size = stride;
        page->firmware.firmware_map_size = size == ~0u ? u32(b.size()) : size;
        // The boot_memory_map must not be used on this road.
        add_memory(32 * GiB, GiB);
    }
    // 262144 pages of 4096 bytes.
    static constexpr u64 PAGES_1G = GiB / 4096;
};

TEST_F(firmware_map, conventional_memory_only_in_map_order)
{
    // The low attribute bits differ between the two usable descriptors and must make no
    // difference. The one at 2 GiB is listed first and so stays first in the table.
    set_map("EL64", {{7, 2 * GiB, PAGES_1G, 0xF},
                     {4, 4 * GiB, PAGES_1G, 0xF},   // ACPI NVS
                     {3, 5 * GiB, PAGES_1G, 0xF},   // boot services data: not conventional
                     {7, GiB, PAGES_1G, 0}});
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{2 * GiB, 481}, {GiB, 481}}));
}

TEST_F(firmware_map, thirty_two_bit_firmware_and_a_wider_stride)
{
    // A stride of 56 leaves 16 bytes of padding after the last field. Code that assumed 40 or 48
    // would misread the second descriptor.
    set_map("EL32", {{7, 2 * GiB, PAGES_1G, 0}, {7, GiB, PAGES_1G / 2, 0}}, 56);
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{2 * GiB, 481}, {GiB, 225}}));
}

TEST_F(firmware_map, more_reliable_memory_anywhere_restricts_to_it)
{
    // The descriptor at 6 GiB triggers the restriction yet gives no slots, since its type is not
    // 7. The one at 2 GiB is of type 7 but lacks the bit and drops out.
    set_map("EL64", {{7, 2 * GiB, PAGES_1G, 0},
                     {5, 6 * GiB, 16, 0x10000},        // any type marks the map
                     {7, 4 * GiB, PAGES_1G, 0x10000}});
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{4 * GiB, 481}}));
}

TEST_F(firmware_map, specific_purpose_memory_skipped_unless_nosoftreserve)
{
    std::vector<descriptor> ds = {{7, 2 * GiB, PAGES_1G, 0x40000}, {7, 4 * GiB, PAGES_1G, 0}};
    set_map("EL64", ds);
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{4 * GiB, 481}}));

    // Empties the table for a second walk over the same map, which lives in simulated memory and
    // is not touched by this.
    placement = {};
    placement.memory_limit = NO_LIMIT;
    opt_nosoftreserve = 1;
    walk_memory_regions(0, 64 * MiB);
    // Set back at once, because the option is not part of placement and would carry over into
    // later tests.
    opt_nosoftreserve = 0;
    EXPECT_EQ(runs(), (run_list{{2 * GiB, 481}, {4 * GiB, 481}}));
}

TEST_F(firmware_map, page_count_times_4096_saturates)
{
    // 2^52 + 1 pages: the byte count wraps to 4096 without saturation.
    set_map("EL64", {{7, GiB, (1ull << 52) + 1, 0}});
    // The lower limit turns the saturated end into a countable result: 1 to 2 GiB gives 481 slots,
    // whereas a wrapped length of 4096 bytes would give none.
    placement.memory_limit = 2 * GiB;
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{GiB, 481}}));
}

struct unreadable_map_case {
    const char* name;
    u32 stride, size;
};

TEST_F(firmware_map, descriptor_sizes_that_name_no_descriptor_walk_nothing)
{
    // The bytes always hold two good descriptors at stride 48; only the announced sizes are bad.
    // The boundary values are 39, one less than the 40 bytes the fields need, and 47, one less
    // than the stride.
    const unreadable_map_case cases[] = {
        {"descriptor size 0", 0, 96},
        {"descriptor size below the attribute's end", 39, 96},
        {"descriptor size 1", 1, 96},
        {"map smaller than one descriptor", 48, 47},
        {"empty map", 48, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        placement.memory_limit = NO_LIMIT;
        set_map("EL64", {{7, 2 * GiB, PAGES_1G, 0}, {7, 4 * GiB, PAGES_1G, 0}}, 48, c.size);
        // Overwritten after set_map(), which needs the real stride to lay out the descriptors.
        page->firmware.firmware_map_descriptor_size = c.stride;
        walk_memory_regions(0, 64 * MiB);
        // set_map() also adds a usable boot memory entry, so no runs means that the walk does not
        // fall back to that map either.
        EXPECT_EQ(placement.slot_run_count, 0u);
    }
}

TEST_F(slots, boot_memory_map_uses_ram_entries_and_at_most_128)
{
    add_memory(GiB, GiB, MEMORY_RESERVED);
    add_memory(3 * GiB, GiB, MEMORY_ACPI_RECLAIMABLE);
    add_memory(5 * GiB, GiB, MEMORY_SOFT_RESERVED);
    add_memory(7 * GiB, 64 * MiB, MEMORY_USABLE);
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{7 * GiB, 1}}));

    placement = {};
    placement.memory_limit = NO_LIMIT;
    // The count is deliberately larger than the table. The result must stay the same, with the
    // unused entries giving nothing.
    page->boot_memory_map_count = 255; // entries beyond the table are never read
    walk_memory_regions(0, 64 * MiB);
    EXPECT_EQ(runs(), (run_list{{7 * GiB, 1}}));
}

// ---- picking -----------------------------------------------------------------------------

TEST_F(slots, random_value_k_picks_slot_k_in_table_order)
{
    // The three regions give 3, 1 and 2 slots. Their addresses are not in ascending order, so the
    // picks show that table order decides.
    record_region_slots({4 * GiB, 68 * MiB}, 64 * MiB); // 4G, 4G+2M, 4G+4M
    record_region_slots({GiB, 64 * MiB}, 64 * MiB);     // 1G
    record_region_slots({2 * GiB, 66 * MiB}, 64 * MiB); // 2G, 2G+2M
    const u64 want[] = {4 * GiB, 4 * GiB + 2 * MiB, 4 * GiB + 4 * MiB, GiB, 2 * GiB, 2 * GiB + 2 * MiB};
    // Eighteen values go through the six slots three times, which covers the wrap from the last
    // slot to the first.
    for (u64 k = 0; k < 18; ++k)
        EXPECT_EQ(pick_slot(k), want[k % 6]) << k;
    // 2^64 - 1 leaves remainder 3 when divided by 6, so the largest value picks the slot at 1 GiB.
    EXPECT_EQ(pick_slot(~0ull), want[~0ull % 6]);
    placement = {};
    // With no slots there is no total to divide by, and the answer must be 0.
    EXPECT_EQ(pick_slot(5), 0u);
}

} // namespace
} // namespace placement_testing
