// CRC-32 against the published check value and a bitwise computation.
#include "xz_test_support.h"

#include <random>

namespace xzt {
namespace {

// Checks crc32_update against fixed table entries, the standard check value and a bit-at-a-time
// reference, both from a zero start and continued from an earlier CRC.
class crc32 : public heap_test {};

TEST_F(crc32, table_matches_the_published_entries)
{
    EXPECT_EQ(boot::crc32_table[0], 0x00000000u);
    EXPECT_EQ(boot::crc32_table[1], 0x77073096u);
    EXPECT_EQ(boot::crc32_table[128], 0xEDB88320u);
    EXPECT_EQ(boot::crc32_table[255], 0x2D02EF8Du);
}

TEST_F(crc32, check_value_of_123456789)
{
    const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(boot::crc32_update(digits, 9, 0), 0xCBF43926u);
}

TEST_F(crc32, zero_count_returns_the_crc_unchanged)
{
    // With count 0 the pointer may be null, so the data must not be touched before the count is
    // tested.
    EXPECT_EQ(boot::crc32_update(nullptr, 0, 0x12345678u), 0x12345678u);
}

TEST_F(crc32, agrees_with_a_bitwise_crc_at_every_length_class)
{
    std::mt19937 r(3);
    // The longest continued run ends at 1001 + 299999 = 301000, so a longer length below needs a
    // larger buffer.
    bytes data(301001);
    for (u8& b : data)
        b = u8(r());
    for (u64 n : {u64(1), u64(7), u64(16383), u64(16384), u64(16387), u64(65536), u64(299999)}) {
        EXPECT_EQ(boot::crc32_update(data.data(), n, 0), bitwise_crc32(data.data(), n)) << n;
        // Continued from a previous CRC, split at an odd place.
        u32 head = boot::crc32_update(data.data(), 1001, 0);
        EXPECT_EQ(boot::crc32_update(data.data() + 1001, n, head), bitwise_crc32(data.data(), n + 1001)) << n;
    }
}

} // namespace
} // namespace xzt
