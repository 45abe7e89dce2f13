// The last instructions of every road that starts the kernel itself:
// interrupts disabled, then a jump to its 64-bit entry with the boot
// parameter page in RSI, on the stack and page tables in force. The image
// jumps (image/kernel_entry.cpp); the host simulation records the two
// values and ends the running case (sim/kernel_entry.h).
#pragma once

#include "arch/x86/types.h"

namespace boot::x86 {

[[noreturn]] void enter_kernel(u64 entry, u64 page);

} // namespace boot::x86
