// The setup program's formatter and console: conversions, flags, widths,
// the streaming print (no buffer), and characters on screen and serial.
#include "setup_fixture.h"

#include "sim/uart16550.h"

namespace setup_testing {
namespace {

using boot::rm_format;

// The runner is a plain function pointer, which a lambda without captures converts to, so one
// table can hold calls with different argument types.
struct format_case {
    const char* name;
    std::string (*run)();
    const char* expected;
};

template <class... A> std::string fmt(const char* f, A... a)
{
    char buffer[256];
    int n = rm_format(buffer, f, a...);
    // Checked again for each case: the count returned leaves out the terminating zero.
    EXPECT_EQ(size_t(n), std::strlen(buffer));
    return buffer;
}

// Precision sets the digits and width then pads: %6.3d of 5 becomes 005 with three spaces in
// front. The h qualifier cuts the argument to 16 bits, so 0x1FFFF is -1 signed and 65535 unsigned.
// A pointer gets eight digits unless a width is given. Unlike standard C, a negative star
// precision counts as 0 and not as absent. An unknown conversion is copied out as it stands.
const format_case cases[] = {
    {"two_decimals", [] { return fmt("%d:%d ", 1, 29); }, "1:29 "},
    {"level_name", [] { return fmt("i%d86", 6); }, "i686"},
    {"upper_hex_zero_width_3_wide_value", [] { return fmt("%03X", 0x100); }, "100"},
    {"upper_hex_zero_filled", [] { return fmt("%03X", 0xF); }, "00F"},
    {"decimal_width_4", [] { return fmt("%4d", 80); }, "  80"},
    {"left_string_7", [] { return fmt("%-7s", "25"); }, "25     "},
    {"left_string_6", [] { return fmt("%-6s", "VESA"); }, "VESA  "},
    {"right_string", [] { return fmt("%6s|", "ab"); }, "    ab|"},
    {"string_precision", [] { return fmt("%.3s", "abcdef"); }, "abc"},
    {"hex_zero", [] { return fmt("%x", 0); }, "0"},
    {"alternate_hex", [] { return fmt("%#x", 255); }, "0xff"},
    {"alternate_upper_hex", [] { return fmt("%#X", 255); }, "0XFF"},
    {"alternate_octal", [] { return fmt("%#o", 8); }, "010"},
    {"plus", [] { return fmt("%+d", 5); }, "+5"},
    {"space_flag", [] { return fmt("% d", 5); }, " 5"},
    {"negative", [] { return fmt("%d", -5); }, "-5"},
    {"negative_zero_padded", [] { return fmt("%05d", -42); }, "-0042"},
    {"most_negative", [] { return fmt("%d", int(0x80000000u)); }, "-2147483648"},
    {"unsigned_max", [] { return fmt("%u", 0xFFFFFFFFu); }, "4294967295"},
    {"octal_max", [] { return fmt("%o", 0xFFFFFFFFu); }, "37777777777"},
    {"pointer", [] { return fmt("%p", reinterpret_cast<void*>(0x1234)); }, "00001234"},
    {"pointer_with_width", [] { return fmt("%4p", reinterpret_cast<void*>(0x1234)); }, "1234"},
    {"unknown_conversion", [] { return fmt("%q"); }, "%q"},
    {"lone_percent_at_end", [] { return fmt("ab%"); }, "ab%"},
    {"percent_percent", [] { return fmt("100%%"); }, "100%"},
    {"char_padded", [] { return fmt("%3c|%-3c|", 'a', 'b'); }, "  a|b  |"},
    {"star_width", [] { return fmt("%*d", 5, 7); }, "    7"},
    {"negative_star_width_left", [] { return fmt("%*d|", -3, 7); }, "7  |"},
    {"star_precision", [] { return fmt("%.*d", 4, 7); }, "0007"},
    {"dot_alone_is_precision_0", [] { return fmt("%.s|", "abc"); }, "|"},
    {"negative_star_precision_is_0", [] { return fmt("%.*s|", -2, "abc"); }, "|"},
    {"precision_beats_width", [] { return fmt("%6.3d", 5); }, "   005"},
    {"left_overrides_zero", [] { return fmt("%-05d|", 5); }, "5    |"},
    {"short_signed", [] { return fmt("%hd", 0x1FFFF); }, "-1"},
    {"short_unsigned", [] { return fmt("%hu", 0x1FFFF); }, "65535"},
    {"long_qualifier", [] { return fmt("%lx", 0xABCDu); }, "abcd"},
    {"menu_line", [] { return fmt("%c %03X %4dx%-7s %-6s", '0', 0xF00, 80, "25", "VGA"); }, "0 F00   80x25      VGA   "},
};

class format : public ::testing::TestWithParam<format_case> {};

TEST_P(format, yields)
{
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(cases, format, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(format_count, percent_n_stores_the_count_so_far)
{
    char buffer[32];
    // Starts at -1 so that a %n that stores nothing shows. The expected 3 counts abc alone, as the
    // two digits of 42 come later.
    boot::s32 count = -1;
    rm_format(buffer, "abc%n%d", &count, 42);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(buffer, "abc42");
}

TEST(format_number, converter_returns_the_end_of_its_output)
{
    char buffer[32] = {};
    // Base 16, width 8 and precision -1 for none. The result is built from the two pointers, so
    // the comparison does not lean on a terminator.
    char* end = boot::rm_format_number(buffer, 0xBEEF, 16, 8, -1, boot::RM_FORMAT_ZERO_PAD | boot::RM_FORMAT_SMALL);
    EXPECT_EQ(std::string(buffer, end), "0000beef");
}

class console : public setup_test {};

TEST_F(console, print_streams_to_the_screen_without_a_buffer_limit)
{
    // A line longer than the 1024 bytes a buffered print would have held.
    std::string long_text(3000, 'x');
    int n = boot::rm_print("%s!\n", long_text.c_str());
    // 3000 characters, the exclamation mark and the line feed. The count takes the line feed as
    // one, although the screen receives CR and LF and so 3003 characters.
    EXPECT_EQ(n, 3002);
    EXPECT_EQ(screen(), long_text + "!\r\n");
}

TEST_F(console, line_feed_reaches_screen_and_serial_as_cr_lf)
{
    sim::uart16550 uart(0x3F8);
    boot::rm_serial_port_setup(0x3F8, 115200);
    boot::rm_put_string("a\nb");
    EXPECT_EQ(screen(), "a\r\nb");
    EXPECT_EQ(uart.transmitted(), "a\r\nb");
    // The divisor is the UART's top rate over the wanted one: 115200 / 115200 = 1.
    EXPECT_EQ(uart.divisor(), 1);
    // Teletype: AH 0Eh, page 0 attribute 7, count 1.
    ASSERT_FALSE(pc->pc.calls.empty());
    EXPECT_EQ(pc->pc.calls[0].vector, 0x10);
    // AL holds 0x61, the letter a. Only the low 16 bits are compared, as the BIOS function takes
    // its arguments there.
    EXPECT_EQ(pc->pc.calls[0].eax & 0xFFFF, 0x0E61u);
    EXPECT_EQ(pc->pc.calls[0].ebx & 0xFFFF, 0x0007u);
    EXPECT_EQ(pc->pc.calls[0].ecx & 0xFFFF, 0x0001u);
}

TEST_F(console, jammed_transmitter_costs_bounded_reads_and_the_byte_goes_out)
{
    sim::uart16550 uart(0x2F8);
    boot::rm_serial_port_setup(0x2F8, 9600);
    // Jammed after the port setup, so the counted reads belong to the one character. The wait
    // gives up after 65535 status reads and sends anyway, which keeps a dead port from hanging the
    // boot.
    uart.set_transmit_delay(sim::uart16550::NEVER);
    boot::rm_put_char('z');
    EXPECT_EQ(uart.transmitted(), "z");
    EXPECT_EQ(uart.line_status_reads(), 65535u);
}

TEST_F(console, io_delay_is_a_zero_byte_to_port_0x80)
{
    sim::clear_port_trace();
    boot::rm_port_delay();
    ASSERT_EQ(sim::port_trace().size(), 1u);
    EXPECT_EQ(sim::port_trace()[0], (sim::port_access{true, 1, 0x80, 0}));
}

TEST_F(console, register_frame_starts_with_carry_and_the_current_segments)
{
    pc->ds = 0x2345;
    pc->fs = 0x11;
    pc->gs = 0x22;
    boot::rm_register_frame f;
    // The garbage exposes a field that the initialiser forgets, and the different FS and GS values
    // expose a swap. Carry starts set so that a BIOS that ignores a call and returns the flags
    // unchanged looks like a failure.
    std::memset(&f, 0xAB, sizeof f);
    boot::rm_register_frame_init(&f);
    EXPECT_EQ(f.eflags, 1u);
    EXPECT_EQ(f.ds, 0x2345);
    EXPECT_EQ(f.es, 0x2345);
    EXPECT_EQ(f.fs, 0x11);
    EXPECT_EQ(f.gs, 0x22);
    EXPECT_EQ(f.eax | f.ebx | f.ecx | f.edx | f.esi | f.edi | f.ebp | f.esp, 0u);
}

} // namespace
} // namespace setup_testing
