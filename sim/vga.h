// Host model of a VGA text adapter: the CRT controller's index/data register
// pair and the 32 KiB text window in simulated physical memory (colour at
// 0xB8000 with the controller at 0x3D4, monochrome at 0xB0000 with 0x3B4).
#pragma once

#include "machine.h"

#include <string>

namespace sim {

class vga_text : public port_device {
public:
    static constexpr u64 COLOUR_MEMORY = 0xB8000;
    static constexpr u16 COLOUR_CRTC = 0x3D4;
    static constexpr u64 MONO_MEMORY = 0xB0000;
    static constexpr u16 MONO_CRTC = 0x3B4;
    static constexpr u64 WINDOW = 0x8000;
    enum crtc_register : u8 {
        CURSOR_LOCATION_HIGH = 0x0E,
        CURSOR_LOCATION_LOW = 0x0F,
    };

    // Maps the text window (guarded on both sides, so a write beyond it
    // fails the case) and attaches the controller at crtc_index and
    // crtc_index + 1. Create it after sim::reset(); keep it for the case.
    explicit vga_text(u64 memory = COLOUR_MEMORY, u16 crtc_index = COLOUR_CRTC);

    u8 crtc(u8 index) const { return crtc_[index % CRTC_REGISTERS]; }
    u16 cursor_location() const { return u16(crtc(CURSOR_LOCATION_HIGH) << 8 | crtc(CURSOR_LOCATION_LOW)); }

    // Cells of a screen that is `columns` wide.
    u8 character(u32 row, u32 column, u32 columns) const;
    u8 attribute(u32 row, u32 column, u32 columns) const;
    std::string row_text(u32 row, u32 columns) const;
    // Every cell of the window := (character, attribute).
    void fill(u8 character, u8 attribute);
    u8* window() const;

    u32 read(u16 port, int width) override;
    void write(u16 port, int width, u32 value) override;

private:
    static constexpr int CRTC_REGISTERS = 0x19;
    const u8* cell(u32 row, u32 column, u32 columns) const;

    u64 memory_;
    u16 crtc_index_port_;
    u8 index_ = 0;
    u8 crtc_[CRTC_REGISTERS] = {};
};

} // namespace sim
