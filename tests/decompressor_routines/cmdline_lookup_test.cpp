// Option lookup on a command line in physical memory: value and flag
// scans, the active page's command line, and the 64 KiB scan window that
// bounds a line without terminator.
#include "decompressor/cmdline.h"

#include "decompressor/boot_params.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>

namespace {

using boot::s32;
using boot::u64;

// Runs the value and flag scans on text placed in simulated physical memory, where touching an
// unmapped byte faults, so a read too far fails the test by itself. Two tables feed parameterised
// tests that share one fixture. The window tests then place words around the 64 KiB limit, and the
// last group reaches the same scans through the global boot_page. Values and flags follow opposite
// rules for duplicates: the last value counts, but the first bare word does.
constexpr u64 LINE = 0x90000;

class cmdline_lookup : public testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // boot_page is global and may point into this test's simulated memory, so it must not outlive
    // the test.
    void TearDown() override { boot::boot_page = nullptr; }

    // Maps exactly the text and its terminator, so that reading past the
    // terminator faults.
    u64 place(const std::string& text, u64 at = LINE)
    {
        sim::map_region(at, text.size() + 1);
        std::memcpy(sim::host(at, text.size() + 1), text.c_str(), text.size() + 1);
        return at;
    }
};

struct value_case {
    const char* name;
    std::string line;
    const char* option;
    // Counts the terminator too: size 6 holds "ttyS0" and its zero byte.
    s32 size;
    // The value's full length, even when the buffer holds less: "ttyS0,115200n8" gives 14 with
    // size 6. An empty value gives 0, and -1 means no word of the form option=value was found.
    s32 result;
    // An absent option still leaves an empty string here, as long as there is a line to scan.
    std::string buffer;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.name; }

// Words end at a space or a control byte, while 0xA0 and 0xFF belong to the word; comparing them
// as signed chars would turn them into separators. The literal "\x1F" "b" is split because a hex
// escape would otherwise take in the b as another digit.
const value_case VALUES[] = {
    {"given_twice_last_wins", "earlyprintk=serial earlyprintk=vga", "earlyprintk", 32, 3, "vga"},
    {"later_empty_value_wins", "console=ttyS0 console=", "console", 32, 0, ""},
    {"empty_value", "console=", "console", 32, 0, ""},
    {"long_value_is_cut_but_counted", "console=ttyS0,115200n8", "console", 6, 14, "ttyS0"},
    {"value_exactly_fills_buffer", "acpi=off", "acpi", 4, 3, "off"},
    {"size_one_holds_only_the_terminator", "acpi=off", "acpi", 1, 3, ""},
    {"absent", "ro quiet", "console", 32, -1, ""},
    {"option_inside_a_word_is_not_found", "xconsole=foo", "console", 32, -1, ""},
    {"longer_word_is_not_found", "consolex=foo", "console", 32, -1, ""},
    {"bare_word_has_no_value", "console", "console", 32, -1, ""},
    {"bare_word_does_not_override", "console=first console", "console", 32, 5, "first"},
    {"among_other_words", "ro console=ttyS1 quiet", "console", 32, 5, "ttyS1"},
    {"control_bytes_separate_words", "\t\x01" "console=a\x1F" "b", "console", 32, 1, "a"},
    {"value_keeps_equals_signs", "console=a=b", "console", 32, 3, "a=b"},
    {"high_bytes_belong_to_the_value", "console=\xA0\xFF", "console", 32, 2, "\xA0\xFF"},
    {"prefix_of_the_option_then_the_option", "acp acpi=on", "acpi", 32, 2, "on"},
    {"empty_option_matches_a_word_starting_with_equals", "=abc", "", 32, 3, "abc"},
    {"empty_option_ignores_other_words", "x=abc", "", 32, -1, ""},
    {"empty_line", "", "console", 32, -1, ""},
};

class value_lookup : public cmdline_lookup, public testing::WithParamInterface<value_case> {};

TEST_P(value_lookup, buffer_and_length)
{
    const auto& c = GetParam();
    u64 line = place(c.line);
    // Larger than the biggest size in the table, 32, so at least eight guard bytes follow the part
    // the scan may write.
    char buffer[40];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(boot::cmdline_scan_value(line, c.option, buffer, c.size), c.result);
    EXPECT_EQ(std::string(buffer), c.buffer);
    for (int i = c.size; i < int(sizeof buffer); ++i)
        ASSERT_EQ(buffer[i], '#') << "byte " << i << " written past the buffer";
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(cmdline, value_lookup, testing::ValuesIn(VALUES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(cmdline_lookup, value_with_size_zero_writes_nothing)
{
    u64 line = place("console=ttyS0");
    char buffer[4] = {'#', '#', '#', '#'};
    // The length is still reported when there is no room even for the terminator, and a negative
    // size acts like 0.
    EXPECT_EQ(boot::cmdline_scan_value(line, "console", buffer, 0), 5);
    EXPECT_EQ(boot::cmdline_scan_value(line, "console", buffer, -3), 5);
    EXPECT_EQ(std::string(buffer, 4), "####");
}

TEST_F(cmdline_lookup, no_command_line_writes_nothing)
{
    char buffer[4] = {'#', '#', '#', '#'};
    // Without a line the buffer stays untouched, unlike an absent option on an existing line,
    // which empties it.
    EXPECT_EQ(boot::cmdline_scan_value(0, "console", buffer, 4), -1);
    EXPECT_EQ(std::string(buffer, 4), "####");
    EXPECT_EQ(boot::cmdline_scan_flag(0, "quiet"), -1);
}

struct flag_case {
    const char* name;
    std::string line;
    const char* option;
    // Counted from 1, so that 0 can mean absent: in "ro quiet" the word starts at offset 3 and
    // gives 4.
    s32 position;
};

void PrintTo(const flag_case& c, std::ostream* os) { *os << c.name; }

// A word with a value is no flag, so "quiet=1 quiet" skips the first word and reports 9.
const flag_case FLAGS[] = {
    {"alone", "quiet", "quiet", 1},
    {"second_word", "ro quiet", "quiet", 4},
    {"longer_word", "quietly", "quiet", 0},
    {"with_value_does_not_count", "nokaslr=1", "nokaslr", 0},
    {"inside_a_word", "xnokaslr", "nokaslr", 0},
    {"first_of_two_wins", "nokaslr nokaslr", "nokaslr", 1},
    {"after_a_valued_one", "quiet=1 quiet", "quiet", 9},
    {"after_several_separators", "ro \t\x01 nokaslr", "nokaslr", 7},
    {"followed_by_a_control_byte", "no5lvl\x1F" "x", "no5lvl", 1},
    {"after_a_shorter_prefix_word", "quie quiet", "quiet", 6},
    {"line_ends_mid_option", "ro qui", "quiet", 0},
    {"empty_line", "", "quiet", 0},
    {"empty_option_counts_no_word", "a b", "", 0},
    {"high_bytes_are_word_bytes", "\xA0quiet", "quiet", 0},
};

class flag_lookup : public cmdline_lookup, public testing::WithParamInterface<flag_case> {};

TEST_P(flag_lookup, position_of_the_bare_word)
{
    const auto& c = GetParam();
    EXPECT_EQ(boot::cmdline_scan_flag(place(c.line), c.option), c.position);
}

INSTANTIATE_TEST_SUITE_P(cmdline, flag_lookup, testing::ValuesIn(FLAGS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the scan window --------------------------------------------------------

// A line at `start` whose window is mapped to its very end, the last byte
// directly before a guard page, filled with `fill` and no terminator.
char* map_window(u64 start, char fill)
{
    // The window runs 64 KiB from the start rounded down to 16 bytes. A line at 0x200007 ends at
    // 0x210000 and so has 0xFFF9 bytes, not 0x10000.
    u64 window_end = (start & ~u64(0xF)) + 0x10000;
    u64 length = window_end - start;
    sim::map_region(start, length);
    char* text = reinterpret_cast<char*>(sim::host(start, length));
    std::memset(text, fill, length);
    return text;
}

void put(char* window_start, u64 offset, const char* text)
{
    // Copies no terminator, so the window's end stays the only limit of the line.
    std::memcpy(window_start + offset, text, std::strlen(text));
}

TEST_F(cmdline_lookup, unterminated_line_filling_the_window_does_not_fault)
{
    // Offsets 0, 7 and 15 within a 16-byte unit give the longest window, one in between and the
    // shortest.
    for (u64 start : {0x100000u, 0x200007u, 0x30000Fu}) {
        sim::reset();
        map_window(start, 'a');
        char buffer[8];
        EXPECT_EQ(boot::cmdline_scan_value(start, "console", buffer, 8), -1) << start;
        EXPECT_EQ(boot::cmdline_scan_flag(start, "quiet"), 0) << start;
    }
}

TEST_F(cmdline_lookup, value_at_the_window_end_is_read_up_to_it)
{
    for (u64 start : {0x100000u, 0x200007u}) {
        sim::reset();
        u64 length = (start & ~u64(0xF)) + 0x10000 - start;
        char* text = map_window(start, ' ');
        // The text is 11 bytes long, so it ends exactly at the window's end, which closes the
        // value as a terminator would.
        put(text, length - 11, "console=abc"); // last byte of the window is 'c'
        char buffer[8];
        EXPECT_EQ(boot::cmdline_scan_value(start, "console", buffer, 8), 3) << start;
        EXPECT_STREQ(buffer, "abc");
    }
}

TEST_F(cmdline_lookup, flag_at_the_window_end_needs_a_separator_inside_it)
{
    u64 start = 0x200007;
    u64 length = 0x10000 - 7;
    char* text = map_window(start, ' ');
    put(text, length - 5, "quiet"); // the window ends inside the word
    EXPECT_EQ(boot::cmdline_scan_flag(start, "quiet"), 0);
    // Wipes the first placement, whose last byte would otherwise stay behind the new word in place
    // of the space.
    std::memset(text, ' ', length);
    put(text, length - 6, "quiet"); // a space is the window's last byte
    // The word starts at offset length - 6, and positions count from 1.
    EXPECT_EQ(boot::cmdline_scan_flag(start, "quiet"), s32(length - 5));
}

TEST_F(cmdline_lookup, bytes_past_the_window_are_not_read)
{
    // Mapped beyond the window: whatever lies there must not be seen.
    u64 start = 0x400000;
    // Here a read past the window would not fault, so the results alone must show that it did not
    // happen.
    sim::map_region(start, 0x10100);
    char* text = reinterpret_cast<char*>(sim::host(start, 0x10100));
    std::memset(text, ' ', 0x10100);
    put(text, 0x10000 - 8, "acpi=abcdef quiet console=far"); // the window ends after "acpi=abc"
    char buffer[16];
    EXPECT_EQ(boot::cmdline_scan_flag(start, "quiet"), 0);
    EXPECT_EQ(boot::cmdline_scan_value(start, "console", buffer, 16), -1);
    // "acpi=abc" fills the last eight bytes of the window; a length of 6 would mean "def" was read
    // too.
    EXPECT_EQ(boot::cmdline_scan_value(start, "acpi", buffer, 16), 3);
    EXPECT_STREQ(buffer, "abc");
}

// ---- the active page's command line --------------------------------------

class boot_cmdline : public cmdline_lookup {
protected:
    static constexpr u64 PAGE = 0x7000;

    void use_page(u64 line_address)
    {
        sim::map_region(PAGE, 4096);
        auto* page = sim::host(PAGE, 4096);
        // Halves at their boot-protocol offsets, written as raw bytes.
        boot::u32 low = boot::u32(line_address), high = boot::u32(line_address >> 32);
        // Fixed offsets, not the struct's fields, let this also check the layout of
        // boot_parameter_page.
        std::memcpy(page + 0x228, &low, 4);
        std::memcpy(page + 0x0C8, &high, 4);
        boot::boot_page = reinterpret_cast<boot::boot_parameter_page*>(page);
    }
};

TEST_F(boot_cmdline, address_joins_both_halves)
{
    // Lies above 4 GiB, so that both halves matter: low 0x23456780, high 1.
    u64 line = place("ro console=ttyS0,9600 quiet", 0x1'2345'6780);
    use_page(line);
    EXPECT_EQ(boot::boot_cmdline_address(), 0x1'2345'6780u);
    char buffer[16];
    EXPECT_EQ(boot::boot_cmdline_get_value("console", buffer, 16), 10);
    EXPECT_STREQ(buffer, "ttyS0,9600");
    EXPECT_EQ(boot::boot_cmdline_has_flag("quiet"), 23);
    EXPECT_EQ(boot::boot_cmdline_has_flag("ro"), 1);
    EXPECT_EQ(boot::boot_cmdline_has_flag("nokaslr"), 0);
}

TEST_F(boot_cmdline, page_without_command_line)
{
    use_page(0);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(boot::boot_cmdline_address(), 0u);
    EXPECT_EQ(boot::boot_cmdline_get_value("console", buffer, 4), -1);
    EXPECT_EQ(std::string(buffer, 4), "####");
    // The result is -1 and not 0, which keeps a missing command line apart from a line without the
    // flag.
    EXPECT_EQ(boot::boot_cmdline_has_flag("nokaslr"), -1);
}

} // namespace
