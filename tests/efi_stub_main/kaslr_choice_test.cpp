// The choices the stub main makes without the firmware: the words on the
// command line that keep the physical address fixed, the kernel's
// allocation size and the randomised virtual offset, against hand-worked
// values.
#include <cstring>

#include <gtest/gtest.h>

#include "efi/stub_main.h"
#include "sim/layout.h"

using namespace boot;

namespace {

TEST(KaslrBlockingOptions, FourNulPaddedSlotsInTheirOrder)
{
    // Four slots of 14 bytes. The longest word, "efi_fake_mem=", has 13 characters, which leaves
    // one NUL.
    static_assert(sizeof kaslr_blocking_options == 56);
    const char expected[56] = "mem=\0\0\0\0\0\0\0\0\0\0"
                              "memmap=\0\0\0\0\0\0\0"
                              "efi_fake_mem=\0"
                              "hugepages=\0\0\0";
    // The literal spells out 55 bytes and its own terminator is the 56th. memcmp also checks the
    // padding, where a string comparison would stop at the first NUL.
    EXPECT_EQ(std::memcmp(kaslr_blocking_options, expected, 56), 0);
}

TEST(KaslrBlockingOptions, TheFirstWordThatBeginsAWordIsFound)
{
    // A word counts only at the start of the line or behind white space, and a hit inside a longer
    // word does not end the search: "foomem=1 mem=2G" still finds slot 0. The table is searched
    // slot by slot, so "memmap=" (1) wins over an earlier "hugepages=" (3).
    struct Case {
        const char* name;
        const char* cmdline;
        int slot; // -1: none
    } const cases[] = {
        {"empty", "", -1},
        {"at the start", "mem=2G", 0},
        {"behind a space", "quiet mem=1G", 0},
        {"behind a tab", "quiet\tmem=1G", 0},
        {"behind a line feed", "quiet\nmem=1G", 0},
        {"memmap alone", "console=ttyS0 memmap=1G!4G", 1},
        {"efi_fake_mem alone: mem= inside it does not count", "efi_fake_mem=1G@4G:0x40000", 2},
        {"hugepages", "hugepages=16", 3},
        {"hugepagesz is another word", "hugepagesz=1G", -1},
        {"slot order, not position", "hugepages=4 memmap=1G!4G", 1},
        {"inside a longer word only", "foomem=1", -1},
        {"a later whole word still counts", "foomem=1 mem=2G", 0},
        {"after an underscore, then whole", "efi_fake_mem=1G@4G:0x1 mem=2G", 0},
        {"behind punctuation is inside a word", "x,mem=1G", -1},
        {"no blocking word", "nokaslr quiet", -1},
        {"the word without its equals sign", "mem memmap", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* found = find_kaslr_blocking_option(c.cmdline);
        if (c.slot < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, kaslr_blocking_options[c.slot]) << (found ? found : "(none)");
    }
    EXPECT_EQ(find_kaslr_blocking_option(nullptr), nullptr);
}

// The functions under test read their sizes from the global simulated image, so constants() has to
// come before the call. The image is cleared before and after each test to keep one test's sizes
// out of the next.
class KernelGeometry : public testing::Test {
protected:
    void SetUp() override { sim::image() = {}; }
    void TearDown() override { sim::image() = {}; }
    void constants(u32 unpacked, u64 footprint)
    {
        sim::image().constants.unpacked_length = unpacked;
        sim::image().constants.kernel_memory_footprint = footprint;
    }
};

TEST_F(KernelGeometry, AllocationSizeIsTheLargerLengthInWhole2MiB)
{
    // In the first row 0x3ED9E24 is the larger length, and the next multiple of 0x200000 is
    // 0x4000000. In the second the footprint is larger and 0x3430000 becomes 0x3600000.
    struct Case {
        u32 unpacked;
        u64 footprint;
        u64 size;
    } const cases[] = {
        {0x3ED9E24, 0x3430000, 0x4000000}, // the shipped build
        {0x100000, 0x3430000, 0x3600000},
        {0x400000, 0x200000, 0x400000},    // a multiple already
        {0x400001, 0x200000, 0x600000},
        {0, 0xFFFFFFFFFFC00001, 0xFFFFFFFFFFE00000}, // up to the largest multiple
        {0, 0xFFFFFFFFFFE00000, 0xFFFFFFFFFFE00000}, // the largest multiple itself
        // Past it rounding up would wrap to 0: the largest multiple instead.
        {0, 0xFFFFFFFFFFE00001, 0xFFFFFFFFFFE00000},
        {0, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFE00000},
    };
    for (const auto& c : cases) {
        constants(c.unpacked, c.footprint);
        EXPECT_EQ(kernel_allocation_size(), c.size) << std::hex << c.unpacked << " " << c.footprint;
    }
}

TEST_F(KernelGeometry, WorkedVirtualOffsetsOfTheShippedBuild)
{
    // From 1 GiB, taking off the lowest offset 0x1000000 and the footprint leaves 0x3BBD0000. A
    // high seed half of 0x80000000 takes half of that, 0x1DDE8000; adding 0x1000000 gives
    // 0x1EDE8000, and rounding down to 2 MiB gives 0x1EC00000.
    constants(0x3ED9E24, 0x3430000);
    struct Case {
        u64 seed;
        u64 offset;
    } const cases[] = {
        {0x0000000000000000, 0x1000000},
        {0x00000000FFFFFFFF, 0x1000000}, // the low half chooses only the physical slot
        {0x8000000000000000, 0x1EC00000},
        {0xFFFFFFFF00000000, 0x3CA00000},
        {0xFFFFFFFFFFFFFFFF, 0x3CA00000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(randomised_virtual_offset(c.seed), c.offset) << std::hex << c.seed;
}

TEST_F(KernelGeometry, TheFootprintStaysInsideTheFirstGiB)
{
    for (u64 footprint : {u64(0x200000), u64(0x3430000), u64(0x20000000), u64(0x3EE00000)}) {
        constants(0, footprint);
        // The seed with all bits set gives the highest offset, so the bound holds for smaller
        // seeds too.
        u64 highest = randomised_virtual_offset(~0ull);
        EXPECT_EQ(highest % 0x200000, 0u);
        EXPECT_LE(highest + footprint, 0x40000000u) << std::hex << footprint;
    }
    // A footprint that fills the whole span leaves 16 MiB, whatever the seed.
    constants(0, 0x3F000000);
    EXPECT_EQ(randomised_virtual_offset(~0ull), 0x1000000u);
    // This footprint is 2 MiB more than fits above 16 MiB. The room left would be negative, and as
    // an unsigned number huge, so the lowest offset is expected here as well.
    constants(0, 0x3F200000);
    EXPECT_EQ(randomised_virtual_offset(~0ull), 0x1000000u);
}

} // namespace
