#include "setup/rm_video.h"

#include "setup/rm_console.h"
#include "setup/rm_page.h"
#include "setup/rm_string.h"

namespace boot {

u8 rm_adapter_kind;
u8 rm_graphic_mode;
u8 rm_screen_changed;
u16 rm_forced_columns, rm_forced_rows;
u16 rm_video_segment;
rm_saved_screen_state rm_saved_screen;
u8 rm_probed_class[2];

// The published VESA records. The controller block is 512 bytes: a VBE 2.0
// BIOS fills that much, with its mode list possibly inside.
u8 rm_vesa_controller_block[512];
static u8 (&rm_vesa_mode_block)[256] = rm_scratch.vesa_mode_block;

namespace {

constexpr u8 BIOS_VIDEO = 0x10;
constexpr u8 BIOS_KEYBOARD = 0x16;
constexpr u8 BIOS_CLOCK = 0x1A;
constexpr u16 VESA_OK = 0x004F;
constexpr u16 BLANK_CELL = 0x0720;

// BIOS data area
constexpr u16 BDA_COLUMNS = 0x44A;
constexpr u16 BDA_LAST_ROW = 0x484;
constexpr u16 BDA_CHAR_HEIGHT = 0x485;

// VGA ports and registers
constexpr u16 VGA_ATTRIBUTE_INDEX = 0x3C0;
constexpr u16 VGA_MISC_WRITE = 0x3C2;
constexpr u16 VGA_MISC_READ = 0x3CC;
constexpr u16 VGA_GRAPHICS_INDEX = 0x3CE;
constexpr u16 CRTC_COLOUR = 0x3D4;
constexpr u16 CRTC_MONO = 0x3B4;
enum : u8 {
    CRTC_VERTICAL_TOTAL = 0x06,
    CRTC_OVERFLOW = 0x07,
    CRTC_CURSOR_LOCATION_LOW = 0x0F,
    CRTC_RETRACE_START = 0x10,
    CRTC_RETRACE_END = 0x11,
    CRTC_DISPLAY_END = 0x12,
    CRTC_BLANK_START = 0x15,
    CRTC_BLANK_END = 0x16,
};

// A VESA mode-list walk never takes more ids than this, whatever the BIOS
// put behind its pointer.
constexpr u32 VESA_MODE_LIST_LIMIT = 1024;
// Failed clock reads after which the menu's wait counts as timed out.
constexpr u32 CLOCK_FAILURE_LIMIT = 30000;
constexpr u8 MENU_TIMEOUT_SECONDS = 30;


constexpr rm_video_mode_record cga_modes[] = {{0x0F00, 80, 25, 0}};
constexpr rm_video_mode_record ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
constexpr rm_video_mode_record vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};

rm_adapter& vga_adapter() { return rm_adapter_table[0]; }
rm_adapter& vesa_adapter() { return rm_adapter_table[1]; }

void video(u16 ax, u16 bx = 0, u16 cx = 0, u16 dx = 0, rm_register_frame* out = nullptr)
{
    rm_bios_call_with(BIOS_VIDEO, ax, bx, cx, dx, out);
}

// A record for the calls that pass a buffer in ES:DI.
void video_buffer_call(u16 ax, u16 bx, u16 cx, const void* buffer, rm_register_frame* out)
{
    rm_register_frame in;
    rm_register_frame_init(&in);
    in.set_ax(ax);
    in.set_bx(bx);
    in.set_cx(cx);
    in.set_di(rm_segment_offset(buffer));
    rm_bios_call(BIOS_VIDEO, &in, out);
}

// ---- heap -------------------------------------------------------------------

void* heap_take(u32 bytes)
{
    void* p = rm_segment_pointer(rm_heap_cursor);
    rm_heap_cursor += bytes;
    return p;
}

rm_video_mode_record* mode_list_start()
{
    rm_heap_align(2);
    return static_cast<rm_video_mode_record*>(rm_segment_pointer(rm_heap_cursor));
}

bool take_mode_record() // one more record on the heap, when 8 bytes are free
{
    if (rm_heap_free() < sizeof(rm_video_mode_record))
        return false;
    heap_take(sizeof(rm_video_mode_record));
    return true;
}

// ---- screen save and restore ---------------------------------------------

void save_screen()
{
    rm_saved_screen = {rm_page.display.text_columns, rm_page.display.text_rows, rm_page.display.cursor_column,
                       rm_page.display.cursor_row, nullptr};
    u32 bytes = u32(rm_saved_screen.columns) * rm_saved_screen.rows * 2;
    if (rm_heap_free() < bytes + 512)
        return;
    rm_heap_align(2);
    rm_saved_screen.cells = static_cast<u16*>(heap_take(bytes));
    rm_far_read(rm_saved_screen.cells, rm_video_segment, 0, u16(bytes));
}

void restore_screen()
{
    if (rm_graphic_mode || !rm_saved_screen.cells)
        return;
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
            source += rm_saved_screen.columns;
        }
        for (u16 i = copied; i < columns; ++i)
            put_cell(BLANK_CELL);
    }
    u16 column = rm_saved_screen.cursor_column, row = rm_saved_screen.cursor_row;
    if (column >= columns)
        column = columns - 1;
    if (row >= rows)
        row = rows - 1;
    video(0x0200, 0, 0, u16(row << 8 | column));
    rm_read_cursor();
}

// ---- VESA ---------------------------------------------------------------------

u16 vesa_version() { return load_le<u16>(rm_vesa_controller_block + 4); }

bool vesa_mode_info(u16 mode)
{
    rm_mem_fill(rm_vesa_mode_block, 0, sizeof rm_vesa_mode_block);
    rm_register_frame out;
    video_buffer_call(0x4F01, 0, mode, rm_vesa_mode_block, &out);
    return out.ax() == VESA_OK;
}

u16 mode_attributes() { return load_le<u16>(rm_vesa_mode_block + 0); }
bool is_vesa_text(u16 attributes) { return (attributes & 0x15) == 0x05; }
bool is_vesa_linear_graphics(u16 attributes) { return (attributes & 0x99) == 0x99; }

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
    rm_mem_copy(&d.red_width, m + 0x1F, 8);
    d.fb_size = load_le<u16>(rm_vesa_controller_block + 0x12);
    if (m[0x19] <= 8) {
        u8 dac_width = 6;
        if (load_le<u32>(rm_vesa_controller_block + 0x0A) & 1) {
            rm_register_frame out;
            video(0x4F08, 0x0800, 0, 0, &out);
            if (out.ax() == VESA_OK)
                dac_width = out.bh();
        }
        d.red_width = d.green_width = d.blue_width = d.reserved_width = dac_width;
        d.red_shift = d.green_shift = d.blue_shift = d.reserved_shift = 0;
    }
    rm_register_frame out;
    video(0x4F0A, 0, 0, 0, &out);
    if (out.ax() == VESA_OK) {
        d.pm_interface_segment = out.es;
        d.pm_interface_offset = out.di();
    }
}

// ---- VGA registers --------------------------------------------------------------

u8 bios_rows() { return u8(rm_seg_read8(0, BDA_LAST_ROW) + 1); }

void set_text_rows_after_switch(const rm_video_mode_record* mode)
{
    rm_forced_columns = mode->x;
    rm_forced_rows = mode->y;
}

// ---- keyboard and clock --------------------------------------------------------

bool rtc_seconds(u8& seconds)
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_CLOCK, 0x0200, 0, 0, 0, &out);
    seconds = out.dh();
    return !out.carry();
}

// ---- menu -------------------------------------------------------------------------

int total_modes()
{
    int total = 0;
    for (auto& a : rm_adapter_table)
        total += a.mode_count;
    return total;
}

void show_mode_list()
{
    int per_line = total_modes() >= 20 ? 3 : 1;
    for (int i = 0; i < per_line; ++i)
        rm_put_string("Mode: Resolution:  Type: ");
    rm_put_char('\n');
    int entry = 0, column = 0;
    for (auto& a : rm_adapter_table) {
        for (int i = 0; i < a.mode_count; ++i) {
            const rm_video_mode_record& m = a.modes[i];
            if (!m.x || !m.y)
                continue;
            char resolution[16];
            if (m.depth)
                rm_format(resolution, "%dx%d", m.y, m.depth);
            else
                rm_format(resolution, "%d", m.y);
            char key = entry < 10 ? char('0' + entry) : entry < 36 ? char('a' + entry - 10) : ' ';
            ++entry;
            u16 id = m.id ? m.id : u16(m.y * 256 + m.x);
            rm_print("%c %03X %4dx%-7s %-6s", key, id, m.x, resolution, a.name);
            if (++column == per_line) {
                rm_put_char('\n');
                column = 0;
            }
        }
    }
    if (column)
        rm_put_char('\n');
}

constexpr u32 SCAN_WORD = 0x1CCB7; // "scan" read as digits

u32 read_mode_entry()
{
    char entry[4];
    int length = 0;
    for (;;) {
        u8 key = rm_read_key();
        if (key == '\r') {
            rm_put_char('\n');
            break;
        }
        if (key == '\b') {
            if (length) {
                --length;
                rm_put_string("\b \b");
            }
            continue;
        }
        bool digit = key >= '0' && key <= '9';
        bool letter = (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z');
        if ((digit || letter) && length < 4) {
            entry[length++] = char(key);
            rm_put_char(char(key));
        }
    }
    if (!length)
        return RM_MODE_CURRENT;
    u32 value = 0;
    for (int i = 0; i < length; ++i) {
        char c = char(entry[i] | 0x20);
        value = value * 16 + u32(c >= '0' && c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

u16 mode_menu()
{
    rm_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    rm_flush_keys();
    for (;;) {
        u8 key = rm_read_key_timeout();
        if (key == 0 || key == ' ')
            return RM_MODE_CURRENT;
        if (key == '\r')
            break;
        rm_put_char(0x07);
    }
    for (;;) {
        show_mode_list();
        rm_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
        u32 value = read_mode_entry();
        if (value != SCAN_WORD)
            return u16(value);
        rm_probe_adapters(1);
    }
}

void recalculate_display_end()
{
    u16 font = rm_seg_read8(0, BDA_CHAR_HEIGHT);
    u16 rows = rm_forced_rows ? rm_forced_rows : bios_rows();
    u16 lines = u16(rows * font - 1);
    u16 crtc = rm_crtc_port();
    rm_vga_index_write(rm_vga_index_read(crtc, CRTC_RETRACE_END) & 0x7F, crtc, CRTC_RETRACE_END);
    rm_vga_index_write(u8(lines), crtc, CRTC_DISPLAY_END);
    u8 overflow = rm_vga_index_read(crtc, CRTC_OVERFLOW);
    overflow = u8((overflow & 0xBD) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40));
    rm_vga_index_write(overflow, crtc, CRTC_OVERFLOW);
}

} // namespace

rm_adapter rm_adapter_table[RM_ADAPTER_COUNT] = {
    {"VGA", rm_adapter_vga_switch, rm_adapter_vga_detect, nullptr, 0, 0, 0, 0},
    {"VESA", rm_adapter_vesa_switch, rm_adapter_vesa_detect, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", rm_adapter_bios_switch, rm_adapter_bios_detect, nullptr, 0, 1, 0x100, 0x80},
};

// ---- capture ------------------------------------------------------------------------

void rm_read_cursor()
{
    rm_register_frame out;
    video(0x0300, 0, 0, 0, &out);
    rm_page.display.cursor_column = out.dl();
    rm_page.display.cursor_row = out.dh();
    if ((out.ch() & 0x20) || (out.cl() & 0x1F) < (out.ch() & 0x1F))
        rm_page.display.display_flags |= 1;
}

void rm_capture_video_state()
{
    rm_read_cursor();
    rm_register_frame out;
    video(0x0F00, 0, 0, 0, &out);
    rm_page.display.video_mode = out.al() & 0x7F;
    rm_page.display.display_page = out.bh();
    rm_video_segment = rm_page.display.video_mode == 7 ? 0xB000 : 0xB800;
    rm_page.display.char_height = rm_seg_read16(0, BDA_CHAR_HEIGHT);
    u16 columns = rm_seg_read16(0, BDA_COLUMNS);
    u16 rows = rm_adapter_kind == 0 ? 25 : bios_rows();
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
    if (id & RM_REQUEST_RECALC)
        recalculate_display_end();
    return 0;
}

int rm_adapter_vga_detect()
{
    rm_register_frame out;
    video(0x1200, 0x10, 0, 0, &out);
    rm_page.display.ega_info = out.bx();
    if (out.bl() == 0x10) {
        rm_adapter_kind = 0;
    } else {
        video(0x1A00, 0, 0, 0, &out);
        if (out.al() == 0x1A) {
            rm_adapter_kind = 2;
            rm_page.display.display_kind = 1;
        } else {
            rm_adapter_kind = 1;
        }
    }
    static const rm_video_mode_record* const lists[] = {cga_modes, ega_modes, vga_modes};
    static const char* const names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
    static const int lengths[] = {1, 2, 7};
    vga_adapter().modes = const_cast<rm_video_mode_record*>(lists[rm_adapter_kind]);
    vga_adapter().name = names[rm_adapter_kind];
    return lengths[rm_adapter_kind];
}

int rm_adapter_vga_switch(rm_video_mode_record* mode)
{
    rm_register_frame out;
    video(0x0F00, 0, 0, 0, &out);
    video(out.al() == 7 ? 7 : 3);
    rm_screen_changed = 1;
    set_text_rows_after_switch(mode);
    switch (mode->id) {
    case 0x0F01: rm_vga_font_8x8(); break;
    case 0x0F02:
        video(0x1201, 0x30);
        video(0x0003);
        rm_vga_font_8x8();
        break;
    case 0x0F03: rm_vga_font_8x14(); break;
    case 0x0F05:
        rm_vga_480_line_timing();
        rm_vga_display_end(480);
        break;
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
        if (rm_heap_free() < sizeof(rm_video_mode_record))
            break;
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
        take_mode_record();
        list[count++] = r;
    }
    return count;
}

int rm_adapter_vesa_switch(rm_video_mode_record* mode)
{
    u16 v = u16(mode->id - 0x200);
    if (!vesa_mode_info(v))
        return -1;
    u16 attributes = mode_attributes();
    bool graphics;
    if (is_vesa_text(attributes)) {
        graphics = false;
    } else if (is_vesa_linear_graphics(attributes)) {
        graphics = true;
        v |= 0x4000;
    } else {
        return -1;
    }
    rm_register_frame out;
    video(0x4F02, v, 0, 0, &out);
    if (out.ax() != VESA_OK)
        return -1;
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
    rm_mem_fill(rm_page.display_edid, 0x13, sizeof rm_page.display_edid);
    if (vesa_version() < 0x0200)
        return;
    rm_register_frame in, out;
    rm_register_frame_init(&in);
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
    video(mode);
    video(0x0F00, 0, 0, 0, &out);
    rm_screen_changed = 1;
    u8 now = out.al() & 0x7F;
    if (now == mode)
        return 0;
    if (now != rm_page.display.video_mode)
        video(rm_page.display.video_mode);
    return -1;
}

int rm_adapter_bios_detect()
{
    if (rm_adapter_kind != 1 && rm_adapter_kind != 2)
        return 0;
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
        bool graphics = (rm_vga_index_read(VGA_ATTRIBUTE_INDEX, 0x10) & 1) ||
                        (rm_vga_index_read(VGA_GRAPHICS_INDEX, 0x06) & 1) ||
                        rm_vga_index_read(crtc, CRTC_CURSOR_LOCATION_LOW) != 0;
        if (graphics)
            continue;
        take_mode_record();
        list[count++] = {u16(0x100 + mode), rm_seg_read16(0, BDA_COLUMNS), bios_rows(), 0};
    }
    rm_adapter_bios_mode_scan(kept_mode);
    return count;
}

int rm_adapter_bios_switch(rm_video_mode_record* mode) { return rm_adapter_bios_mode_scan(u8(mode->id)); }

// ---- VGA register routines ----------------------------------------------------------------

u16 rm_crtc_port() { return rm_port_access_ops.read8(VGA_MISC_READ) & 1 ? CRTC_COLOUR : CRTC_MONO; }

u8 rm_vga_index_read(u16 port, u8 index)
{
    rm_port_access_ops.write8(index, port);
    return rm_port_access_ops.read8(u16(port + 1));
}

void rm_vga_index_write(u8 value, u16 port, u8 index) { rm_port_access_ops.write16(u16(value << 8 | index), port); }

void rm_vga_font_8x8()
{
    video(0x1112);
    video(0x1200, 0x20);
    video(0x1201, 0x34);
    video(0x0100, 0, 0x0607);
}

void rm_vga_font_8x14()
{
    video(0x1111);
    video(0x1201, 0x34);
    video(0x0100, 0, 0x0B0C);
}

void rm_vga_480_line_timing()
{
    u16 crtc = rm_crtc_port();
    static const u8 timing[][2] = {
        {CRTC_RETRACE_END, 0x0C}, {CRTC_VERTICAL_TOTAL, 0x0B}, {CRTC_OVERFLOW, 0x3E}, {CRTC_RETRACE_START, 0xEA},
        {CRTC_DISPLAY_END, 0xDF}, {CRTC_BLANK_START, 0xE7},    {CRTC_BLANK_END, 0x04},
    };
    for (auto& t : timing)
        rm_vga_index_write(t[1], crtc, t[0]);
    rm_port_access_ops.write8(u8((rm_port_access_ops.read8(VGA_MISC_READ) & 0x0D) | 0xE2), VGA_MISC_WRITE);
}

void rm_vga_display_end(u16 lines)
{
    u16 crtc = rm_crtc_port();
    rm_vga_index_write(0x3E, crtc, CRTC_OVERFLOW);
    rm_vga_index_write(u8((lines - 1) & 0xFF), crtc, CRTC_DISPLAY_END);
}

// ---- keyboard and clock ----------------------------------------------------------------------

bool rm_key_pending()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_KEYBOARD, 0x0100, 0, 0, 0, &out);
    return !out.zero();
}

u8 rm_read_key()
{
    rm_register_frame out;
    rm_bios_call_with(BIOS_KEYBOARD, 0x0000, 0, 0, 0, &out);
    return out.al();
}

void rm_flush_keys()
{
    while (rm_key_pending())
        rm_read_key();
}

u8 rm_rtc_seconds()
{
    u8 seconds;
    rtc_seconds(seconds);
    return seconds;
}

u8 rm_read_key_timeout()
{
    u8 t = rm_rtc_seconds();
    u8 left = MENU_TIMEOUT_SECONDS;
    u32 clock_failures = 0;
    for (;;) {
        if (rm_key_pending())
            return rm_read_key();
        u8 now;
        if (!rtc_seconds(now)) {
            // No clock to count seconds by: a bounded number of tries.
            rm_port_delay();
            if (++clock_failures >= CLOCK_FAILURE_LIMIT)
                return 0;
            continue;
        }
        if (now != t) {
            if (--left == 0)
                return 0;
            t = now;
        }
    }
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
            id = mode_menu();
        if (!rm_set_video_mode(id))
            break;
        rm_print("Undefined video mode number: %x\n", id);
        id = RM_REQUEST_ASK;
    }
    rm_page.header.requested_video_mode = id;
    rm_adapter_vesa_edid();
    if (!rm_graphic_mode)
        rm_capture_video_state();
    if (rm_screen_changed)
        restore_screen();
}

} // namespace boot
