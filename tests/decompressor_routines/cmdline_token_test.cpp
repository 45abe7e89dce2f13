// The token routines: white space, splitting param=value tokens in place
// with double quotes, comma lists, sizes with suffixes and integer lists.
#include "decompressor/cmdline.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using boot::s32;
using boot::u64;

// The class tested is space, tab, line feed, vertical tab, form feed, carriage return and 0xA0.
// The routine returns a pointer into its argument, so these tests compare addresses instead of
// text.
TEST(skip_space_chars, skips_exactly_the_white_space_class)
{
    // The letter x is no hex digit, so it ends the \xA0 escape and stays a character of its own.
    // Seven white space characters precede it, which gives s + 7.
    const char* s = " \t\n\v\f\r\xA0x";
    EXPECT_EQ(boot::skip_space_chars(s), s + 7);
    // 0x1F lies just below the space character: a routine that skipped everything up to 0x20 would
    // fail here.
    const char* control = "\x1Fx";
    EXPECT_EQ(boot::skip_space_chars(control), control);
    const char* high = "\x85x"; // not white space in Latin-1's table
    EXPECT_EQ(boot::skip_space_chars(high), high);
    // The terminator must stop the scan, or it would run past the end of the string.
    const char* empty = "";
    EXPECT_EQ(boot::skip_space_chars(empty), empty);
    char writable[] = "  y";
    EXPECT_EQ(boot::skip_space_chars(writable), writable + 2);
}

struct split_case {
    const char* name;
    std::string input;
    std::string param;
    const char* value; // null: no value
    long next;         // offset of the returned pointer in input
    std::string rest;  // text there
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// split_case. It makes a failure show the case name instead of raw bytes.
void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

// The offsets count the quotes and spaces of the input. In foo="bar baz"  next the opening quote
// is at 4, the closing one at 12 and two spaces follow, so next is at 15. Quotes are dropped only
// at the edges of the token or value: in a="b"c the second quote is not last and stays, and in
// a=b" c" the value does not begin with a quote, so both stay although they still keep the space
// inside the token.
const split_case SPLITS[] = {
    {"param_and_value", "foo=bar baz", "foo", "bar", 8, "baz"},
    {"param_only", "foo bar", "foo", nullptr, 4, "bar"},
    {"last_token_returns_the_terminator", "foo=bar", "foo", "bar", 7, ""},
    {"white_space_after_the_token_is_skipped", "a \t\xA0 b", "a", nullptr, 5, "b"},
    {"quoted_token_keeps_inner_spaces", "\"foo bar\" rest", "foo bar", nullptr, 10, "rest"},
    {"quoted_value_keeps_inner_spaces", "foo=\"bar baz\"  next", "foo", "bar baz", 15, "next"},
    {"quote_around_param_and_value", "\"foo=bar baz\" next", "foo", "bar baz", 14, "next"},
    {"first_equals_splits", "a=b=c d", "a", "b=c", 6, "d"},
    {"equals_at_index_0_does_not_split", "=x y", "=x", nullptr, 3, "y"},
    {"later_equals_after_index_0_splits", "=a=b", "=a", "b", 4, ""},
    {"empty_value", "a= b", "a", "", 3, "b"},
    {"leading_space_gives_empty_token", " x", "", nullptr, 1, "x"},
    {"empty_input", "", "", nullptr, 0, ""},
    {"unterminated_quote_runs_to_the_end", "a=\"b c", "a", "b c", 6, ""},
    {"quote_inside_value_stays", "a=\"b\"c d", "a", "b\"c", 7, "d"},
    {"quote_in_the_middle_groups", "a=b\" c\" d", "a", "b\" c\"", 8, "d"},
    {"lone_quote", "\"", "", nullptr, 1, ""},
};

// The fixture has the same name as the routine under test. Calls therefore need the boot:: prefix,
// since the plain name means this class here.
class split_next_param : public testing::TestWithParam<split_case> {};

TEST_P(split_next_param, splits_in_place)
{
    const auto& c = GetParam();
    // The routine ends tokens by writing into the text, so every case gets its own writable copy.
    // The iterator range leaves out the terminator, which is added by hand.
    std::vector<char> text(c.input.begin(), c.input.end());
    text.push_back(0);
    char* param = nullptr;
    // The start value is deliberately not null: a case without a value passes only if the routine
    // stores null itself.
    char* value = reinterpret_cast<char*>(1);
    char* next = boot::split_next_param(text.data(), &param, &value);

    EXPECT_EQ(std::string(param), c.param);
    if (c.value) {
        // An ASSERT, because building a std::string from a null pointer on the next line would be
        // undefined.
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value), c.value);
    } else {
        EXPECT_EQ(value, nullptr);
    }
    EXPECT_EQ(next - text.data(), c.next);
    EXPECT_EQ(std::string(next), c.rest);
}

// The lambda turns the case names into test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cmdline, split_next_param, testing::ValuesIn(SPLITS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(split_next_param, walks_a_whole_line)
{
    char line[] = "root=/dev/sda1 ro \"msg=a b\" efi=nochunk,debug  x=\"q r\"";
    std::vector<std::pair<std::string, std::string>> seen;
    // The loop ends because the last call returns the terminator. Trailing white space is skipped
    // by the call before, so the two spaces ahead of x produce no empty token.
    for (char* p = line; *p;) {
        char *param, *value;
        p = boot::split_next_param(p, &param, &value);
        // The marker keeps a parameter without a value, such as ro, apart from one with an empty
        // value, such as ro=.
        seen.emplace_back(param, value ? value : "<none>");
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"root", "/dev/sda1"}, {"ro", "<none>"}, {"msg", "a b"}, {"efi", "nochunk,debug"}, {"x", "q r"}};
    EXPECT_EQ(seen, expected);
}

TEST(option_list_has_word, matches_whole_items_only)
{
    // A match has to begin and end at an item boundary. In "a,bc" the word is only a prefix, in
    // "no_disable_early_pci_dma" only a suffix, and "ab,b" shows that a failed item does not end
    // the search.
    struct {
        const char* list;
        const char* word;
        bool expected;
    } cases[] = {
        {"a,bc", "b", false},
        {"a,b", "b", true},
        {"b", "b", true},
        {"bc", "b", false},
        {"ab,b", "b", true},
        {"b,", "b", true},
        {",b", "b", true},
        {"", "b", false},
        {"nochunk,debug", "debug", true},
        {"nochunk,debug", "nochunk", true},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
        {"disable_early_pci_dma,x", "disable_early_pci_dma", true},
        {"debugx,debu", "debug", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boot::option_list_has_word(c.list, c.word), c.expected) << c.list << " / " << c.word;
}

struct size_case {
    const char* text;
    u64 value;
    long end;
};

// Suffixes step by ten bits, from K (10) to E (60), in either case. 16E is 2^64, whose low 64 bits
// are 0, yet its three characters are consumed. 010K is octal 8 times 1024. Just one suffix letter
// is taken, so 4GB ends at the B, and an unknown letter as in 4X is left unread.
const size_case SIZES[] = {
    {"4G", 0x100000000, 2},
    {"4X", 4, 1},
    {"1k", 1024, 2},
    {"1K", 1024, 2},
    {"3m", 3u << 20, 2},
    {"2T", 2ull << 40, 2},
    {"1p", 1ull << 50, 2},
    {"2E", 2ull << 60, 2},
    {"16E", 0, 3}, // shifted out
    {"0x10M", 0x1000000, 5},
    {"0x1E", 0x1E, 4}, // E is a hex digit here
    {"010K", 8 * 1024, 4},
    {"512", 512, 3},
    {"", 0, 0},
    {"K", 0, 1}, // no digits: the suffix still scales (nothing)
    {"4GB", 0x100000000, 2},
};

TEST(parse_size_with_suffix, value_and_end)
{
    for (const auto& c : SIZES) {
        const char* end = nullptr;
        EXPECT_EQ(boot::parse_size_with_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
        // The end pointer is optional; leaving it out must not change the value.
        EXPECT_EQ(boot::parse_size_with_suffix(c.text, nullptr), c.value) << c.text;
    }
}

struct item_case {
    const char* text;
    int result;
    s32 value;
    long moved;
};

// A comma is consumed but a hyphen is not: "12,5" moves 3 characters, "12-5" moves 2 and stops on
// the hyphen. A lone minus is consumed although no digit follows. Values keep their low 32 bits,
// so 4294967297, which is 2^32 + 1, reads as 1.
const item_case ITEMS[] = {
    {"12", boot::INT_ITEM_LAST, 12, 2},
    {"12,5", boot::INT_ITEM_MORE, 12, 3},
    {"12-5", boot::INT_ITEM_RANGE, 12, 2},
    {"-7", boot::INT_ITEM_LAST, -7, 2},
    {"-7,", boot::INT_ITEM_MORE, -7, 3},
    {"0x10,", boot::INT_ITEM_MORE, 16, 5},
    {"010", boot::INT_ITEM_LAST, 8, 3},
    {"4294967297", boot::INT_ITEM_LAST, 1, 10},
    {"3000000000", boot::INT_ITEM_LAST, s32(3000000000u), 10},
    {"12x", boot::INT_ITEM_LAST, 12, 2},
    {"x", boot::INT_ITEM_NONE, 0, 0},
    {"-", boot::INT_ITEM_NONE, 0, 1},
    {",5", boot::INT_ITEM_NONE, 0, 0},
};

TEST(parse_int_item, result_value_and_position)
{
    for (const auto& c : ITEMS) {
        const char* p = c.text;
        // The marker shows whether the output was written. The "x" row expects 0, so text without
        // a number still stores a value.
        s32 value = 0x5EED;
        EXPECT_EQ(boot::parse_int_item(&p, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(p - c.text, c.moved) << c.text;
        // The first call moved p, so it is set back before the call without an output.
        p = c.text;
        EXPECT_EQ(boot::parse_int_item(&p, nullptr), c.result) << c.text << " (no out)";
    }
}

TEST(parse_int_item, null_or_empty_text_is_no_item)
{
    // The text pointer is null here, not the pointer to it. Unlike text without digits, null or
    // empty text leaves the output untouched.
    const char* p = nullptr;
    s32 value = 0x5EED;
    EXPECT_EQ(boot::parse_int_item(&p, &value), 0);
    const char* empty = "";
    p = empty;
    EXPECT_EQ(boot::parse_int_item(&p, &value), 0);
    EXPECT_EQ(p, empty);
    EXPECT_EQ(value, 0x5EED);
}

struct list_case {
    const char* name;
    const char* text;
    s32 capacity;
    std::vector<s32> ints; // ints[0] (the count), then the values
    long stop;
};

// Capacity covers the whole array including the count, so capacity 3 leaves room for two values.
// In "1,5-3" the 5 is not counted, and the stop at 4 lies behind the hyphen, at the start of the
// range end. A range cut by the capacity stops at the same place: "1-100" gives 2, whereas "1-3"
// that just fits is consumed up to 3.
const list_case LISTS[] = {
    {"values_and_a_range", "1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, 7},
    {"single", "42", 10, {1, 42}, 2},
    {"empty", "", 10, {0}, 0},
    {"trailing_garbage_ends_the_list", "1,x", 10, {1, 1}, 2},
    {"text_after_the_last_item_stays", "1,2 rest", 10, {2, 1, 2}, 3},
    {"capacity_limits_the_count", "1,2,3,4", 3, {2, 1, 2}, 4},
    {"descending_range_stops", "1,5-3", 10, {1, 1}, 4},
    {"range_of_one", "7-7", 10, {1, 7}, 3},
    {"negative_range", "-3--1", 10, {3, -3, -2, -1}, 5},
    {"range_cut_at_capacity", "1-100", 4, {3, 1, 2, 3}, 2},
    {"range_fills_capacity_exactly", "1-3", 4, {3, 1, 2, 3}, 3},
    {"capacity_one_holds_nothing", "1,2", 1, {0}, 0},
    {"negative_capacity_holds_nothing", "1,2", -1, {0}, 0},
    {"most_negative_capacity_holds_nothing", "1-5", INT32_MIN, {0}, 0},
    // 4294967297 is 2^32 + 1: cut to 32 bits it would read as 1, an empty range.
    {"range_end_read_in_64_bits", "1-4294967297", 10, {9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2},
};

TEST(parse_int_list, fills_the_array_and_counts)
{
    for (const auto& c : LISTS) {
        // Sixteen slots exceed the largest capacity in the table, so a write past the capacity
        // lands in a checked slot and not outside the vector.
        std::vector<s32> ints(16, 0x5EED);
        const char* stop = boot::parse_int_list(c.text, c.capacity, ints.data());
        EXPECT_EQ(stop - c.text, c.stop) << c.name;
        std::vector<s32> got(ints.begin(), ints.begin() + long(c.ints.size()));
        EXPECT_EQ(got, c.ints) << c.name;
        // The count in ints[0] is written even for a capacity of one or less, so checking starts
        // at slot 1 there. The maximum also keeps a negative capacity from becoming a huge size_t.
        for (size_t i = size_t(std::max<s32>(c.capacity, 1)); i < ints.size(); ++i)
            ASSERT_EQ(ints[i], 0x5EED) << c.name << ": wrote ints[" << i << "] past the capacity";
    }
}

// With capacity zero the array needs room for the count alone: "0-999" reports 1000 although ints
// has two elements. A descending range adds nothing, so "5-3" counts 0.
TEST(parse_int_list, capacity_zero_only_counts)
{
    struct {
        const char* text;
        s32 count;
    } cases[] = {{"1,3-5,9", 5}, {"", 0}, {"0-999", 1000}, {"5-3", 0}, {"1,2,3", 3},
                 // A 64-bit range end: the count saturates instead of reading 1.
                 {"0-4294967296", 0x7FFFFFFF}};
    for (const auto& c : cases) {
        s32 ints[2] = {0x5EED, 0x5EED};
        boot::parse_int_list(c.text, 0, ints);
        EXPECT_EQ(ints[0], c.count) << c.text;
        EXPECT_EQ(ints[1], 0x5EED) << c.text;
    }
}

} // namespace
