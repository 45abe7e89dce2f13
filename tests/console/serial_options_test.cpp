// Choosing the serial console from the command line: both option grammars,
// their edge cases, and the mended values (speeds that would divide by zero,
// ports the UART cannot occupy, stale bytes behind a value).
#include "console_fixture.h"
#include "sim/uart16550.h"

#include <memory>

namespace console_testing {
namespace {

// Feeds command lines to early_console_from_cmdline and judges the outcome by the global
// serial_port_base, the registers left in the simulated UARTs and the recorded port accesses. A
// table covers the option grammars in one loop. Three further tests pin the exact register
// sequence of a speed read-back, the case without a command line, and console output on the chosen
// port. The command line and the UARTs have to be in place before the call, because the call reads
// the one and programs the other.
constexpr u32 NO_PORT = 0;
constexpr u16 PRESET_DIVISOR = 3; // 38400, what "earlier firmware" left in every latch

struct option_case {
    const char* name;
    const char* cmdline;
    u32 port;        // expected serial_port_base; NO_PORT: nothing programmed
    // The divisor is 115200 / speed, so 57600 gives 2 and 4800 gives 24. Speeds may be hex or
    // octal: 0x4b00 is 19200 and gives 6, 022600 is 9600 and gives 12.
    u16 divisor;     // expected divisor of that UART
    // Loaded into all three UARTs before the call. Rows override it where the speed is read back:
    // 0x180 (300 baud) needs the latch's high byte, and 0 has no speed to derive, so 9600 is
    // expected.
    u16 preset = PRESET_DIVISOR;
};

// Range checks apply to the number before any narrowing: 4295082496 is 2^32 + 115200 and still
// ends at 9600, and 0x103f8 does not become 0x3F8. In the row cut at 31 characters, "serial,0x"
// leaves room for 22 digits, all zero, so the port reads as 0 and the first port at 9600 stands.
// An earlyprintk value that yields no port hands over to "console"; one that yields a port wins
// wherever it stands on the line.
const option_case option_cases[] = {
    // "earlyprintk"
    {"serial_alone_is_first_port_at_9600", "earlyprintk=serial", 0x3F8, 12},
    {"serial_hex_port_and_speed", "earlyprintk=serial,0x2f8,115200", 0x2F8, 1},
    {"serial_hex_port_without_speed_is_9600", "earlyprintk=serial,0x2f8", 0x2F8, 12},
    {"ttyS1_with_speed", "earlyprintk=ttyS1,38400", 0x2F8, 3},
    {"serial_ttyS0", "earlyprintk=serial,ttyS0", 0x3F8, 12},
    {"serial_ttyS1", "earlyprintk=serial,ttyS1,57600", 0x2F8, 2},
    {"only_unit_1_selects_second_port", "earlyprintk=ttyS2,115200", 0x3F8, 1},
    {"ttyS_unit_9_is_first_port", "earlyprintk=ttyS9", 0x3F8, 12},
    {"ttyS1_alone", "earlyprintk=ttyS1", 0x2F8, 12},
    {"leading_comma_before_ttyS", "earlyprintk=,ttyS1,4800", 0x2F8, 24},
    {"serial_directly_followed_by_ttyS", "earlyprintk=serialttyS1", 0x2F8, 12},
    {"serial_speed_without_port", "earlyprintk=serial,115200", 0x3F8, 1},
    {"serial_speed_in_hex", "earlyprintk=serial,0x3f8,0x4b00", 0x3F8, 6},
    {"serial_speed_in_octal", "earlyprintk=ttyS0,022600", 0x3F8, 12},
    {"serial_zero_hex_port_keeps_first_port", "earlyprintk=serial,0x0,57600", 0x3F8, 12},
    {"serial_hex_prefix_without_digits", "earlyprintk=serial,0x,19200", 0x3F8, 12},
    {"last_occurrence_wins", "earlyprintk=ttyS0 earlyprintk=ttyS1", 0x2F8, 12},
    {"value_cut_at_31_characters",
     "earlyprintk=serial,0x00000000000000000000000002f8,38400", 0x3F8, 12},
    {"vga_names_no_port", "earlyprintk=vga", NO_PORT, 0},
    {"vga_falls_back_to_console", "earlyprintk=vga console=uart,io,0x2f8,57600", 0x2F8, 2},
    {"empty_earlyprintk_falls_back_to_console", "earlyprintk= console=uart,io,0x2f8,57600", 0x2F8, 2},
    {"earlyprintk_wins_over_console", "console=uart,io,0x3f8,115200 earlyprintk=ttyS1", 0x2F8, 12},
    {"option_must_match_whole_word", "xearlyprintk=serial earlyprintkx=serial", NO_PORT, 0},
    {"option_name_is_case_sensitive", "EARLYPRINTK=serial", NO_PORT, 0},

    // "console"
    {"uart8250_io_with_speed", "console=uart8250,io,0x3f8,115200", 0x3F8, 1},
    {"uart_io_keeps_the_uart_speed", "console=uart,io,0x2f8", 0x2F8, 3},
    {"uart_io_keeps_a_slow_speed", "console=uart,io,0x2f8", 0x2F8, 0x180, 0x180},
    {"decimal_port", "console=uart8250,io,1016,57600", 0x3F8, 2},
    {"uart_io_port_zero", "console=uart,io,0", NO_PORT, 0},
    {"uart_io_without_number", "console=uart,io,", NO_PORT, 0},
    {"tty_console_names_no_uart", "console=ttyS0,115200", NO_PORT, 0},
    {"mmio_is_not_io", "console=uart8250,mmio,0x3f8,115200", NO_PORT, 0},
    {"last_console_wins", "console=uart,io,0x3f8,9600 console=uart,io,0x2f8,4800", 0x2F8, 24},
    {"no_options_at_all", "root=/dev/sda1 ro quiet", NO_PORT, 0},
    {"empty_command_line", "", NO_PORT, 0},

    // Mended speeds: never a division by zero, never divisor 0; 9600.
    {"earlyprintk_speed_0", "earlyprintk=serial,0x3f8,0", 0x3F8, 12},
    {"earlyprintk_speed_not_a_number", "earlyprintk=ttyS1,fast", 0x2F8, 12},
    {"earlyprintk_speed_above_115200", "earlyprintk=ttyS1,230400", 0x2F8, 12},
    {"earlyprintk_speed_0_after_cut_to_32_bits", "earlyprintk=ttyS1,4294967296", 0x2F8, 12},
    {"earlyprintk_speed_115200_after_cut_to_32_bits", "earlyprintk=ttyS1,4295082496", 0x2F8, 12},
    {"earlyprintk_speed_negative_after_cut_to_32_bits", "earlyprintk=ttyS1,4294967295", 0x2F8, 12},
    {"console_speed_0", "console=uart,io,0x3f8,0", 0x3F8, 12},
    {"console_speed_not_a_number", "console=uart,io,0x3f8,abc", 0x3F8, 12},
    {"console_speed_negative", "console=uart,io,0x3f8,-1", 0x3F8, 12},
    {"console_speed_above_115200", "console=uart8250,io,0x3f8,921600", 0x3F8, 12},
    {"console_speed_0_after_cut_to_32_bits", "console=uart,io,0x3f8,0x100000000", 0x3F8, 12},
    {"console_uart_reads_back_divisor_0", "console=uart,io,0x2f8", 0x2F8, 12, 0},

    // Mended ports: the eight registers must fit below 0x10000.
    {"earlyprintk_highest_usable_port", "earlyprintk=serial,0xfff8,115200", 0xFFF8, 1},
    {"earlyprintk_port_above_0xfff8", "earlyprintk=serial,0xfff9,115200", NO_PORT, 0},
    {"earlyprintk_port_not_cut_to_16_bits", "earlyprintk=serial,0x103f8", NO_PORT, 0},
    {"earlyprintk_bad_port_falls_back_to_console", "earlyprintk=serial,0x10000 console=uart,io,0x2f8,4800",
     0x2F8, 24},
    {"console_highest_usable_port", "console=uart,io,0xfff8,115200", 0xFFF8, 1},
    {"console_port_above_0xfff8", "console=uart,io,0xfffc,115200", NO_PORT, 0},
    {"console_port_not_cut_to_32_bits", "console=uart,io,0x1000003f8,115200", NO_PORT, 0},

    // Mended stale bytes: the earlier, longer value's tail (",115200",
    // ",57600") sits right where the parser looks after "ttyS" and its unit.
    {"stale_tail_of_earlier_value_is_not_read", "earlyprintk=abcde,115200 earlyprintk=ttyS", 0x3F8, 12},
    {"stale_tail_behind_comma_ttyS", "earlyprintk=abcdef,57600 earlyprintk=,ttyS", 0x3F8, 12},
};

class serial_options : public console_machine {};

TEST_F(serial_options, ChooseThePortAndSpeed)
{
    for (const auto& c : option_cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.cmdline);
        // SetUp runs once for the whole loop, so each row needs its own fresh machine. Otherwise
        // the port and trace of the row before would show up in the checks below.
        start_machine();
        set_cmdline(c.cmdline);
        // 0xFFF8 is the highest base whose eight registers still fit, the last being 0xFFFF.
        sim::uart16550 com1(0x3F8), com2(0x2F8), top(0xFFF8);
        for (auto* u : {&com1, &com2, &top}) {
            // Presetting through the model leaves no entry in the port trace, which the NO_PORT
            // check below depends on.
            u->set_divisor(c.preset);
            u->set_line_control(0x03);
        }

        early_console_from_cmdline();

        EXPECT_EQ(serial_port_base, c.port);
        for (auto* u : {&com1, &com2, &top}) {
            // No UART has base 0, so a NO_PORT row sends all three to the other branch and
            // requires each preset to survive.
            if (u->base() == c.port) {
                EXPECT_EQ(u->divisor(), c.divisor) << "UART " << std::hex << u->base();
                // Bit 7 must be clear again: with the latch left open, console bytes would go into
                // the divisor instead of the transmitter.
                EXPECT_EQ(u->line_control(), 0x03);
                EXPECT_EQ(u->modem_control(), 0x03);
            } else {
                EXPECT_EQ(u->divisor(), c.preset) << "UART " << std::hex << u->base() << " touched";
            }
        }
        if (c.port == NO_PORT) {
            EXPECT_TRUE(sim::port_trace().empty()) << "a port was accessed";
        } else {
            // Catches stray accesses to ports with no UART behind them, which the divisor checks
            // cannot notice.
            for (auto& a : sim::port_trace())
                EXPECT_TRUE(a.port >= c.port && a.port < c.port + 8) << "access to port " << std::hex << a.port;
        }
    }
}

TEST_F(serial_options, ConsoleWithoutSpeedReadsTheDivisorBackFirst)
{
    set_cmdline("console=uart,io,0x2f8");
    sim::uart16550 com2(0x2F8);
    // 0x0180 is 384, and 115200 / 384 is 300 baud. Both latch bytes are nonzero, so losing either
    // one changes the result.
    com2.set_divisor(0x0180);
    com2.set_line_control(0x1B); // 8 bits, even parity, latch closed

    early_console_from_cmdline();

    // The first five accesses read the old divisor: 0x1B with bit 7 set is 0x9B, and 0x1B is then
    // restored. The other nine are the normal set-up at 300 baud. Port 0x2F9 is written twice
    // there with different meaning: interrupt enable while the latch is closed, the divisor's high
    // byte while it is open.
    std::vector<sim::port_access> expected = {
        in(0x2FB, 0x1B),  out(0x2FB, 0x9B), in(0x2F8, 0x80),  in(0x2F9, 0x01),
        out(0x2FB, 0x1B),                                        // latch closed again
        out(0x2FB, 0x03), out(0x2F9, 0x00), out(0x2FA, 0x00), out(0x2FC, 0x03),
        in(0x2FB, 0x03),  out(0x2FB, 0x83), out(0x2F8, 0x80),  out(0x2F9, 0x01),
        out(0x2FB, 0x03),
    };
    EXPECT_EQ(sim::port_trace(), expected);
    EXPECT_EQ(com2.speed(), 300u);
}

TEST_F(serial_options, NoCommandLineLeavesTheSerialConsoleOff)
{
    sim::uart16550 com1(0x3F8);
    // Address 0 means there is no command line at all, a different case from the table's row with
    // an empty text.
    page->header.cmdline_address_low = 0;
    early_console_from_cmdline();
    EXPECT_EQ(serial_port_base, 0u);
    EXPECT_TRUE(sim::port_trace().empty());
}

TEST_F(serial_options, ChosenPortCarriesTheConsoleOutput)
{
    set_cmdline("quiet earlyprintk=serial,ttyS1,115200 ro");
    // The first port is attached as well, so that output going to the wrong UART would be seen.
    sim::uart16550 com1(0x3F8), com2(0x2F8);
    early_console_from_cmdline();
    console_write("Decompressing\n");
    EXPECT_EQ(com2.transmitted(), "Decompressing\r\n");
    EXPECT_EQ(com1.transmitted(), "");
}

} // namespace
} // namespace console_testing
