// Whether the firmware that started the image is 64-bit (native calls) or
// 32-bit (mixed mode). The 32-bit entry code reads it to choose its
// continuation; the 32-bit EFI entries clear it before anything else runs.
#pragma once

#include "arch/x86/types.h"

namespace boot {

extern "C" {
// 1 at load; any other value sends entry32 to the 32-bit firmware landing.
extern u8 firmware_is_64bit;
}

// The one test of the width, in entry32's sense: native calls and 64-bit
// tables only when the flag is exactly 1.
inline bool native_firmware() { return firmware_is_64bit == 1; }

} // namespace boot
