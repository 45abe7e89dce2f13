// Host side of the kernel-entry seam: the jump is recorded, not taken, and
// the running case ends as at a halt (sim::run_until_halt returns true).
#pragma once

#include "arch/x86/types.h"

namespace sim {

struct kernel_jump {
    bool taken = false;
    boot::u64 entry = 0; // the address jumped to
    boot::u64 rsi = 0;   // what RSI held
};

// The last jump since the test cleared it (assign {}).
kernel_jump& last_kernel_jump();

} // namespace sim
