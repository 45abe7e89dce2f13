// The number parsers: base detection, where parsing stops, wrap-around
// of the lenient parser and the errors of the strict one.
#include "decompressor/string.h"

#include <gtest/gtest.h>

namespace {

using boot::s32;
using boot::s64;
using boot::u32;
using boot::u64;

struct uint_case {
    const char* name;
    const char* text;
    u32 base;
    u64 value;
    long end; // offset of the first character not consumed
};

// With base 0 a 0x prefix counts only if a hex digit follows: "0xg" is octal 0 and ends at 1. An
// explicit base 16 skips the prefix regardless, so the same text ends at 2. Digits stop at f
// whatever the base, so "fg" in base 36 gives 15. Overflow wraps but reading goes on: 2^64 gives 0
// with all 20 digits consumed.
const uint_case UINTS[] = {
    {"octal_from_leading_zero", "0777", 0, 511, 4},
    {"hex_from_prefix", "0x1F", 0, 31, 4},
    {"upper_case_prefix_and_digits", "0XaBc", 0, 0xABC, 5},
    {"prefix_without_hex_digit_is_octal_zero", "0xg", 0, 0, 1},
    {"prefix_at_end_is_octal_zero", "0x", 0, 0, 1},
    {"decimal_stops_at_letter", "12abc", 10, 12, 2},
    {"base_0_decimal", "123 ", 0, 123, 3},
    {"octal_stops_at_8", "0778", 0, 63, 3},
    {"lone_zero", "0", 0, 0, 1},
    {"no_digits_end_at_start", "x12", 0, 0, 0},
    {"empty", "", 10, 0, 0},
    {"explicit_hex_skips_prefix", "0x10", 16, 16, 4},
    {"explicit_hex_skips_prefix_without_digits", "0xg", 16, 0, 2},
    {"explicit_hex_without_prefix", "ff", 16, 255, 2},
    {"explicit_octal_has_no_prefix", "0x10", 8, 0, 1},
    {"explicit_decimal_leading_zero", "010", 10, 10, 3},
    {"base_2", "1012", 2, 5, 3},
    {"letter_beyond_f_ends", "fg", 36, 15, 1},
    {"largest_value", "18446744073709551615", 10, ~u64(0), 20},
    {"wraps_modulo_2_64", "18446744073709551616", 10, 0, 20},
    {"hex_wraps", "0x10000000000000001", 0, 1, 19},
    {"sign_is_not_a_digit", "-1", 10, 0, 0},
};

TEST(parse_uint64, value_and_end)
{
    for (const auto& c : UINTS) {
        const char* end = nullptr;
        EXPECT_EQ(boot::parse_uint64(c.text, &end, c.base), c.value) << c.name;
        EXPECT_EQ(end - c.text, c.end) << c.name;
        // A null end pointer is allowed and must not affect the value.
        EXPECT_EQ(boot::parse_uint64(c.text, nullptr, c.base), c.value) << c.name << " (no end)";
    }
}

TEST(parse_int64, leading_minus_negates)
{
    // The magnitude is parsed as unsigned and then negated modulo 2^64, so minus 2^64 - 1 becomes
    // 1. A minus is consumed even without digits after it, which is why "-" ends at 1, whereas a
    // plus is not accepted and "+5" ends at 0.
    struct {
        const char* text;
        s64 value;
        long end;
    } cases[] = {
        {"-12", -12, 3},      {"12", 12, 2},   {"-0x10", -16, 5}, {"-", 0, 1},
        {"--1", 0, 1},        {"+5", 0, 0},    {"-9223372036854775808", INT64_MIN, 20},
        {"-18446744073709551615", 1, 21},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(boot::parse_int64(c.text, &end, 0), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
}

// The base is fixed at ten, so "0x10" stops at the x and gives 0. Results keep their low 32 bits:
// 4294967297 is 2^32 + 1 and gives 1.
TEST(parse_decimal, leading_digits_modulo_2_32)
{
    EXPECT_EQ(boot::parse_decimal("42abc"), 42u);
    EXPECT_EQ(boot::parse_decimal("abc"), 0u);
    EXPECT_EQ(boot::parse_decimal(""), 0u);
    EXPECT_EQ(boot::parse_decimal("0x10"), 0u);
    EXPECT_EQ(boot::parse_decimal("4294967295"), 4294967295u);
    EXPECT_EQ(boot::parse_decimal("4294967296"), 0u);
    EXPECT_EQ(boot::parse_decimal("4294967297"), 1u);
}

constexpr s32 OK = 0, INVALID = -22, OUT_OF_RANGE = -34;

struct strict_case {
    const char* name;
    const char* text;
    u32 base;
    s32 result;
    u64 value; // when result is OK
};

// Overflow is reported ahead of trailing text, so 2^64 followed by x is OUT_OF_RANGE, not INVALID.
// One final line feed is tolerated, nothing else. In "08" the leading zero selects octal, the 8 is
// no octal digit and so counts as trailing text. Unlike parse_int64, a leading plus is skipped and
// a minus is refused.
const strict_case STRICTS[] = {
    {"largest_decimal", "18446744073709551615", 0, OK, ~u64(0)},
    {"one_past_largest", "18446744073709551616", 0, OUT_OF_RANGE, 0},
    {"far_past_largest", "99999999999999999999999", 0, OUT_OF_RANGE, 0},
    {"overflow_wins_over_trailing_text", "18446744073709551616x", 0, OUT_OF_RANGE, 0},
    {"largest_hex", "0xffffffffffffffff", 0, OK, ~u64(0)},
    {"hex_one_past", "0x10000000000000000", 0, OUT_OF_RANGE, 0},
    {"line_feed_allowed", "12\n", 0, OK, 12},
    {"space_refused", "12 ", 0, INVALID, 0},
    {"two_line_feeds_refused", "12\n\n", 0, INVALID, 0},
    {"text_after_line_feed_refused", "12\nx", 0, INVALID, 0},
    {"empty", "", 0, INVALID, 0},
    {"line_feed_only", "\n", 0, INVALID, 0},
    {"plus_skipped", "+7", 0, OK, 7},
    {"plus_alone", "+", 0, INVALID, 0},
    {"minus_refused", "-7", 0, INVALID, 0},
    {"octal_by_prefix", "010", 0, OK, 8},
    {"bad_octal_digit", "08", 0, INVALID, 0},
    {"hex_prefix_without_digit_is_octal_then_text", "0xg", 0, INVALID, 0},
    {"explicit_hex_prefix_skipped", "0x1f", 16, OK, 31},
    {"explicit_hex_prefix_without_digits", "0x", 16, INVALID, 0},
    {"explicit_decimal", "0099", 10, OK, 99},
    {"lone_zero", "0", 0, OK, 0},
};

TEST(parse_uint64_strict, result_and_value)
{
    for (const auto& c : STRICTS) {
        // Both names must behave identically. The braced list also requires them to have the same
        // function type, so a change to one signature stops this from compiling.
        for (auto parse : {boot::parse_uint64_strict, boot::parse_ulong_strict}) {
            // The marker must still be there after an error, because callers may rely on a default
            // stored beforehand.
            u64 out = 0x5EED;
            EXPECT_EQ(parse(c.text, c.base, &out), c.result) << c.name;
            EXPECT_EQ(out, c.result == OK ? c.value : 0x5EED) << c.name << ": out changed on error";
        }
    }
}

} // namespace
