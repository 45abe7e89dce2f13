/*
 * Backs the text window with simulated physical memory and answers the controller's two ports. A
 * write to the first port selects a register and accesses to the second reach whichever one is
 * selected, so index_ carries state from one port call to the next. The cell readers and fill() go
 * straight to the window and never touch the ports.
 */
#include "vga.h"

#include <gtest/gtest.h>

namespace sim {

vga_text::vga_text(u64 memory, u16 crtc_index) : memory_(memory), crtc_index_port_(crtc_index)
{
    map_region(memory, WINDOW);
    attach(crtc_index, 2, this);
}

u8* vga_text::window() const { return host(memory_, WINDOW); }

const u8* vga_text::cell(u32 row, u32 column, u32 columns) const
{
    // A cell is two bytes, character then attribute: row 1, column 2 of an 80-column screen starts
    // at 2 * (80 + 2) = 164. Widening row first keeps the product from wrapping at 32 bits.
    return host(memory_ + 2 * (u64(row) * columns + column), 2);
}

u8 vga_text::character(u32 row, u32 column, u32 columns) const { return cell(row, column, columns)[0]; }

u8 vga_text::attribute(u32 row, u32 column, u32 columns) const { return cell(row, column, columns)[1]; }

std::string vga_text::row_text(u32 row, u32 columns) const
{
    std::string text;
    for (u32 column = 0; column < columns; ++column)
        text += char(character(row, column, columns));
    return text;
}

void vga_text::fill(u8 character, u8 attribute)
{
    u8* w = window();
    for (u64 i = 0; i < WINDOW; i += 2) {
        w[i] = character;
        w[i + 1] = attribute;
    }
}

u32 vga_text::read(u16 port, int width)
{
    if (width != 1)
        ADD_FAILURE() << "CRT controller read " << width << " bytes wide";
    if (port == crtc_index_port_)
        return index_;
    // Five index bits reach 0x1F but storage ends at 0x18, so 0x19 to 0x1F read as 0xFF and writes
    // to them are dropped.
    return index_ < CRTC_REGISTERS ? crtc_[index_] : 0xFF;
}

void vga_text::write(u16 port, int width, u32 value)
{
    if (width != 1)
        ADD_FAILURE() << "CRT controller written " << width << " bytes wide";
    if (port == crtc_index_port_)
        index_ = u8(value) & 0x1F; // the index register decodes five bits
    else if (index_ < CRTC_REGISTERS)
        crtc_[index_] = u8(value);
}

} // namespace sim
