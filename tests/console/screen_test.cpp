// The text screen against a VGA model: characters, line feeds, wrap and
// scroll, the cursor in the page and in the CRT controller, and the mended
// geometry checks (cursor clamped, oversized screens switched off).
#include "console_fixture.h"
#include "sim/vga.h"

#include <memory>

namespace console_testing {
namespace {

// Drives console_write and screen_scroll_up against a VGA model and compares the characters, the
// attributes, the cursor in the boot page and the cursor in the CRT controller. A test sets up the
// screen first, then numbers the rows if it must see them move, then places the cursor from which
// console_write starts. Except in the last test no serial port is set, so the port trace holds CRT
// controller accesses alone.
constexpr u8 ATTRIBUTE = 0x1E; // the console writes characters only

class screen : public console_machine {
protected:
    // Call this after start_machine, which zeroes the globals set here. The trace is cleared last,
    // so that it starts with the output under test.
    void use_screen(u32 rows, u32 columns, u64 memory = sim::vga_text::COLOUR_MEMORY,
                    u16 crtc = sim::vga_text::COLOUR_CRTC)
    {
        vga = std::make_unique<sim::vga_text>(memory, crtc);
        vga->fill('.', ATTRIBUTE);
        screen_rows = rows;
        screen_columns = columns;
        video_memory = memory;
        video_port = crtc;
        sim::clear_port_trace();
    }
    // Row r starts out as the digit r repeated, so moved rows are visible.
    void number_rows()
    {
        // A cell is two bytes, character then attribute; only the even bytes are written, which
        // leaves ATTRIBUTE in place. The loops follow the geometry globals, so the screen must fit
        // the window.
        for (u32 r = 0; r < screen_rows; ++r)
            for (u32 c = 0; c < screen_columns; ++c)
                vga->window()[2 * (r * screen_columns + c)] = u8('0' + r % 10);
    }
    void set_cursor(u8 column, u8 row)
    {
        page->display.cursor_column = column;
        page->display.cursor_row = row;
    }
    std::unique_ptr<sim::vga_text> vga;
};

// A row wraps as soon as its last cell is filled, not when the next character arrives: "wxyz" from
// (0, 2) fills the last row, scrolls at once and leaves the cursor at (0, 2) on a blank row.
struct screen_case {
    const char* name;
    u8 column, row;     // cursor before
    const char* text;
    std::vector<std::string> rows; // screen after (4 columns, 3 rows)
    u8 end_column, end_row;
};

const screen_case screen_cases[] = {
    {"text_advances_the_cursor", 0, 0, "ab", {"ab00", "1111", "2222"}, 2, 0},
    {"text_starts_at_the_page_cursor", 1, 1, "xy", {"0000", "1xy1", "2222"}, 3, 1},
    {"line_feed_starts_the_next_row", 2, 0, "a\nbc", {"00a0", "bc11", "2222"}, 2, 1},
    {"full_row_wraps_to_the_next", 0, 0, "abcde", {"abcd", "e111", "2222"}, 1, 1},
    {"full_last_row_wraps_and_scrolls_once", 0, 2, "wxyz", {"1111", "wxyz", "    "}, 0, 2},
    {"line_feed_on_last_row_scrolls", 3, 2, "\n", {"1111", "2222", "    "}, 0, 2},
    {"text_after_scroll_lands_on_blank_row", 1, 2, "ab\ncd", {"1111", "2ab2", "cd  "}, 2, 2},
    {"two_line_feeds_scroll_twice", 0, 2, "\n\n", {"2222", "    ", "    "}, 0, 2},
    {"screenful_scrolls_everything_off", 0, 0, "abcdefghijkl", {"efgh", "ijkl", "    "}, 0, 2},
    {"empty_text_keeps_everything", 1, 2, "", {"0000", "1111", "2222"}, 1, 2},
    // Mended: a loader cursor outside the geometry is pulled onto the screen.
    {"cursor_column_past_the_edge_is_clamped", 9, 0, "q", {"000q", "1111", "2222"}, 0, 1},
    {"cursor_row_past_the_bottom_is_clamped", 1, 200, "q", {"0000", "1111", "2q22"}, 2, 2},
    {"cursor_far_outside_is_clamped_to_last_cell", 255, 255, "q", {"1111", "222q", "    "}, 0, 2},
};

TEST_F(screen, WritesWrapsAndScrolls)
{
    for (const auto& c : screen_cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        use_screen(3, 4);
        number_rows();
        set_cursor(c.column, c.row);

        console_write(c.text);

        for (u32 r = 0; r < 3; ++r)
            EXPECT_EQ(vga->row_text(r, 4), c.rows[r]) << "row " << r;
        EXPECT_EQ(page->display.cursor_column, c.end_column);
        EXPECT_EQ(page->display.cursor_row, c.end_row);
        // The controller holds a cell index, not a byte offset: (2, 1) on four columns is 6. The
        // empty text must report its position too, 2 * 4 + 1 = 9.
        EXPECT_EQ(vga->cursor_location(), c.end_row * 4 + c.end_column);
        // Attributes, and everything behind the 3 x 4 screen, untouched.
        for (u32 i = 0; i < 12; ++i)
            EXPECT_EQ(vga->window()[2 * i + 1], ATTRIBUTE) << "attribute of cell " << i;
        // 12 cells of two bytes end at offset 24, the first byte a scroll running too far would
        // change.
        EXPECT_EQ(vga->window()[24], '.');
    }
}

TEST_F(screen, ExactlyOneRowOnTheLastRowOfAnEightyColumnScreen)
{
    use_screen(25, 80);
    number_rows();
    set_cursor(0, 24);
    std::string line(80, 'L');
    // The 80th character wraps and scrolls once, so the finished line moves up to row 23. A second
    // scroll would put it on row 22.
    console_write(line.c_str());

    EXPECT_EQ(vga->row_text(0, 80), std::string(80, '1'));
    EXPECT_EQ(vga->row_text(22, 80), std::string(80, '3')); // old row 23
    EXPECT_EQ(vga->row_text(23, 80), line);
    EXPECT_EQ(vga->row_text(24, 80), std::string(80, ' '));
    EXPECT_EQ(page->display.cursor_column, 0);
    EXPECT_EQ(page->display.cursor_row, 24);
    EXPECT_EQ(vga->cursor_location(), 24 * 80);
}

TEST_F(screen, CursorRegistersAreWrittenHighThenLow)
{
    use_screen(25, 80);
    set_cursor(5, 20); // 20 * 80 + 6 = 1606 = 0x646 after one character
    console_write("!");
    std::vector<sim::port_access> expected = {
        out(0x3D4, 0x0E), out(0x3D5, 0x06), out(0x3D4, 0x0F), out(0x3D5, 0x46),
    };
    EXPECT_EQ(sim::port_trace(), expected);
}

TEST_F(screen, MonochromeAdapterUsesItsOwnMemoryAndController)
{
    use_screen(25, 80, sim::vga_text::MONO_MEMORY, sim::vga_text::MONO_CRTC);
    set_cursor(0, 1);
    console_write("mono");
    EXPECT_EQ(vga->row_text(1, 80).substr(0, 5), "mono.");
    // Row 1 starts at cell 80, and four characters move the cursor to 84.
    EXPECT_EQ(vga->cursor_location(), 84);
    for (auto& a : sim::port_trace())
        EXPECT_TRUE(a.port == 0x3B4 || a.port == 0x3B5) << std::hex << a.port;
}

struct geometry_case {
    const char* name;
    u32 rows, columns;
    bool enabled;
};

// The limit is rows * columns * 2 bytes against a window of 32768: 128 x 128 fits exactly, 129 x
// 128 needs 33024. In the last case 0x80000000 * 2 is 0 in 32 bits, so a product taken in that
// width would look small enough.
const geometry_case geometry_cases[] = {
    {"standard_80x25", 25, 80, true},
    {"one_cell", 1, 1, true},
    {"exactly_fills_the_32k_window", 128, 128, true},
    {"one_row_past_the_window", 129, 128, false},
    {"largest_byte_geometry", 255, 255, false},
    {"rows_0", 0, 80, false},
    {"columns_0", 25, 0, false},
    {"huge_values_do_not_wrap_the_size", 0x80000000u, 2, false},
};

TEST_F(screen, GeometryBeyondTheTextWindowTurnsTheScreenOff)
{
    for (const auto& c : geometry_cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        use_screen(c.rows, c.columns);
        // Bottom-right cell; a screen that is on must scroll inside the
        // window (the model's guard pages catch anything beyond it).
        u8 last_column = u8(c.columns ? (c.columns - 1) % 256 : 0);
        u8 last_row = u8(c.rows ? (c.rows - 1) % 256 : 0);
        set_cursor(last_column, last_row);
        std::vector<u8> before(vga->window(), vga->window() + sim::vga_text::WINDOW);

        console_write("xyz\n");

        std::vector<u8> after(vga->window(), vga->window() + sim::vga_text::WINDOW);
        if (c.enabled) {
            EXPECT_NE(before, after);
            // Two index and data pairs for four characters: the cursor registers are written once
            // per call, not once per character.
            EXPECT_EQ(sim::port_trace().size(), 4u);
            EXPECT_EQ(page->display.cursor_column, 0);
            EXPECT_EQ(page->display.cursor_row, last_row);
        } else {
            EXPECT_EQ(before, after);
            EXPECT_TRUE(sim::port_trace().empty()) << "cursor registers written with the screen off";
            EXPECT_EQ(page->display.cursor_column, last_column);
            EXPECT_EQ(page->display.cursor_row, last_row);
        }
    }
}

TEST_F(screen, ScrollUpMovesRowsAndBlanksTheLast)
{
    use_screen(3, 4);
    number_rows();
    screen_scroll_up();
    EXPECT_EQ(vga->row_text(0, 4), "1111");
    EXPECT_EQ(vga->row_text(1, 4), "2222");
    EXPECT_EQ(vga->row_text(2, 4), "    ");
    // Blanking replaces the character with a space but keeps the cell's colours.
    EXPECT_EQ(vga->attribute(2, 3, 4), ATTRIBUTE);
}

TEST_F(screen, ScrollUpWithTheScreenOffTouchesNothing)
{
    // With zero rows, an unsigned rows - 1 would be 0xFFFFFFFF, so the scroll has to stop before
    // working out the last row.
    use_screen(0, 80);
    std::vector<u8> before(vga->window(), vga->window() + sim::vga_text::WINDOW);
    screen_scroll_up();
    EXPECT_EQ(before, std::vector<u8>(vga->window(), vga->window() + sim::vga_text::WINDOW));
}

TEST_F(screen, SerialAndScreenBothGetTheText)
{
    use_screen(25, 80);
    struct null_uart : sim::port_device {
        std::string sent;
        // Bit 0x20 reports an empty holding register, so a sender that polls for it never has to
        // wait.
        u32 read(u16, int) override { return 0x20; }
        void write(u16 port, int, u32 v) override
        {
            if (port == 0x3F8)
                sent += char(v);
        }
    } uart;
    sim::attach(0x3F8, 8, &uart);
    // Set directly because this device has no divisor latch: a divisor byte written to 0x3F8
    // during setup would end up in sent.
    serial_port_base = 0x3F8; // as if programmed
    console_write("both\n");
    EXPECT_EQ(uart.sent, "both\r\n");
    EXPECT_EQ(vga->row_text(0, 80).substr(0, 5), "both.");
    EXPECT_EQ(page->display.cursor_row, 1);
}

} // namespace
} // namespace console_testing
