// Sanitising a page the loader did not clear.
#include "decompressor/boot_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using boot::boot_parameter_page;

// The ranges a loader's page keeps, transcribed from the boot protocol.
struct kept {
    // Covers offset up to, but not including, offset + length.
    std::size_t offset, length;
};
// Neighbouring ranges are merged here: 0x080 with length 0x40 stands for four 16-byte entries of
// boot::preserved_ranges, and 0x1E8 with length 3 for three single bytes. Only coverage matters to
// this test; the split and the order are checked at the end of the file.
const kept KEPT[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x40}, {0x1C0, 0x20},
    {0x1E0, 0x04}, {0x1E4, 0x04}, {0x1E8, 0x03}, {0x1EC, 0x01}, {0x1F1, 0x7B}, {0x290, 0x40},
    {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 0x04},
};

bool is_kept(std::size_t offset)
{
    // The end is exclusive: {0x1E8, 3} keeps 0x1E8 to 0x1EA, so 0x1EB counts as cleared.
    for (auto& k : KEPT)
        if (offset >= k.offset && offset < k.offset + k.length)
            return true;
    return false;
}

TEST(sanitise, random_page_keeps_exactly_the_preserved_bytes)
{
    // A fixed seed gives the same 20 pages on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        unsigned char before[4096];
        // Setting bit 0 also makes the byte at 0x1EF non-zero, and without that the page would be
        // left alone.
        for (auto& b : before)
            b = static_cast<unsigned char>(random() | 1); // never 0, so a cleared byte shows
        boot_parameter_page page;
        std::memcpy(&page, before, sizeof before);
        boot::sanitise_boot_page(page);
        unsigned char after[4096];
        std::memcpy(after, &page, sizeof after);
        for (std::size_t i = 0; i < 4096; ++i) {
            if (is_kept(i))
                ASSERT_EQ(after[i], before[i]) << "preserved byte " << i << " changed";
            else
                ASSERT_EQ(after[i], 0) << "byte " << i << " not cleared";
        }
    }
}

TEST(sanitise, page_with_clear_sentinel_zero_is_untouched)
{
    unsigned char before[4096];
    for (std::size_t i = 0; i < sizeof before; ++i)
        before[i] = static_cast<unsigned char>(i * 7 + 3);
    // The pattern would put 0x8C at this offset, so the sentinel is zeroed by hand. The rest of
    // the page stays filled, and any clearing would show in the comparison.
    before[0x1EF] = 0;
    boot_parameter_page page;
    std::memcpy(&page, before, sizeof before);
    boot::sanitise_boot_page(page);
    EXPECT_EQ(0, std::memcmp(&page, before, sizeof before));
}

TEST(sanitise, loader_fields_that_are_not_kept_are_cleared)
{
    alignas(8) unsigned char raw[4096] = {};
    // The non-zero sentinel is what makes the page count as uncleared. It lies outside the kept
    // ranges, so it is itself expected to be 0 afterwards.
    raw[0x1EF] = 0xFF;         // clear_sentinel
    raw[0x070] = 0x12;         // acpi_root_address
    raw[0x140] = 0x34;         // display_edid
    raw[0x1EB] = 0x56;         // keyboard_flags
    raw[0x007] = 80;           // text_columns (display_info)
    raw[0x202] = 'H';          // setup-header copy
    raw[0x2D0] = 0x78;         // boot_memory_map
    raw[0x13C] = 0x9A;         // cc_blob_location
    boot_parameter_page page;
    std::memcpy(&page, raw, sizeof raw);
    boot::sanitise_boot_page(page);
    std::memcpy(raw, &page, sizeof raw);
    EXPECT_EQ(raw[0x1EF], 0);
    EXPECT_EQ(raw[0x070], 0);
    EXPECT_EQ(raw[0x140], 0);
    EXPECT_EQ(raw[0x1EB], 0);
    EXPECT_EQ(raw[0x007], 80);
    EXPECT_EQ(raw[0x202], 'H');
    EXPECT_EQ(raw[0x2D0], 0x78);
    EXPECT_EQ(raw[0x13C], 0x9A);
}

TEST(sanitise, preserved_range_table_in_order)
{
    // The order is not ascending: 0x290 comes before 0x1EC, and 0x13C is last. Adjacent ranges
    // such as 0x080 and 0x090 must stay separate entries, since each one is compared by position.
    const std::uint32_t expected[20][2] = {
        {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},  {0x090, 0x10}, {0x0A0, 0x10},
        {0x0B0, 0x10}, {0x1C0, 0x20}, {0x1E0, 0x04}, {0x1E4, 0x04}, {0x1E8, 0x01},  {0x1E9, 0x01}, {0x1EA, 0x01},
        {0x290, 0x40}, {0x1EC, 0x01}, {0x1F1, 0x7B}, {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 0x04},
    };
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(boot::preserved_ranges[i].offset, expected[i][0]) << i;
        EXPECT_EQ(boot::preserved_ranges[i].length, expected[i][1]) << i;
    }
}

} // namespace
