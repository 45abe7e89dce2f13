// Command-line lookups in real mode, the string and number routines, and
// the serial console chosen from the command line (the grammar the
// decompressor shares).
#include "setup_fixture.h"

#include "setup/rm_string.h"
#include "sim/uart16550.h"

#include <memory>

namespace setup_testing {
namespace {

using boot::rm_cmdline_scan_flag;
using boot::rm_cmdline_scan_value;

class cmdline : public setup_test {
protected:
    // Writes the text and its terminating zero straight into simulated memory and returns the
    // address, so a call can stand as the first argument of a scan. It leaves the header's command
    // line address alone; tests that go through the header set that separately.
    u32 put(const std::string& text, u32 address = CMDLINE_ADDRESS)
    {
        std::memcpy(pc->memory.raw() + address, text.data(), text.size());
        // The table tests reuse one address without clearing it. Without this zero, a short line
        // would run on into the tail of a longer one from an earlier row.
        pc->memory.raw()[address + text.size()] = 0;
        return address;
    }
};

struct value_case {
    const char* name;
    const char* line;
    const char* option;
    // Buffer size including the terminating zero: with 8, "skipmbrx" is stored as the seven
    // characters "skipmbr".
    int size;
    // Expected return value: the full length of the value even when the buffer cuts it (8 for
    // "skipmbrx"), 0 for "edd=", and -1 when no such option with a value exists.
    int length;
    const char* value;
};

// Bytes below the blank separate words, so the tab and \x01 leave just "on" in that row. Bytes
// from 0x80 up belong to the value; compared as signed characters they would fall below the blank
// and end it early.
const value_case value_cases[] = {
    {"earlyprintk_value", "console=ttyS0 earlyprintk=serial,ttyS1", "earlyprintk", 32, 12, "serial,ttyS1"},
    {"console_value", "console=ttyS0 earlyprintk=serial,ttyS1", "console", 32, 5, "ttyS0"},
    {"cut_to_the_buffer", "edd=skipmbrx", "edd", 8, 8, "skipmbr"},
    {"last_occurrence_wins", "edd=on quiet edd=off", "edd", 8, 3, "off"},
    {"absent", "quiet debug", "edd", 8, -1, ""},
    {"bare_flag_is_no_value", "edd", "edd", 8, -1, ""},
    {"empty_value", "edd= x", "edd", 8, 0, ""},
    {"prefix_word_does_not_match", "xedd=on", "edd", 8, -1, ""},
    {"longer_name_does_not_match", "edds=on", "edd", 8, -1, ""},
    {"tab_separates", "a=1\tedd=on\x01z", "edd", 8, 2, "on"},
    {"high_bytes_are_characters", "edd=\xE9t\xFF", "edd", 8, 3, "\xE9t\xFF"},
    {"equals_inside_value", "console=a=b", "console", 16, 3, "a=b"},
};

TEST_F(cmdline, value_lookup_table)
{
    for (auto& c : value_cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        // Filled with non-zero bytes, so a terminator found by the string comparison must have
        // been written by the scan.
        std::memset(buffer, 0x55, sizeof buffer);
        int n = rm_cmdline_scan_value(put(c.line), c.option, buffer, c.size);
        EXPECT_EQ(n, c.length);
        if (n >= 0) {
            EXPECT_STREQ(buffer, c.value);
        }
    }
}

struct flag_case {
    const char* name;
    const char* line;
    const char* option;
    // Position of the word counted in bytes from 1, or 0 if it is absent. In "quiet debug" the
    // first word takes 1 to 5 and the blank 6, so "debug" is at 7.
    int result;
};

const flag_case flag_cases[] = {
    {"second_word_at_position_7", "quiet debug", "debug", 7},
    {"first_word", "debug quiet", "debug", 1},
    {"shorter_name_absent", "quiet debug", "deb", 0},
    {"value_form_is_not_the_flag", "debug=1", "debug", 0},
    {"word_starting_with_the_name", "quietly", "quiet", 0},
    {"leading_blanks_count_positions", "   quiet", "quiet", 4},
    {"control_character_separates", "a\x1fquiet", "quiet", 3},
    {"first_of_two", "x quiet quiet", "quiet", 3},
    {"empty_line", "", "quiet", 0},
    // A word that is only the start of the name ends at its blank; the
    // next word is still looked at.
    {"after_a_shorter_word", "deb debug", "debug", 5},
    {"after_a_shorter_word_and_a_tab", "qui\tquiet", "quiet", 5},
};

TEST_F(cmdline, flag_lookup_table)
{
    for (auto& c : flag_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rm_cmdline_scan_flag(put(c.line), c.option), c.result);
    }
}

// With no command line both scans return -1, which for the flag scan is different from 0, a line
// that was read and lacks the word.
TEST_F(cmdline, address_zero)
{
    char buffer[8];
    EXPECT_EQ(rm_cmdline_scan_value(0, "edd", buffer, 8), -1);
    EXPECT_EQ(rm_cmdline_scan_flag(0, "quiet"), -1);
}

TEST_F(cmdline, scan_stops_at_the_end_of_the_segment)
{
    // Linear 0x9FFF5: segment 0x9FFF, offset 5; 0x10000 - 5 bytes may be
    // read. Fill them without a terminator and put a match just behind.
    u32 address = 0x9FFF5;
    // The limit is 0xAFFF0, so 0xFFFB bytes are readable from the start address.
    u32 limit = 0x9FFF0 + 0x10000;
    std::memset(pc->memory.raw() + address, 'a', limit - address);
    // The 14 bytes are 13 characters and the terminator. The leading blank makes "edd=on" a proper
    // word, so a scan that went too far would find it.
    std::memcpy(pc->memory.raw() + limit, " edd=on quiet", 14);
    char buffer[8];
    EXPECT_EQ(rm_cmdline_scan_value(address, "edd", buffer, 8), -1);
    EXPECT_EQ(rm_cmdline_scan_flag(address, "quiet"), 0);
    // A value running into the limit ends there.
    std::memcpy(pc->memory.raw() + limit - 6, " edd=o", 6);
    // The six bytes before the limit now read " edd=o". Reading on would reach "edd=on" behind the
    // limit and, as the last occurrence wins, return 2 instead of 1.
    EXPECT_EQ(rm_cmdline_scan_value(address, "edd", buffer, 8), 1);
    EXPECT_STREQ(buffer, "o");
}

// A line that can't be read gives no value, yet a flag asked for counts as set. The false result
// at the end needs a readable line that lacks the word.
TEST_F(cmdline, callers_convention_above_1_mib)
{
    boot::rm_page.header.cmdline_address_low = 0x100000;
    char buffer[8];
    EXPECT_EQ(boot::rm_cmdline_value("edd", buffer, 8), -1);
    EXPECT_TRUE(boot::rm_cmdline_flag("quiet"));
    boot::rm_page.header.cmdline_address_low = 0;
    EXPECT_TRUE(boot::rm_cmdline_flag("quiet")); // address 0 counts as present too
    set_cmdline("debug");
    EXPECT_FALSE(boot::rm_cmdline_flag("quiet"));
}

// rm_string_compare returns the difference of the first unequal bytes (0xFF - 0x01 = 0xFE), while
// rm_string_compare_n gives only -1, 0 or 1. The counted versions also stop at a terminator, so
// "a" against "ab" with count 5 is settled at the second byte.
TEST(string_routines, compare_length_and_parse)
{
    EXPECT_EQ(boot::rm_string_compare("abc", "abc"), 0);
    EXPECT_EQ(boot::rm_string_compare("abd", "abc"), 1);
    EXPECT_EQ(boot::rm_string_compare("a\xFF", "a\x01"), 0xFE); // unsigned difference
    EXPECT_EQ(boot::rm_string_compare_n("uart8250,io,0x3f8", "uart8250,io,", 12), 0);
    EXPECT_EQ(boot::rm_string_compare_n("ab\xFF", "ab\x01", 3), 1);
    EXPECT_EQ(boot::rm_string_compare_n("ab", "ac", 1), 0);
    EXPECT_EQ(boot::rm_string_compare_n("a", "ab", 5), -1);
    EXPECT_EQ(boot::rm_string_length_n("abcdef", 4), 4u);
    EXPECT_EQ(boot::rm_string_length_n("ab", 4), 2u);

    struct parse_case {
        const char* text;
        unsigned base;
        boot::u64 value;
        // Characters consumed, checked through the end pointer. Base 0 picks the base from the
        // prefix: "017" is octal, 8 + 7 = 15. "0x" without a digit behind it is just the number 0
        // with one character taken, and "089" stops at the 8, which is no octal digit.
        int taken;
    } const parses[] = {
        {"0x3f8", 0, 0x3F8, 5},      {"0x", 0, 0, 1},       {"017", 0, 15, 3},
        {"115200", 0, 115200, 6},    {"0x3f8", 16, 0x3F8, 5}, {"0X1A", 16, 0x1A, 4},
        {"12z", 10, 12, 2},          {"ff", 16, 0xFF, 2},   {"089", 0, 0, 1},
        {"18446744073709551615", 10, ~boot::u64(0), 20},
    };
    for (auto& p : parses) {
        const char* end = nullptr;
        EXPECT_EQ(boot::rm_parse_uint64(p.text, &end, p.base), p.value) << p.text;
        EXPECT_EQ(end - p.text, p.taken) << p.text;
    }
    EXPECT_TRUE(boot::rm_is_hex_digit('F'));
    EXPECT_FALSE(boot::rm_is_hex_digit('g'));
}

TEST(string_routines, copies_of_every_length)
{
    // Lengths 0 to 11 cover an empty copy and every remainder of a division by four. The source
    // bytes 1 to 16 never equal the 0xEE fill, so both a missing byte and one written past n show
    // up.
    for (boot::u16 n = 0; n < 12; ++n) {
        unsigned char src[16], dst[16];
        for (int i = 0; i < 16; ++i) {
            src[i] = boot::u8(i + 1);
            dst[i] = 0xEE;
        }
        boot::rm_mem_copy(dst, src, n);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(dst[i], i < n ? src[i] : 0xEE) << n;
    }
}

class serial_options : public setup_test {};

struct serial_case {
    const char* name;
    const char* line;
    u32 port;    // 0: no serial console
    // Expected divisor latch, 115200 / speed: 9600 gives 12 and 57600 gives 2.
    u16 divisor;
};

// A speed of 230400 would give 115200 / 230400 = 0 in whole numbers, so it falls back to 9600 as
// speed 0 does. Eight registers from 0xfffc would end at 0x10003, past the last port 0xFFFF.
const serial_case serial_cases[] = {
    {"serial_ttyS1_115200", "earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
    {"ttyS0_defaults_to_9600", "earlyprintk=ttyS0", 0x3F8, 12},
    {"hex_port_and_speed", "earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
    {"vga_is_no_serial", "earlyprintk=vga", 0, 0},
    {"console_uart8250", "console=uart8250,io,0x3f8,115200", 0x3F8, 1},
    {"console_without_speed_reads_the_latch", "console=uart,io,0x2f8", 0x2F8, 12},
    {"earlyprintk_wins", "console=uart,io,0x3f8,115200 earlyprintk=ttyS1", 0x2F8, 12},
    {"speed_zero_gets_the_default", "earlyprintk=serial,0x3f8,0", 0x3F8, 12},
    {"speed_too_high_gets_the_default", "console=uart,io,0x3f8,230400", 0x3F8, 12},
    {"port_beyond_the_bus_is_refused", "console=uart,io,0xfffc,9600", 0, 0},
};

TEST_F(serial_options, table)
{
    for (auto& c : serial_cases) {
        SCOPED_TRACE(c.name);
        // All rows share one test object, so the fixture is set up again by hand for each.
        SetUp();
        auto first = std::make_unique<sim::uart16550>(0x3F8);
        auto second = std::make_unique<sim::uart16550>(0x2F8);
        auto third = std::make_unique<sim::uart16550>(0x2E8);
        // Every latch starts at 9600 baud, which is the speed the row without one must read back.
        for (auto* u : {first.get(), second.get(), third.get()})
            u->set_divisor(12);
        set_cmdline(c.line);
        boot::rm_console_from_cmdline();
        EXPECT_EQ(boot::rm_console_port, c.port);
        // Only the device at the expected port is compared. Rows with port 0 match none, so their
        // divisor plays no part.
        for (auto* u : {first.get(), second.get(), third.get()})
            if (u->base() == c.port) {
                EXPECT_EQ(u->divisor(), c.divisor);
            }
    }
}

TEST_F(serial_options, console_port_zero_touches_no_port)
{
    set_cmdline("console=uart,io,0");
    // Cleared after the command line is set, so the trace holds only what the console setup does.
    sim::clear_port_trace();
    boot::rm_console_from_cmdline();
    EXPECT_TRUE(sim::port_trace().empty());
    EXPECT_EQ(boot::rm_console_port, 0u);
}

TEST_F(serial_options, latch_holding_zero_does_not_divide_by_zero)
{
    sim::uart16550 uart(0x2F8);
    // Without a speed option the speed is worked out as 115200 / latch, which a zero latch would
    // turn into a division by zero.
    uart.set_divisor(0);
    set_cmdline("console=uart,io,0x2f8");
    boot::rm_console_from_cmdline();
    EXPECT_EQ(boot::rm_console_port, 0x2F8u);
    EXPECT_EQ(uart.divisor(), 12); // the default speed
}

TEST_F(serial_options, unreadable_command_line_sets_up_nothing)
{
    sim::uart16550 uart(0x3F8);
    // 1 MiB is beyond what real mode lookups accept. The device is there, but no port access at
    // all may be recorded.
    boot::rm_page.header.cmdline_address_low = 0x100000;
    sim::clear_port_trace();
    boot::rm_console_from_cmdline();
    EXPECT_TRUE(sim::port_trace().empty());
}

TEST_F(serial_options, register_sequence_is_the_decompressors)
{
    sim::uart16550 uart(0x3F8);
    sim::clear_port_trace();
    boot::rm_serial_port_setup(0x3F8, 115200);
    // Each entry is write or read, size, port and value. Line control is set to 8N1, interrupts
    // and FIFO are turned off and DTR and RTS raised. Then 0x83 sets the divisor access bit, which
    // turns 0x3F8 and 0x3F9 into the divisor's low and high byte; the last write clears it so they
    // become data and interrupt enable again.
    std::vector<sim::port_access> expected = {
        {true, 1, 0x3FB, 0x03}, {true, 1, 0x3F9, 0x00}, {true, 1, 0x3FA, 0x00}, {true, 1, 0x3FC, 0x03},
        {false, 1, 0x3FB, 0x03}, {true, 1, 0x3FB, 0x83}, {true, 1, 0x3F8, 0x01}, {true, 1, 0x3F9, 0x00},
        {true, 1, 0x3FB, 0x03},
    };
    EXPECT_EQ(sim::port_trace(), expected);
}

} // namespace
} // namespace setup_testing
