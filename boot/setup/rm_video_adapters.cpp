/*
 * Detects modes and switches to them for three adapters: fixed lists of standard text modes, modes
 * reported by the VESA BIOS, and BIOS numbers found by setting each one. The last two build their
 * lists at the heap cursor, one record at a time. VESA detection fills the controller block that
 * the frame-buffer record and the EDID step read later, so it must run before them; each mode
 * query overwrites the mode block. Switches pass their outcome on through rm_graphic_mode,
 * rm_screen_changed and the forced size.
 */
#include "setup/rm_video_adapters.h"

#include "setup/rm_page.h"
#include "setup/rm_string.h"
#include "setup/rm_vga.h"
#include "setup/rm_video_bios.h"

namespace boot {

u8 rm_vesa_controller_block[512];
static u8 (&rm_vesa_mode_block)[256] = rm_scratch.vesa_mode_block;

namespace {

// A VESA mode-list walk never takes more ids than this, whatever the BIOS
// put behind its pointer.
constexpr u32 VESA_MODE_LIST_LIMIT = 1024;

constexpr rm_video_mode_record cga_modes[] = {{0x0F00, 80, 25, 0}};
constexpr rm_video_mode_record ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
constexpr rm_video_mode_record vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};

rm_adapter& vga_adapter() { return rm_adapter_table[0]; }
rm_adapter& vesa_adapter() { return rm_adapter_table[1]; }

// A record for the calls that pass a buffer in ES:DI.
void video_buffer_call(u16 ax, u16 bx, u16 cx, const void* buffer, rm_register_frame* out)
{
    // Only the offset is set here; ES stays as rm_register_frame_init leaves it, so the buffer
    // must lie in that segment.
    rm_register_frame in;
    rm_register_frame_init(&in);
    in.set_ax(ax);
    in.set_bx(bx);
    in.set_cx(cx);
    in.set_di(rm_segment_offset(buffer));
    rm_bios_call(BIOS_VIDEO, &in, out);
}

// Returns the aligned cursor without taking any room. The caller's later takes extend the list
// from here, so nothing else may take heap until the list is complete.
rm_video_mode_record* mode_list_start()
{
    rm_heap_align(2);
    return static_cast<rm_video_mode_record*>(rm_segment_pointer(rm_heap_cursor));
}

// ---- VESA ---------------------------------------------------------------------

u16 vesa_version() { return load_le<u16>(rm_vesa_controller_block + 4); }

bool vesa_mode_info(u16 mode)
{
    // Cleared first so that fields a BIOS does not fill read as 0 and not as the previous mode's
    // values.
    rm_mem_fill(rm_vesa_mode_block, 0, sizeof rm_vesa_mode_block);
    rm_register_frame out;
    video_buffer_call(0x4F01, 0, mode, rm_vesa_mode_block, &out);
    return out.ax() == VESA_OK;
}

u16 mode_attributes() { return load_le<u16>(rm_vesa_mode_block + 0); }
// The mode must be supported (bit 0) with BIOS text output (bit 2) and must not be graphics (bit
// 4).
bool is_vesa_text(u16 attributes) { return (attributes & 0x15) == 0x05; }
// Requires all four bits: supported (0), colour (3), graphics (4) and linear frame buffer (7).
bool is_vesa_linear_graphics(u16 attributes) { return (attributes & 0x99) == 0x99; }

// Relies on the mode block still describing the mode just set, so no other mode query may come
// between.
void record_frame_buffer()
{
    const u8* m = rm_vesa_mode_block;
    display_info& d = rm_page.display;
    d.display_kind = 0x23;
    d.mode_attributes = load_le<u16>(m + 0);
    d.fb_line_length = load_le<u16>(m + 0x10);
    d.fb_width = load_le<u16>(m + 0x12);
    d.fb_height = load_le<u16>(m + 0x14);
    d.fb_depth = m[0x19];
    d.fb_page_count = m[0x1D];
    d.fb_base_low = load_le<u32>(m + 0x28);
    // Eight bytes in a row: width and shift for red, green, blue and reserved.
    rm_mem_copy(&d.red_width, m + 0x1F, 8);
    d.fb_size = load_le<u16>(rm_vesa_controller_block + 0x12);
    // Up to 8 bits a pixel is a palette index, so the colour fields give the DAC's width instead
    // of pixel positions. It is 6 bits unless the controller can switch it; then 8 is requested
    // and the width the BIOS reports is used.
    if (m[0x19] <= 8) {
        u8 dac_width = 6;
        if (load_le<u32>(rm_vesa_controller_block + 0x0A) & 1) {
            rm_register_frame out;
            rm_video_call(0x4F08, 0x0800, 0, 0, &out);
            if (out.ax() == VESA_OK)
                dac_width = out.bh();
        }
        d.red_width = d.green_width = d.blue_width = d.reserved_width = dac_width;
        d.red_shift = d.green_shift = d.blue_shift = d.reserved_shift = 0;
    }
    rm_register_frame out;
    rm_video_call(0x4F0A, 0, 0, 0, &out);
    if (out.ax() == VESA_OK) {
        d.pm_interface_segment = out.es;
        d.pm_interface_offset = out.di();
    }
}

void set_text_rows_after_switch(const rm_video_mode_record* mode)
{
    rm_forced_columns = mode->x;
    rm_forced_rows = mode->y;
}

} // namespace

// The order matters: code here reaches the entries by index, and menu positions count through them
// in this order. Only the BIOS entry is of class 1, because its probe really switches modes.
rm_adapter rm_adapter_table[RM_ADAPTER_COUNT] = {
    {"VGA", rm_adapter_vga_switch, rm_adapter_vga_detect, nullptr, 0, 0, 0, 0},
    {"VESA", rm_adapter_vesa_switch, rm_adapter_vesa_detect, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", rm_adapter_bios_switch, rm_adapter_bios_detect, nullptr, 0, 1, 0x100, 0x80},
};

int rm_adapter_vga_detect()
{
    rm_register_frame out;
    rm_video_call(0x1200, 0x10, 0, 0, &out);
    rm_page.display.ega_info = out.bx();
    // BL went in as 0x10; a BIOS without the EGA call leaves it unchanged. AL returned as 0x1A
    // below then tells a VGA from an EGA.
    if (out.bl() == 0x10) {
        rm_adapter_kind = 0;
    } else {
        rm_video_call(0x1A00, 0, 0, 0, &out);
        if (out.al() == 0x1A) {
            rm_adapter_kind = 2;
            rm_page.display.display_kind = 1;
        } else {
            rm_adapter_kind = 1;
        }
    }
    static const rm_video_mode_record* const lists[] = {cga_modes, ega_modes, vga_modes};
    static const char* const names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
    static const int lengths[] = {sizeof cga_modes / sizeof *cga_modes, sizeof ega_modes / sizeof *ega_modes,
                                  sizeof vga_modes / sizeof *vga_modes};
    // The cast drops const from constant tables, so code that gets these records must not write to
    // them.
    vga_adapter().modes = const_cast<rm_video_mode_record*>(lists[rm_adapter_kind]);
    vga_adapter().name = names[rm_adapter_kind];
    return lengths[rm_adapter_kind];
}

int rm_adapter_vga_switch(rm_video_mode_record* mode)
{
    rm_register_frame out;
    rm_video_call(0x0F00, 0, 0, 0, &out);
    // Starts from a plain text mode, 7 on a monochrome screen and 3 otherwise, so fonts and timing
    // of an earlier mode do not carry over.
    rm_video_call(out.al() == 7 ? 7 : 3);
    rm_screen_changed = 1;
    set_text_rows_after_switch(mode);
    switch (mode->id) {
    case 0x0F01: rm_vga_font_8x8(); break;
    case 0x0F02:
        // Selects 350 scan lines, which take effect at the next mode set; hence mode 3 is set
        // again. With the 8-line font that gives 43 rows.
        rm_video_call(0x1201, 0x30);
        rm_video_call(0x0003);
        rm_vga_font_8x8();
        break;
    case 0x0F03: rm_vga_font_8x14(); break;
    case 0x0F05:
        rm_vga_480_line_timing();
        rm_vga_display_end(480);
        break;
    // The display end comes last because the BIOS font load reprograms it. 34 rows of 14 lines
    // make 476.
    case 0x0F06:
        rm_vga_480_line_timing();
        rm_vga_font_8x14();
        rm_vga_display_end(476);
        break;
    case 0x0F07:
        rm_vga_480_line_timing();
        rm_vga_font_8x8();
        rm_vga_display_end(480);
        break;
    default: break;
    }
    return 0;
}

int rm_adapter_vesa_detect()
{
    rm_video_mode_record* list = mode_list_start();
    rm_mem_fill(rm_vesa_controller_block, 0, sizeof rm_vesa_controller_block);
    rm_register_frame out;
    video_buffer_call(0x4F00, 0, 0, rm_vesa_controller_block, &out);
    // Returning 0 here leaves the entry without modes. Version 0x0102 is VBE 1.2.
    if (out.ax() != VESA_OK || rm_string_compare_n(reinterpret_cast<const char*>(rm_vesa_controller_block), "VESA", 4) ||
        vesa_version() < 0x0102)
        return 0;
    vesa_adapter().modes = list;
    u16 list_offset = load_le<u16>(rm_vesa_controller_block + 0x0E);
    u16 list_segment = load_le<u16>(rm_vesa_controller_block + 0x10);
    int count = 0;
    for (u32 n = 0; n < VESA_MODE_LIST_LIMIT; ++n) {
        u16 id = rm_seg_read16(list_segment, u16(list_offset + 2 * n));
        if (id == 0xFFFF)
            break;
        // Checked before the query so that an accepted mode is sure to have room for its record.
        if (rm_heap_free() < sizeof(rm_video_mode_record))
            break;
        // Ids up to 0x1FF become 0x200 to 0x3FF, which stays inside this adapter's exceptional
        // range: 0x118 is listed as 0x318.
        if (id > 0x1FF || !vesa_mode_info(id))
            continue;
        u16 attributes = mode_attributes();
        const u8* m = rm_vesa_mode_block;
        rm_video_mode_record r = {u16(id + 0x200), load_le<u16>(m + 0x12), load_le<u16>(m + 0x14), 0};
        if (is_vesa_text(attributes)) {
            // text: depth 0
        } else if (is_vesa_linear_graphics(attributes) && (m[0x1B] == 4 || m[0x1B] == 6) && m[0x18] == 1) {
            r.depth = m[0x19];
        } else {
            continue;
        }
        rm_heap_take(sizeof(rm_video_mode_record)); // room checked at the loop's top
        list[count++] = r;
    }
    return count;
}

int rm_adapter_vesa_switch(rm_video_mode_record* mode)
{
    u16 v = u16(mode->id - 0x200);
    // Queried again because detection left another mode in the block, and because an id from the
    // exceptional range may never have been checked.
    if (!vesa_mode_info(v))
        return -1;
    u16 attributes = mode_attributes();
    bool graphics;
    if (is_vesa_text(attributes)) {
        graphics = false;
    } else if (is_vesa_linear_graphics(attributes)) {
        graphics = true;
        // Bit 14 asks for the linear frame buffer: 0x118 is set as 0x4118.
        v |= 0x4000;
    } else {
        return -1;
    }
    rm_register_frame out;
    rm_video_call(0x4F02, v, 0, 0, &out);
    if (out.ax() != VESA_OK)
        return -1;
    // State changes only after the BIOS has accepted the mode; a failed switch leaves the earlier
    // values.
    rm_graphic_mode = graphics;
    if (!graphics) {
        set_text_rows_after_switch(mode);
        rm_screen_changed = 1;
    } else {
        record_frame_buffer();
    }
    return 0;
}

void rm_adapter_vesa_edid()
{
    // The fill of 0x13 stays in the page when the VBE version is below 2.0 or the BIOS refuses the
    // first call.
    rm_mem_fill(rm_page.display_edid, 0x13, sizeof rm_page.display_edid);
    if (vesa_version() < 0x0200)
        return;
    rm_register_frame in, out;
    rm_register_frame_init(&in);
    // BL = 0 asks whether the display data service exists; the call with BL = 1 below reads the
    // block.
    in.set_ax(0x4F15);
    in.es = 0;
    rm_bios_call(BIOS_VIDEO, &in, &out);
    if (out.ax() != VESA_OK)
        return;
    video_buffer_call(0x4F15, 1, 0, rm_page.display_edid, &out);
}

int rm_adapter_bios_mode_scan(u8 mode)
{
    rm_register_frame out;
    rm_video_call(mode);
    rm_video_call(0x0F00, 0, 0, 0, &out);
    rm_screen_changed = 1;
    u8 now = out.al() & 0x7F;
    // Success is judged by reading the mode back. If the BIOS went to some third mode, the
    // captured one is set again before reporting failure.
    if (now == mode)
        return 0;
    if (now != rm_page.display.video_mode)
        rm_video_call(rm_page.display.video_mode);
    return -1;
}

int rm_adapter_bios_detect()
{
    if (rm_adapter_kind != 1 && rm_adapter_kind != 2)
        return 0;
    // Each trial changes the live mode, so this one is put back after the scan.
    u8 kept_mode = rm_page.display.video_mode;
    u16 crtc = rm_crtc_port();
    rm_video_mode_record* list = mode_list_start();
    rm_adapter_table[2].modes = list;
    int count = 0;
    for (u16 mode = 0x14; mode <= 0x7F; ++mode) {
        if (rm_heap_free() < sizeof(rm_video_mode_record))
            break;
        if (rm_mode_is_listed(u16(0x100 + mode)))
            continue;
        if (rm_adapter_bios_mode_scan(u8(mode)))
            continue;
        // A number counts as text only if the attribute and graphics controllers both have their
        // graphics bit clear and the cursor address low byte is 0, as after a fresh text mode set.
        bool graphics = (rm_vga_index_read(VGA_ATTRIBUTE_INDEX, 0x10) & 1) ||
                        (rm_vga_index_read(VGA_GRAPHICS_INDEX, 0x06) & 1) ||
                        rm_vga_index_read(crtc, CRTC_CURSOR_LOCATION_LOW) != 0;
        if (graphics)
            continue;
        rm_heap_take(sizeof(rm_video_mode_record)); // room checked at the loop's top
        // The mode is active at this moment, so the BIOS data area holds its size. Mode 0x54 gets
        // id 0x154.
        list[count++] = {u16(0x100 + mode), rm_seg_read16(0, BDA_COLUMNS), rm_bios_rows(), 0};
    }
    rm_adapter_bios_mode_scan(kept_mode);
    return count;
}

// The low byte of the id is the BIOS mode number: 0x154 gives 0x54.
int rm_adapter_bios_switch(rm_video_mode_record* mode) { return rm_adapter_bios_mode_scan(u8(mode->id)); }

} // namespace boot
