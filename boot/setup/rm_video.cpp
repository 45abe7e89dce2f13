/*
 * Saves the text screen, switches to the requested video mode and writes the text back if an
 * adapter marked the screen as changed. The first capture must precede the save, which needs its
 * size and segment; the second gives the restore the new size. Saved cells and probed mode lists
 * share the setup heap, in that order. A mode that fails sends control to the menu until one is
 * accepted.
 */
#include "setup/rm_video.h"

#include "setup/rm_page.h"
#include "setup/rm_string.h"
#include "setup/rm_vga.h"
#include "setup/rm_video_adapters.h"
#include "setup/rm_video_bios.h"
#include "setup/rm_video_menu.h"

namespace boot {

u8 rm_adapter_kind;
u8 rm_graphic_mode;
u8 rm_screen_changed;
u16 rm_forced_columns, rm_forced_rows;
u16 rm_video_segment;
rm_saved_screen_state rm_saved_screen;
u8 rm_probed_class[2];

void rm_video_call(u16 ax, u16 bx, u16 cx, u16 dx, rm_register_frame* out)
{
    rm_bios_call_with(BIOS_VIDEO, ax, bx, cx, dx, out);
}

u8 rm_bios_rows() { return u8(rm_seg_read8(0, BDA_LAST_ROW) + 1); }

namespace {

constexpr u16 BLANK_CELL = 0x0720;

// ---- screen save and restore ---------------------------------------------

void save_screen()
{
    rm_saved_screen = {rm_page.display.text_columns, rm_page.display.text_rows, rm_page.display.cursor_column,
                       rm_page.display.cursor_row, nullptr};
    u32 bytes = u32(rm_saved_screen.columns) * rm_saved_screen.rows * 2;
    // The save happens only if 512 bytes stay free behind it for later heap use such as the mode
    // lists: 80x25 takes 4000 bytes, so 4512 must be free. Otherwise cells stays null and
    // restore_screen does nothing.
    if (rm_heap_free() < bytes + 512)
        return;
    rm_heap_align(2);
    rm_saved_screen.cells = static_cast<u16*>(rm_heap_take(bytes));
    rm_far_read(rm_saved_screen.cells, rm_video_segment, 0, u16(bytes));
}

void restore_screen()
{
    if (rm_graphic_mode || !rm_saved_screen.cells)
        return;
    // These are the new mode's dimensions from the second capture, while rm_saved_screen still has
    // the old ones.
    u16 columns = rm_page.display.text_columns, rows = rm_page.display.text_rows;
    const u16* source = rm_saved_screen.cells;
    u16 destination = 0;
    auto put_cell = [&](u16 cell) {
        rm_seg_write16(rm_video_segment, destination, cell);
        destination += 2;
    };
    for (u16 row = 0; row < rows; ++row) {
        u16 copied = 0;
        if (row < rm_saved_screen.rows) {
            copied = columns < rm_saved_screen.columns ? columns : rm_saved_screen.columns;
            for (u16 i = 0; i < copied; ++i)
                put_cell(source[i]);
            // The source moves on by the full saved width even when fewer cells were copied, so a
            // narrower screen loses line ends and later rows stay aligned.
            source += rm_saved_screen.columns;
        }
        // Fills the rest of a wider row, and whole rows below the saved ones, where copied is 0.
        for (u16 i = copied; i < columns; ++i)
            put_cell(BLANK_CELL);
    }
    // The cursor is pulled inside a smaller screen: saved row 40 becomes 24 on 25 rows.
    u16 column = rm_saved_screen.cursor_column, row = rm_saved_screen.cursor_row;
    if (column >= columns)
        column = columns - 1;
    if (row >= rows)
        row = rows - 1;
    rm_video_call(0x0200, 0, 0, u16(row << 8 | column));
    rm_read_cursor();
}

} // namespace

// ---- capture ------------------------------------------------------------------------

void rm_read_cursor()
{
    rm_register_frame out;
    rm_video_call(0x0300, 0, 0, 0, &out);
    rm_page.display.cursor_column = out.dl();
    rm_page.display.cursor_row = out.dh();
    // The cursor counts as hidden when bit 5 of its start line is set or when its end line lies
    // above its start line.
    if ((out.ch() & 0x20) || (out.cl() & 0x1F) < (out.ch() & 0x1F))
        rm_page.display.display_flags |= 1;
}

void rm_capture_video_state()
{
    rm_read_cursor();
    rm_register_frame out;
    rm_video_call(0x0F00, 0, 0, 0, &out);
    rm_page.display.video_mode = out.al() & 0x7F;
    rm_page.display.display_page = out.bh();
    // Mode 7 is monochrome text, whose memory is at segment 0xB000; colour text is at 0xB800.
    rm_video_segment = rm_page.display.video_mode == 7 ? 0xB000 : 0xB800;
    rm_page.display.char_height = rm_seg_read16(0, BDA_CHAR_HEIGHT);
    u16 columns = rm_seg_read16(0, BDA_COLUMNS);
    u16 rows = rm_adapter_kind == 0 ? 25 : rm_bios_rows();
    // A forced size wins over the BIOS data area, which does not know the row counts made by
    // programming the CRTC directly. Zero means not forced.
    if (rm_forced_columns)
        columns = rm_forced_columns;
    if (rm_forced_rows)
        rows = rm_forced_rows;
    rm_page.display.text_columns = u8(columns);
    rm_page.display.text_rows = u8(rows);
}

// ---- adapters ------------------------------------------------------------------------

void rm_probe_adapters(int unsafe)
{
    if (rm_probed_class[unsafe])
        return;
    // The marker keeps a repeated "scan" from probing again and taking heap for a second list.
    rm_probed_class[unsafe] = 1;
    for (auto& a : rm_adapter_table)
        if (a.unsafe_class == unsafe)
            a.mode_count = a.probe ? a.probe() : 0;
}

int rm_mode_is_listed(u16 id)
{
    for (auto& a : rm_adapter_table)
        for (int i = 0; i < a.mode_count; ++i)
            if (a.modes[i].id == id)
                return 1;
    return 0;
}

int rm_set_video_mode(u16 id)
{
    if (id == RM_MODE_CURRENT)
        return 0;
    // These requests have the recalculation bit set in their own values, so they must become plain
    // ids before that bit is looked at.
    if (id == RM_REQUEST_NORMAL)
        id = RM_MODE_80X25;
    else if (id == RM_REQUEST_EXTENDED)
        id = RM_MODE_8X8;
    u16 m = id & u16(~RM_REQUEST_RECALC);

    int result = -1;
    bool found = false;
    int visible = 0;
    for (auto& a : rm_adapter_table) {
        for (int i = 0; i < a.mode_count && !found; ++i) {
            rm_video_mode_record& r = a.modes[i];
            bool shown = r.x || r.y;
            // The first match in table order wins. Position 1 is the second visible mode; 80x25
            // also matches as 25 * 256 + 80 = 0x1950.
            if ((shown && m == visible) || m == r.id || m == u16(r.y * 256 + r.x)) {
                found = true;
                result = a.set_mode(&r);
            }
            if (shown)
                ++visible;
        }
        if (found)
            break;
    }
    if (!found) {
        for (auto& a : rm_adapter_table) {
            // An unlisted id can still be tried if it falls in an adapter's range, such as 0x200
            // to 0x3FF for VESA. The sum is 32-bit so that it cannot wrap, and a count of 0 makes
            // the range empty. The record has no size, so a text switch then forces none.
            if (m >= a.first_exceptional_id && u32(m) < u32(a.first_exceptional_id) + a.exceptional_id_count) {
                rm_video_mode_record r = {m, 0, 0, 0};
                found = true;
                result = a.set_mode(&r);
                break;
            }
        }
    }
    if (!found || result)
        return -1;
    // The lookup used m without the bit; id still has it. The recalculation needs the font and
    // rows that the switch has just put in force.
    if (id & RM_REQUEST_RECALC)
        rm_vga_recalculate_display_end();
    return 0;
}

// ---- the step -------------------------------------------------------------------------------

void rm_video_setup()
{
    u16 id = rm_page.header.requested_video_mode;
    rm_heap_cursor = RM_HEAP_START;
    if (!rm_graphic_mode)
        rm_capture_video_state();
    save_screen();
    rm_probe_adapters(0);
    for (;;) {
        if (id == RM_REQUEST_ASK)
            id = rm_mode_menu();
        if (!rm_set_video_mode(id))
            break;
        rm_print("Undefined video mode number: %x\n", id);
        id = RM_REQUEST_ASK;
    }
    // Stores the accepted request, so a menu choice replaces the original "ask" value.
    rm_page.header.requested_video_mode = id;
    rm_adapter_vesa_edid();
    if (!rm_graphic_mode)
        rm_capture_video_state();
    if (rm_screen_changed)
        restore_screen();
}

} // namespace boot
