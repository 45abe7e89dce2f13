// The reporting routines: the frame of a warning, the fatal path's text and
// halt, and hexadecimal output.
#include "console_fixture.h"
#include "sim/uart16550.h"
#include "sim/vga.h"

#include <memory>

namespace console_testing {
namespace {

// Checks what the reporting routines send to a 16550 model on port 0x3F8 and, where a test
// switches it on, to an 80 x 25 screen model. SetUp programs the serial port before each test, so
// console output collects in the UART's transmitted text; the screen stays off until use_screen
// fills the geometry globals. Tests that need a silent console clear those globals again and look
// at the port trace instead.
class report : public console_machine {
protected:
    void SetUp() override
    {
        // The base SetUp resets the simulator and zeroes the console globals, so it has to come
        // first; run later, it would wipe the serial_port_base that the setup below relies on.
        console_machine::SetUp();
        uart = std::make_unique<sim::uart16550>(0x3F8);
        serial_port_setup(0x3F8, 115200);
    }
    void use_screen()
    {
        vga = std::make_unique<sim::vga_text>();
        screen_rows = 25;
        screen_columns = 80;
        video_memory = sim::vga_text::COLOUR_MEMORY;
        video_port = sim::vga_text::COLOUR_CRTC;
    }
    std::unique_ptr<sim::uart16550> uart;
    std::unique_ptr<sim::vga_text> vga;
};

TEST_F(report, WarningIsFramedByBlankLinesAndReturns)
{
    boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
    EXPECT_EQ(uart->transmitted(), "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
    EXPECT_EQ(sim::cpu().halts, 0);
}

TEST_F(report, FatalPrintsTheFramedMessageAndHalts)
{
    use_screen();
    page->display.cursor_column = 7;
    page->display.cursor_row = 3;
    bool halted = sim::run_until_halt([] { boot_fatal("Destination address too large"); });

    EXPECT_TRUE(halted);
    EXPECT_EQ(sim::cpu().halts, 1);
    EXPECT_EQ(uart->transmitted(), "\r\n\r\nDestination address too large\r\n\r\n -- System halted");
    // On the screen: two line feeds from (7, 3), the message on row 5, two
    // more, then the closing text on row 7.
    EXPECT_EQ(vga->row_text(5, 80).substr(0, 29), "Destination address too large");
    EXPECT_EQ(vga->row_text(7, 80).substr(0, 17), " -- System halted");
    // The closing text is 17 characters long with no line feed after it, so the cursor stays on
    // row 7 at column 17.
    EXPECT_EQ(page->display.cursor_column, 17);
    EXPECT_EQ(page->display.cursor_row, 7);
}

TEST_F(report, FatalWithNoConsoleStillHalts)
{
    clear_console_globals();
    // SetUp has already programmed the UART; dropping those accesses leaves only what boot_fatal
    // does.
    sim::clear_port_trace();
    EXPECT_TRUE(sim::run_until_halt([] { boot_fatal("detected buffer overflow"); }));
    EXPECT_TRUE(sim::port_trace().empty());
}

struct hex_case {
    const char* name;
    u64 value;
    const char* text;
};

const hex_case hex_cases[] = {
    {"zero_has_sixteen_digits", 0, "0000000000000000"},
    {"every_digit_in_place", 0x0123456789abcdefull, "0123456789abcdef"},
    {"lower_case_letters", 0xFEDCBA9876543210ull, "fedcba9876543210"},
    {"all_ones", ~0ull, "ffffffffffffffff"},
    {"low_nibble_only", 0xA, "000000000000000a"},
    {"top_nibble_only", 0x8000000000000000ull, "8000000000000000"},
};

TEST_F(report, HexIsSixteenLowerCaseDigits)
{
    for (const auto& c : hex_cases) {
        SCOPED_TRACE(c.name);
        // This zeroes serial_port_base as well, so each case attaches and programs its own UART,
        // whose text then holds only that case's digits.
        start_machine();
        sim::uart16550 com(0x3F8);
        serial_port_setup(0x3F8, 115200);
        console_write_hex(c.value);
        EXPECT_EQ(com.transmitted(), c.text);
    }
}

TEST_F(report, NothingIsPrintedBeforeTheConsoleIsSetUp)
{
    // All console state zero, as before decompressor main fills it: not
    // even the port table is called.
    clear_console_globals();
    sim::clear_port_trace();
    console_write("early\n");
    console_write_hex(0x1234);
    boot_warn("too early");
    EXPECT_TRUE(sim::port_trace().empty());
}

} // namespace
} // namespace console_testing
