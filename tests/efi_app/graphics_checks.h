// Screen-description checks of the EFI test application.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// Describes and paints the screen as the stub would, for the firmware's mode
// and the requested one, and reports on the serial port; false when a
// description is unsound or (with the runner) a key wait failed.
bool graphics_checks(u64 image_handle);

} // namespace boot
