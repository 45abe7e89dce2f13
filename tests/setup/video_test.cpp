// Video mode selection: the text state, the standard modes, the menu, the
// VESA modes and frame buffer, the BIOS mode scan, EDID, and the screen
// restore.
#include "setup_fixture.h"

#include <memory>

namespace setup_testing {
namespace {

using boot::rm_page;

// Adds to the base fixture a set of VGA registers that logs CRTC writes, a heap and a known
// screen. A test sets the requested mode and queues its keys first, then calls rm_video_setup()
// and checks the header, the display fields and the list of BIOS modes set.
class video : public setup_test {
protected:
    void SetUp() override
    {
        // Must come first: it replaces the machine and clears the header, which would undo the
        // heap and the screen text set below.
        setup_test::SetUp();
        vga = std::make_unique<vga_registers>();
        sim::attach(0x3B4, 0x2C, vga.get());
        give_heap(0xFE00, 0xFE00);
        // Recognisable text on the screen: row r, column c holds 'A' + r.
        for (u32 r = 0; r < 25; ++r)
            for (u32 c = 0; c < 80; ++c)
                pc->memory.write<u16>(0xB8000 + 2 * (r * 80 + c), u16(0x1700 | ('A' + r)));
    }
    void request(u16 mode) { rm_page.header.requested_video_mode = mode; }
    // Queues the keystrokes in order, one byte per character. Further calls append to the same
    // queue.
    void keys(const std::string& k)
    {
        for (char c : k)
            bios().later_keys.push_back(u8(c));
    }
    // The simulated ports get only a raw pointer, so this member has to keep the registers alive
    // while the test runs.
    std::unique_ptr<vga_registers> vga;
};

TEST_F(video, normal_sets_80x25_through_mode_3_and_restores_the_screen)
{
    request(0xFFFF);
    bios().cursor_column = 5;
    bios().cursor_row = 7;
    boot::rm_video_setup();
    ASSERT_EQ(pc->pc.set_modes, std::vector<u16>{3});
    EXPECT_EQ(rm_page.header.requested_video_mode, 0xFFFF);
    EXPECT_EQ(rm_page.display.text_columns, 80);
    EXPECT_EQ(rm_page.display.text_rows, 25);
    EXPECT_EQ(rm_page.display.display_kind, 1);
    // The last cell of the screen: row 24 holds 'A' + 24 = 'Y', so the whole 80x25 area has to
    // come back, not just its start.
    EXPECT_EQ(pc->memory.read<u16>(0xB8000 + 2 * (24 * 80 + 79)), 0x1700 | 'Y') << "text restored";
    EXPECT_EQ(bios().cursor_column, 5);
    EXPECT_EQ(bios().cursor_row, 7);
    EXPECT_EQ(rm_page.display.cursor_column, 5);
}

TEST_F(video, current_mode_request_sets_nothing)
{
    request(0x0F04);
    boot::rm_video_setup();
    EXPECT_TRUE(pc->pc.set_modes.empty());
    EXPECT_EQ(rm_page.header.requested_video_mode, 0x0F04);
    EXPECT_EQ(boot::rm_screen_changed, 0);
}

TEST_F(video, monochrome_adapter_uses_mode_7_and_its_window)
{
    bios().video_mode = 7;
    request(0xFFFF);
    boot::rm_video_setup();
    EXPECT_EQ(pc->pc.set_modes, std::vector<u16>{7});
    EXPECT_EQ(boot::rm_video_segment, 0xB000);
}

TEST_F(video, menu_times_out_after_30_clock_changes)
{
    request(0xFFFD);
    // 40 different seconds outlast the 32 expected reads, so the timeout is reached before the
    // script runs out. No key is queued that could end the wait.
    for (int i = 0; i < 40; ++i)
        bios().clock_seconds.push_back(u8(i % 60));
    boot::rm_video_setup();
    EXPECT_EQ(rm_page.header.requested_video_mode, 0x0F04);
    EXPECT_NE(screen().find("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"),
              std::string::npos);
    EXPECT_EQ(pc->pc.calls_to(0x1A), 32) << "one start read, then 31 reads with 30 changes";
}

TEST_F(video, menu_cannot_hang_when_the_clock_fails)
{
    request(0xFFFD);
    bios().clock_fails = true;
    boot::rm_video_setup();
    EXPECT_EQ(rm_page.header.requested_video_mode, 0x0F04);
}

TEST_F(video, space_continues_and_other_keys_beep)
{
    request(0xFFFD);
    // The 'x' causes the beep and leaves the prompt waiting; the space then ends it with the
    // current mode.
    keys("x ");
    boot::rm_video_setup();
    EXPECT_EQ(rm_page.header.requested_video_mode, 0x0F04);
    EXPECT_NE(screen().find("\a"), std::string::npos);
}

// The answer and the rows are checked separately because the header records what was typed, not
// the mode it led to: "0" is recorded as 0x0000 although entry 0 is mode F00.
struct menu_case {
    const char* name;
    const char* typed;
    u16 answer; // what requested_video_mode records: the menu's answer
    u8 rows;    // the mode that answer selected
};

// Entries are read as hexadecimal. "3250" is 0x32 = 50 rows and 0x50 = 80 columns; in "f0\b01" the
// backspace removes the 0, which leaves "f01".
const menu_case menu_cases[] = {
    {"first_visible_entry", "0\r", 0x0000, 25},
    {"by_id", "f00\r", 0x0F00, 25},
    {"by_size_rows_then_columns", "3250\r", 0x3250, 50}, // 50 rows, 80 columns
    {"third_entry", "2\r", 0x0002, 43},
    {"fifth_character_ignored", "0f01x\r", 0x0F01, 50},
    {"backspace_edits", "f0\b01\r", 0x0F01, 50},
    {"empty_entry_keeps_the_mode", "\r", 0x0F04, 25},
};

TEST_F(video, menu_entries)
{
    for (auto& c : menu_cases) {
        SCOPED_TRACE(c.name);
        // Googletest calls SetUp() once per test, so the loop repeats it to give each case a fresh
        // machine, with no keys or mode changes left from the case before.
        SetUp();
        request(0xFFFD);
        // The leading Enter answers the first prompt and opens the mode list; the case's own text
        // then goes to the entry prompt.
        keys(std::string("\r") + c.typed);
        boot::rm_video_setup();
        EXPECT_EQ(rm_page.header.requested_video_mode, c.answer);
        EXPECT_EQ(rm_page.display.text_rows, c.rows);
    }
}

TEST_F(video, menu_lists_the_vga_modes)
{
    request(0xFFFD);
    keys("\r\r");
    boot::rm_video_setup();
    EXPECT_NE(screen().find("Mode: Resolution:  Type: \r\n"
                            "0 F00   80x25      VGA   \r\n"
                            "1 F01   80x50      VGA   \r\n"),
              std::string::npos)
        << screen();
    EXPECT_NE(screen().find("Enter a video mode or \"scan\" to scan for additional modes: "), std::string::npos);
}

TEST_F(video, unknown_mode_goes_to_the_menu)
{
    request(0x0F09);
    // The first Enter opens the list after the error message, then "0" picks its first entry. Mode
    // 3 is set once, so the rejected number itself sets nothing.
    keys("\r0\r");
    boot::rm_video_setup();
    EXPECT_NE(screen().find("Undefined video mode number: f09\r\n"), std::string::npos);
    EXPECT_EQ(rm_page.header.requested_video_mode, 0x0000);
    EXPECT_EQ(pc->pc.set_modes, std::vector<u16>{3});
}

TEST_F(video, scan_adds_the_bios_modes)
{
    bios().bios_modes_text = {0x03, 0x07, 0x54};
    request(0xFFFD);
    // Enter opens the list, "scan" extends it, and the last, empty entry keeps the current mode.
    keys("\rscan\r\r");
    boot::rm_video_setup();
    // BIOS mode 0x54 is listed as 0x100 + 0x54 = 154. Its key 7 makes it the eighth entry, after
    // those with keys 0 to 6.
    EXPECT_NE(screen().find("7 154   80x25      BIOS  "), std::string::npos) << screen();
    EXPECT_EQ(rm_page.header.requested_video_mode, 0x0F04);
}

TEST_F(video, mode_0f06_on_a_vga)
{
    request(0x0F06);
    boot::rm_video_setup();
    // Register and value pairs in the order written. The first seven set up 480 lines (0x1DF =
    // 479); the last two cut the display end to 34 rows × 14 lines - 1 = 475 = 0x1DB, with 0xDB in
    // register 0x12 and bit 8 in bit 1 of register 0x07.
    std::vector<std::pair<u8, u8>> expected_timing = {
        {0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA}, {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04},
        {0x07, 0x3E}, {0x12, 0xDB}, // display end 476
    };
    EXPECT_EQ(vga->crtc_writes, expected_timing);
    // The mask 0x0D keeps bits 0, 2 and 3 of the old value: 0x67 gives 0x05, and with 0xE2 the
    // result is 0xE7.
    EXPECT_EQ(vga->misc, (0x67 & 0x0D) | 0xE2);
    EXPECT_EQ(rm_page.display.text_rows, 34);
    EXPECT_EQ(pc->pc.calls_to(0x10, 0x11), 1) << "the 8x14 font";
}

TEST_F(video, recalculated_display_end)
{
    // Mode F00 with bit 15 set, which asks for the display end to be recalculated.
    request(0x8F00);
    // Bit 7 write-protects CRTC registers 0 to 7, so it has to be cleared (0x8E becomes 0x0E)
    // before register 0x07 can change.
    vga->crtc[0x11] = 0x8E;
    // All bits set shows which ones are replaced: 0xBD clears bits 1 and 6, which hold bits 8 and
    // 9 of the display end. For 0x18F only bit 8 is set, giving 0xBF.
    vga->crtc[0x07] = 0xFF;
    boot::rm_video_setup();
    // 25 rows × 16 lines - 1 = 399 = 0x18F.
    std::vector<std::pair<u8, u8>> expected = {{0x11, 0x0E}, {0x12, 0x8F}, {0x07, (0xFF & 0xBD) | 0x02 | 0x00}};
    EXPECT_EQ(vga->crtc_writes, expected);
}

TEST_F(video, adapter_kind_0_has_25_rows_and_no_bios_modes)
{
    bios().adapter_kind = 0;
    bios().rows = 43;
    // SetUp() filled the data area before the row count changed. With 43 rows now stored there,
    // the expected 25 cannot have come from it.
    pc->pc.update_bios_data_area();
    request(0x0F04);
    boot::rm_video_setup();
    EXPECT_EQ(rm_page.display.text_rows, 25);
    EXPECT_EQ(boot::rm_adapter_kind, 0);
    EXPECT_EQ(boot::rm_adapter_bios_detect(), 0);
    EXPECT_STREQ(boot::rm_adapter_table[0].name, "CGA/MDA/HGC");
}

vesa_mode graphics_mode(u16 id, u8 bpp)
{
    vesa_mode m{id, 0x9B, 1024, 768};
    m.bits_per_pixel = bpp;
    m.memory_model = bpp == 8 ? 4 : 6;
    m.bytes_per_line = u16(1024 * bpp / 8);
    m.frame_buffer = 0xFD000000;
    m.image_pages = 3;
    // Width and position pairs for red, green, blue and reserved. An 8 bpp mode gets them too, so
    // the palette tests can tell whether these values were replaced.
    const u8 masks[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    std::memcpy(m.masks, masks, 8);
    return m;
}

TEST_F(video, vesa_graphics_mode_records_the_frame_buffer)
{
    bios().vesa = true;
    bios().vesa_modes = {graphics_mode(0x118, 32), {0x108, 0x0F, 80, 60}};
    request(0x0318);
    boot::rm_video_setup();
    // The menu id is the VESA number plus 0x200, so 0x318 means mode 0x118. Bit 14 (0x4000) is
    // added to select the linear frame buffer.
    EXPECT_EQ(pc->pc.set_modes, std::vector<u16>{0x4118});
    auto& d = rm_page.display;
    EXPECT_EQ(d.display_kind, 0x23);
    EXPECT_EQ(d.fb_width, 1024);
    EXPECT_EQ(d.fb_height, 768);
    EXPECT_EQ(d.fb_depth, 32);
    EXPECT_EQ(d.fb_line_length, 4096);
    EXPECT_EQ(d.fb_base_low, 0xFD000000u);
    EXPECT_EQ(d.fb_size, 256u);
    EXPECT_EQ(d.fb_page_count, 3);
    EXPECT_EQ(d.mode_attributes, 0x9B);
    EXPECT_EQ(d.red_width, 8);
    EXPECT_EQ(d.red_shift, 16);
    EXPECT_EQ(d.reserved_shift, 24);
    EXPECT_EQ(d.pm_interface_segment, 0xC000);
    EXPECT_EQ(d.pm_interface_offset, 0x1234);
    EXPECT_EQ(boot::rm_graphic_mode, 1);
    EXPECT_EQ(rm_page.header.requested_video_mode, 0x0318);
    EXPECT_EQ(rm_page.display_edid[0], 0xE0) << "EDID read on VBE 3.0";
    EXPECT_EQ(pc->memory.read<u16>(0xB8000), 0x1700 | 'A') << "no restore in graphics";
}

TEST_F(video, vesa_8bpp_without_switchable_dac_gets_width_6)
{
    bios().vesa = true;
    bios().vesa_modes = {graphics_mode(0x105, 8)};
    request(0x0305);
    boot::rm_video_setup();
    auto& d = rm_page.display;
    EXPECT_EQ(d.display_kind, 0x23);
    for (u8 w : {d.red_width, d.green_width, d.blue_width, d.reserved_width})
        EXPECT_EQ(w, 6);
    for (u8 s : {d.red_shift, d.green_shift, d.blue_shift, d.reserved_shift})
        EXPECT_EQ(s, 0);
    EXPECT_EQ(pc->pc.calls_to(0x10, 0x4F), 7) << "4F00, 4F01 twice, 4F02, 4F0A, 4F15 twice: no 4F08";
}

TEST_F(video, vesa_8bpp_with_switchable_dac_takes_the_answer)
{
    bios().vesa = true;
    // Bit 0 of the capabilities says that the DAC width can be switched; the expected width is
    // then 8 instead of 6.
    bios().vesa_capabilities = 1;
    bios().vesa_modes = {graphics_mode(0x105, 8)};
    request(0x0305);
    boot::rm_video_setup();
    EXPECT_EQ(rm_page.display.red_width, 8);
}

TEST_F(video, vesa_1_2_leaves_the_edid_filler)
{
    bios().vesa = true;
    bios().vesa_version = 0x0102;
    request(0x0F04);
    boot::rm_video_setup();
    for (u8 b : rm_page.display_edid)
        ASSERT_EQ(b, 0x13);
}

TEST_F(video, vesa_mode_list_walk_is_bounded)
{
    bios().vesa = true;
    bios().vesa_list_unterminated = true;
    bios().vesa_modes = {{0x112, 0x0F, 80, 60}};
    give_heap(0xFE00, 0xFE00);
    request(0x0F04);
    boot::rm_video_setup();
    EXPECT_LE(boot::rm_adapter_table[1].mode_count, 1024);
    // Leaves six calls beyond the 1024 list entries for the other VESA functions.
    EXPECT_LE(pc->pc.calls_to(0x10, 0x4F), 1030);
}

TEST_F(video, vesa_text_mode_by_menu_id)
{
    bios().vesa = true;
    bios().vesa_modes = {{0x108, 0x0F, 80, 60}};
    request(0x0308);
    boot::rm_video_setup();
    // A text mode is set by its plain number, without the frame buffer bit 0x4000.
    EXPECT_EQ(pc->pc.set_modes, std::vector<u16>{0x108});
    EXPECT_EQ(rm_page.display.text_rows, 60);
    EXPECT_EQ(boot::rm_graphic_mode, 0);
}

TEST_F(video, without_heap_nothing_is_saved_but_standard_modes_work)
{
    // Undoes the give_heap() call of SetUp(): both the flag and the heap end go back to the state
    // without a heap.
    rm_page.header.loader_flags = 0;
    boot::rm_heap_end = boot::RM_HEAP_START;
    request(0xFFFF);
    boot::rm_video_setup();
    EXPECT_EQ(pc->pc.set_modes, std::vector<u16>{3});
    EXPECT_EQ(boot::rm_saved_screen.cells, nullptr);
}

TEST_F(video, twenty_modes_three_per_line_and_keys_beyond_36_are_spaces)
{
    bios().vesa = true;
    for (u16 i = 0; i < 40; ++i)
        bios().vesa_modes.push_back({u16(0x120 + i), 0x0F, u16(80 + i), 60});
    request(0xFFFD);
    keys("\r\r");
    boot::rm_video_setup();
    EXPECT_NE(screen().find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"),
              std::string::npos);
    // Entry 37 (index 36) onward: a space as key character.
    EXPECT_NE(screen().find("  33D  109x60      VESA  "), std::string::npos) << screen();
    // Keys 0 to 9 and a to z cover indexes 0 to 35. Index 35 is the VESA mode with i = 28, since
    // seven entries come before these: 0x120 + 28 + 0x200 = 0x33C, and 80 + 28 = 108 columns.
    EXPECT_NE(screen().find("z 33C  108x60"), std::string::npos);
}

} // namespace
} // namespace setup_testing
