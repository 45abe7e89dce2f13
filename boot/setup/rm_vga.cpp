/*
 * Reads and writes indexed VGA registers through an index port and the data port behind it, and
 * builds the 480-line timing and the display-end changes on that; the fonts come from BIOS calls.
 * The timing table writes its own display end and overflow values, so callers set their final
 * display end after it.
 */
#include "setup/rm_vga.h"

#include "setup/rm_video.h"
#include "setup/rm_video_bios.h"

namespace boot {
namespace {

constexpr u16 VGA_MISC_WRITE = 0x3C2;
constexpr u16 VGA_MISC_READ = 0x3CC;
constexpr u16 CRTC_COLOUR = 0x3D4;
constexpr u16 CRTC_MONO = 0x3B4;

} // namespace

// Bit 0 of the miscellaneous output register tells at which address the CRT controller answers.
u16 rm_crtc_port() { return rm_port_access_ops.read8(VGA_MISC_READ) & 1 ? CRTC_COLOUR : CRTC_MONO; }

u8 rm_vga_index_read(u16 port, u8 index)
{
    rm_port_access_ops.write8(index, port);
    return rm_port_access_ops.read8(u16(port + 1));
}

// The low byte reaches the index port and the high byte the data port: value 0xDF for index 0x12
// goes out as 0xDF12.
void rm_vga_index_write(u8 value, u16 port, u8 index) { rm_port_access_ops.write16(u16(value << 8 | index), port); }

void rm_vga_font_8x8()
{
    rm_video_call(0x1112);
    rm_video_call(0x1200, 0x20);
    rm_video_call(0x1201, 0x34);
    rm_video_call(0x0100, 0, 0x0607);
}

void rm_vga_font_8x14()
{
    rm_video_call(0x1111);
    rm_video_call(0x1201, 0x34);
    rm_video_call(0x0100, 0, 0x0B0C);
}

void rm_vga_480_line_timing()
{
    u16 crtc = rm_crtc_port();
    static const u8 timing[][2] = {
        {CRTC_RETRACE_END, 0x0C}, {CRTC_VERTICAL_TOTAL, 0x0B}, {CRTC_OVERFLOW, 0x3E}, {CRTC_RETRACE_START, 0xEA},
        {CRTC_DISPLAY_END, 0xDF}, {CRTC_BLANK_START, 0xE7},    {CRTC_BLANK_END, 0x04},
    };
    // The retrace end must go first: its bit 7 write-protects CRTC registers 0 to 7, and 0x0C
    // clears it for the total and overflow writes.
    for (auto& t : timing)
        rm_vga_index_write(t[1], crtc, t[0]);
    rm_port_access_ops.write8(u8((rm_port_access_ops.read8(VGA_MISC_READ) & 0x0D) | 0xE2), VGA_MISC_WRITE);
}

void rm_vga_display_end(u16 lines)
{
    u16 crtc = rm_crtc_port();
    // Overflow 0x3E holds bit 8 of the display end as 1 and bit 9 as 0, which fits 257 to 512
    // lines: 480 gives 479 = 0x1DF, low byte 0xDF.
    rm_vga_index_write(0x3E, crtc, CRTC_OVERFLOW);
    rm_vga_index_write(u8((lines - 1) & 0xFF), crtc, CRTC_DISPLAY_END);
}

void rm_vga_recalculate_display_end()
{
    u16 font = rm_seg_read8(0, BDA_CHAR_HEIGHT);
    u16 rows = rm_forced_rows ? rm_forced_rows : rm_bios_rows();
    u16 lines = u16(rows * font - 1);
    u16 crtc = rm_crtc_port();
    rm_vga_index_write(rm_vga_index_read(crtc, CRTC_RETRACE_END) & 0x7F, crtc, CRTC_RETRACE_END);
    rm_vga_index_write(u8(lines), crtc, CRTC_DISPLAY_END);
    u8 overflow = rm_vga_index_read(crtc, CRTC_OVERFLOW);
    // Bits 8 and 9 of the last line go to overflow bits 1 and 6. With 50 rows of 8 lines it is 399
    // = 0x18F: 0x8F above, 0x02 here.
    overflow = u8((overflow & 0xBD) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40));
    rm_vga_index_write(overflow, crtc, CRTC_OVERFLOW);
}

} // namespace boot
