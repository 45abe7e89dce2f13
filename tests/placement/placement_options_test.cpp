// The placement's option scan over the command line: one table over every
// rule of "memmap", "efi_fake_mem", "hugepagesz", "hugepages", "mem" and
// "--", and the heap copy it works on.
#include "placement_support.h"

#include "decompressor/heap.h"
#include "placement/placement_options.h"

namespace placement_testing {
namespace {

// This is 64 TiB, larger than every size in the table below, so a row that expects it says that no
// option lowered the limit.
constexpr u64 NO_LIMIT = 1ull << 46;

// One row holds a command line and the whole state the scan must leave for it. Fields that an
// option should not touch are stated too, so a side effect on another option's state fails the
// row.
struct option_case {
    const char* cmdline;
    u64 memory_limit;
    // Listed in the order the scan stores them, which is the order on the command line.
    std::vector<avoid_range> user_ranges;
    bool overflow;
    u64 gb_pages_to_keep;
    bool gb_selected;
    std::vector<std::string> warnings;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing row, which then
// shows its command line instead of a dump of the struct's bytes.
void PrintTo(const option_case& c, std::ostream* os) { *os << '"' << c.cmdline << '"'; }

class option_scan : public placement_machine, public ::testing::WithParamInterface<option_case> {};

TEST_P(option_scan, leaves_the_state_the_rules_give)
{
    const auto& c = GetParam();
    set_cmdline(c.cmdline);
    // The limit must start high because the scan only ever lowers it: "mem=8G mem=4G mem=16G" ends
    // at 4 GiB. Starting from 0 would hide each such change.
    placement.memory_limit = NO_LIMIT;
    scan_placement_options(CMDLINE_ADDRESS);

    EXPECT_EQ(placement.memory_limit, c.memory_limit);
    // A wrong count stops the test here, since the loop below uses the expected count to index the
    // stored ranges.
    ASSERT_EQ(placement.user_map_count, c.user_ranges.size());
    for (std::size_t i = 0; i < c.user_ranges.size(); ++i) {
        // User ranges begin at slot 4 of the avoid table, so the first "memmap" range lands in
        // slot 4 and a fourth one in slot 7, the last that is checked.
        EXPECT_EQ(placement.avoid_ranges[4 + i].start, c.user_ranges[i].start) << i;
        EXPECT_EQ(placement.avoid_ranges[4 + i].size, c.user_ranges[i].size) << i;
    }
    // Slots the scan did not fill must still have size 0, which means they exclude nothing. With
    // one user range these are slots 5, 6 and 7.
    for (u32 i = 4 + placement.user_map_count; i < 8; ++i)
        EXPECT_EQ(placement.avoid_ranges[i].size, 0u) << i;
    EXPECT_EQ(placement.user_map_overflow, c.overflow);
    EXPECT_EQ(placement.gb_pages_to_keep, c.gb_pages_to_keep);
    EXPECT_EQ(placement.gb_page_size_selected, c.gb_selected);
    // The expected output is built in full and compared as one string, so an extra message fails
    // the row just as a missing one does. A row without warnings demands silence.
    std::string want;
    for (auto& w : c.warnings)
        want += warned(w);
    EXPECT_EQ(printed(), want);
    // The copy went back to the heap, which is empty again.
    EXPECT_EQ(bump_alloc_count, 0);
}

// Expected once for each repeat: the row that spells 1 GiB as "1G", "1073741824" and "0x40000000"
// wants it twice. Selecting 2M in between makes the next 1G a fresh choice without a warning.
const std::string repeated = "Repeatedly set hugeTLB page size of 1G!\n";

// Rows with a later option show whether a bad value ends the scan: after "mem=0" or "mem=junk" the
// following "memmap" must leave no range. A range that starts at 0 acts as a limit, so
// "memmap=1M$0" gives 1 MiB. Overflow depends on how the fifth range arrives: five in one comma
// list set the flag, while a separate "memmap" after four stored ranges is dropped with the flag
// still false. "hugepages" counts only while the last page size chosen is 1G, so the order of the
// two options matters.
INSTANTIATE_TEST_SUITE_P(rules, option_scan, ::testing::Values(
    // "mem"
    option_case{"mem=4G", 4 * GiB, {}, false, 0, false, {}},
    option_case{"mem=8G mem=4G mem=16G", 4 * GiB, {}, false, 0, false, {}},
    option_case{"mem=0 memmap=64M$0x100000000", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"mem=junk memmap=64M$4G mem=1G", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"mem=nopentium memmap=64M$4G", NO_LIMIT, {{4 * GiB, 64 * MiB}}, false, 0, false, {}},
    option_case{"mem=nopentiumx", NO_LIMIT, {}, false, 0, false, {}}, // not a size: ends the scan
    option_case{"mem=0x80000000", 2 * GiB, {}, false, 0, false, {}},
    option_case{"mem=64m", 64 * MiB, {}, false, 0, false, {}},
    // "memmap"
    option_case{"memmap=64M$0x100000000", NO_LIMIT, {{4 * GiB, 64 * MiB}}, false, 0, false, {}},
    option_case{"memmap=64M!5G memmap=1M#0x7000000", NO_LIMIT, {{5 * GiB, 64 * MiB}, {0x7000000, MiB}}, false, 0, false, {}},
    option_case{"memmap=2G", 2 * GiB, {}, false, 0, false, {}},
    option_case{"memmap=1M@16M", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"memmap=1M$0", MiB, {}, false, 0, false, {}},
    option_case{"memmap=3G mem=4G", 3 * GiB, {}, false, 0, false, {}},
    option_case{"memmap=0", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"memmap=64M%4G", 64 * MiB, {}, false, 0, false, {}}, // unknown separator: a size
    option_case{"memmap=exactmap,64M$1G", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"memmap=64M$1G,exactmap,64M$2G", NO_LIMIT, {{GiB, 64 * MiB}}, false, 0, false, {}},
    option_case{"memmap=junk,64M$1G", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", NO_LIMIT,
                {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, true, 0, false, {}},
    option_case{"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=1M$5G", NO_LIMIT,
                {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, false, 0, false, {}},
    option_case{"memmap=1M$1G memmap=2M$2G,3M$3G", NO_LIMIT, {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}},
                false, 0, false, {}},
    // "efi_fake_mem"
    option_case{"efi_fake_mem=1G@4G:0x40000", NO_LIMIT, {{4 * GiB, GiB}}, false, 0, false, {}},
    option_case{"efi_fake_mem=1G@4G:0x10000", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"efi_fake_mem=1G@4G", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"efi_fake_mem=1G@4G:0x40000x", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"efi_fake_mem=1G@0:0x40000", GiB, {}, false, 0, false, {}},
    option_case{"efi_fake_mem=2G", 2 * GiB, {}, false, 0, false, {}},
    option_case{"memmap=1M$1G efi_fake_mem=2M@2G:0x40000,3M@3G:0x50000", NO_LIMIT,
                {{GiB, MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}}, false, 0, false, {}},
    // "hugepagesz" and "hugepages"
    option_case{"hugepagesz=1G hugepages=2", NO_LIMIT, {}, false, 2, true, {}},
    option_case{"hugepagesz=1G hugepages=2 hugepages=5", NO_LIMIT, {}, false, 5, true, {}},
    option_case{"hugepagesz=1G hugepages=0x10", NO_LIMIT, {}, false, 16, true, {}},
    option_case{"hugepagesz=2M hugepages=8", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"hugepages=2 hugepagesz=1G", NO_LIMIT, {}, false, 0, true, {}},
    option_case{"hugepagesz=1G hugepagesz=2M hugepages=3", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"hugepagesz=1G hugepagesz=1G", NO_LIMIT, {}, false, 0, true, {repeated}},
    option_case{"hugepagesz=1G hugepagesz=1073741824 hugepagesz=0x40000000", NO_LIMIT, {}, false, 0, true,
                {repeated, repeated}},
    option_case{"hugepagesz=1G hugepagesz=2M hugepagesz=1G", NO_LIMIT, {}, false, 0, true, {}},
    // "--", names, values, white space, quotes
    option_case{"-- mem=4G", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"ro -- memmap=64M$1G", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"--=x mem=4G", 4 * GiB, {}, false, 0, false, {}},
    option_case{"MEM=4G Memmap=64M$1G mem memmap hugepagesz hugepages=2", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"xmem=4G mem2=1G", NO_LIMIT, {}, false, 0, false, {}},
    option_case{" \t\n mem=4G", 4 * GiB, {}, false, 0, false, {}},
    option_case{"    ", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"", NO_LIMIT, {}, false, 0, false, {}},
    option_case{"\"mem=4G\" quiet", 4 * GiB, {}, false, 0, false, {}},
    option_case{"mem=\"2G\"", 2 * GiB, {}, false, 0, false, {}}));

// The scan needs heap space for its copy of the line and must halt with a message when it gets
// none, rather than go on without the options.
TEST_F(placement_machine, option_copy_without_heap_is_fatal)
{
    set_cmdline("mem=4G");
    // With start, end and cursor all equal the heap has no room, so even this short line cannot be
    // copied.
    heap_start = heap_end = alloc_cursor = 0;
    EXPECT_TRUE(halts_with([] { scan_placement_options(CMDLINE_ADDRESS); }, "Failed to allocate space for tmp_cmdline"));
}

// The scan may cut up its own copy but must leave the original bytes as they were.
TEST_F(placement_machine, option_scan_leaves_the_command_line_untouched)
{
    // The comma list, the quotes and the equals signs are the places where a parser that splits
    // text in place would write terminators.
    const std::string text = "memmap=64M$1G,2G \"mem=4G\" hugepagesz=1G";
    set_cmdline(text);
    placement.memory_limit = NO_LIMIT;
    scan_placement_options(CMDLINE_ADDRESS);
    // One byte more than the text is requested so that the terminator is included; the string
    // constructor reads up to it, and an early terminator would shorten the result and fail the
    // comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sim::host(CMDLINE_ADDRESS, text.size() + 1))), text);
}

TEST_F(placement_machine, option_scan_reads_at_most_2047_bytes)
{
    // 2047 bytes of padding, then an option that must not be seen; the
    // line is mapped in full so that reading it is legal.
    std::string text(2047, ' ');
    // The option begins at offset 2047, the first byte past the part that may be read.
    text += "mem=4G";
    set_cmdline(text);
    placement.memory_limit = NO_LIMIT;
    scan_placement_options(CMDLINE_ADDRESS);
    EXPECT_EQ(placement.memory_limit, NO_LIMIT);

    restart();
    // The counterpart: 2040 spaces and 6 characters make 2046 bytes, so the option ends inside the
    // window and must be found. This shows that the first result comes from the length limit and
    // not from the long padding.
    text = std::string(2040, ' ') + "mem=4G";
    set_cmdline(text);
    placement.memory_limit = NO_LIMIT;
    scan_placement_options(CMDLINE_ADDRESS);
    EXPECT_EQ(placement.memory_limit, 4 * GiB);
}

} // namespace
} // namespace placement_testing
