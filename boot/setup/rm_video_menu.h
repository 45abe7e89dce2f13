// The video mode menu: the listed modes of every adapter, then the mode
// the user types ("scan" probes the unsafe adapters and lists again).
#pragma once

#include "arch/x86/types.h"

namespace boot {

// The chosen mode id; RM_MODE_CURRENT for <SPACE>, an empty entry or the
// 30-second timeout.
u16 rm_mode_menu();

} // namespace boot
