// What the video files share below their public interface: the video BIOS
// call and the BIOS data area's screen fields.
#pragma once

#include "setup/rm_console.h"
#include "setup/rm_machine.h"

namespace boot {

inline constexpr u8 BIOS_VIDEO = 0x10;
inline constexpr u16 VESA_OK = 0x004F;

// BIOS data area
inline constexpr u16 BDA_COLUMNS = 0x44A;
inline constexpr u16 BDA_LAST_ROW = 0x484;
inline constexpr u16 BDA_CHAR_HEIGHT = 0x485;

void rm_video_call(u16 ax, u16 bx = 0, u16 cx = 0, u16 dx = 0, rm_register_frame* out = nullptr);
// Text rows as the BIOS keeps them (the last row's number plus one).
u8 rm_bios_rows();

} // namespace boot
