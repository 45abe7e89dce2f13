// The zero-terminated string routines: unsigned byte order, bounds, and
// the positions they return.
#include "decompressor/string.h"

#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using boot::s32;
using boot::u64;


// The sign of expected follows a minus b, in the order the strings are passed.
struct compare_case {
    const char* name;
    const char* a;
    const char* b;
    s32 expected; // exact for string_compare
};

// The first differing bytes are subtracted as unsigned values: "\x80" against "a" gives 128 - 97 =
// 31, where signed bytes would give -225. A terminator counts as 0, so "ab" against "abc" gives 0
// - 99.
const compare_case COMPARES[] = {
    {"equal", "abc", "abc", 0},
    {"both_empty", "", "", 0},
    {"first_difference_decides", "abd", "abc", 1},
    {"shorter_is_smaller_by_its_terminator", "ab", "abc", -'c'},
    {"longer_is_greater", "abc", "ab", 'c'},
    {"bytes_compare_unsigned", "\x80", "a", 0x80 - 'a'},
    {"high_byte_against_low", "a\x01", "a\xFF", 1 - 0xFF},
};

TEST(string_compare, returns_the_byte_difference)
{
    for (const auto& c : COMPARES)
        EXPECT_EQ(boot::string_compare(c.a, c.b), c.expected) << c.name;
}

struct compare_n_case {
    const char* name;
    const char* a;
    const char* b;
    u64 n;
    s32 expected;
};

// Only the sign of the difference is returned: 'z' against 'a' gives 1, not 25. The bytes after
// the embedded zeros differ, so a routine that read on to n = 10 would return -1 instead of 0.
const compare_n_case COMPARES_N[] = {
    {"zero_length_is_equal", "a", "b", 0, 0},
    {"difference_beyond_n_is_ignored", "abX", "abY", 2, 0},
    {"difference_within_n", "abX", "abY", 3, -1},
    {"greater_gives_plus_one_not_difference", "abz", "aba", 3, 1},
    {"unsigned_order", "\xFF", "\x01", 1, 1},
    {"common_terminator_stops", "ab\0X", "ab\0Y", 10, 0},
    {"terminator_against_byte", "ab", "abc", 10, -1},
};

TEST(string_compare_n, returns_minus_one_zero_or_one)
{
    for (const auto& c : COMPARES_N)
        EXPECT_EQ(boot::string_compare_n(c.a, c.b, c.n), c.expected) << c.name;
}

TEST(string_length, counts_bytes_before_the_terminator)
{
    EXPECT_EQ(boot::string_length(""), 0u);
    EXPECT_EQ(boot::string_length("a"), 1u);
    // The embedded zero ends the count at 5, although the literal goes on after it.
    EXPECT_EQ(boot::string_length("hello\0world"), 5u);
    EXPECT_EQ(boot::string_length("\xFF\x80"), 2u);
}

TEST(string_length_n, reads_at_most_n_bytes)
{
    // Text without terminator up to a guard page: a routine that reads one
    // byte past n faults.
    sim::reset();
    sim::map_region(0x8000, 16);
    char* text = reinterpret_cast<char*>(sim::host(0x8000, 16));
    std::memset(text, 'x', 16);
    EXPECT_EQ(boot::string_length_n(text, 16), 16u);
    // Starting at offset 10, the 6 bytes end exactly at the region's end, 10 + 6 = 16.
    EXPECT_EQ(boot::string_length_n(text + 10, 6), 6u);
    EXPECT_EQ(boot::string_length_n(text, 0), 0u);
    // With a zero at index 5, whichever limit comes first decides: n = 16 gives 5, n = 3 gives 3.
    text[5] = 0;
    EXPECT_EQ(boot::string_length_n(text, 16), 5u);
    EXPECT_EQ(boot::string_length_n(text, 3), 3u);
}

struct find_case {
    const char* name;
    const char* haystack;
    const char* needle;
    long expected; // offset into haystack, -1 for null
};

// In "aab" the match begun at offset 0 fails on its second byte, so the search must resume at
// offset 1, not after the bytes already compared.
const find_case FINDS[] = {
    {"empty_needle_gives_haystack", "abc", "", 0},
    {"empty_needle_in_empty_haystack", "", "", 0},
    {"empty_haystack", "", "a", -1},
    {"needle_longer_than_haystack", "ab", "abc", -1},
    {"at_start", "abc", "ab", 0},
    {"at_end", "xxabc", "abc", 2},
    {"first_of_several", "abab", "ab", 0},
    {"after_a_false_start", "aab", "ab", 1},
    {"whole_haystack", "abc", "abc", 0},
    {"absent", "abcabc", "abd", -1},
    {"prefix_at_the_end_only", "xxab", "abc", -1},
};

TEST(string_find, finds_the_first_occurrence)
{
    for (const auto& c : FINDS) {
        // The result is compared as a pointer, so it must point into this very haystack, at the
        // first match.
        const char* r = boot::string_find(c.haystack, c.needle);
        if (c.expected < 0)
            EXPECT_EQ(r, nullptr) << c.name;
        else
            EXPECT_EQ(r, c.haystack + c.expected) << c.name;
    }
}

TEST(string_find_char, includes_the_terminator)
{
    const char* s = "a,b,c";
    EXPECT_EQ(boot::string_find_char(s, ','), s + 1);
    EXPECT_EQ(boot::string_find_char(s, 'a'), s);
    EXPECT_EQ(boot::string_find_char(s, 'c'), s + 4);
    EXPECT_EQ(boot::string_find_char(s, 0), s + 5);
    EXPECT_EQ(boot::string_find_char(s, 'x'), nullptr);
    const char* high = "t\xE9";
    // As a signed char the byte 0xE9 is -23, which would not equal the argument 233 unless both
    // are compared as unsigned bytes.
    EXPECT_EQ(boot::string_find_char(high, 0xE9), high + 1);
}

} // namespace
