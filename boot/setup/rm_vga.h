// The VGA's registers as the text modes program them: the CRT controller
// behind its index port, the fonts the BIOS loads, the 480-line timing.
#pragma once

#include "arch/x86/types.h"

namespace boot {

inline constexpr u16 VGA_ATTRIBUTE_INDEX = 0x3C0;
inline constexpr u16 VGA_GRAPHICS_INDEX = 0x3CE;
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

u16 rm_crtc_port();
u8 rm_vga_index_read(u16 port, u8 index);
void rm_vga_index_write(u8 value, u16 port, u8 index);
void rm_vga_font_8x8();
void rm_vga_font_8x14();
void rm_vga_480_line_timing();
void rm_vga_display_end(u16 lines);
// The display end from the font height and the row count in force, for a
// mode asked for with the recalculation bit.
void rm_vga_recalculate_display_end();

} // namespace boot
