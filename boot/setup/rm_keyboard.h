// The keyboard and the real-time clock through the BIOS, for the video
// menu's prompt and its timeout.
#pragma once

#include "arch/x86/types.h"

namespace boot {

bool rm_key_pending();
u8 rm_read_key();
void rm_flush_keys();
// The clock's seconds (BCD) into seconds; false when the clock did not
// answer, seconds then holding whatever the call left.
bool rm_rtc_seconds(u8& seconds);
// A key, or 0 when none came within the menu's 30 seconds.
u8 rm_read_key_timeout();

} // namespace boot
