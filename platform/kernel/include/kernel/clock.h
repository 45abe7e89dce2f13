// The virtual clock (test side). jiffies and __const_udelay run on it;
// nothing ever spins. advance_jiffies() also runs the platform's timers
// (the transmit watchdog of every running network device) in the calling
// task.
#pragma once

#include <cstdint>

namespace kernel {

std::uint64_t now_ns();
void advance_ns(std::uint64_t ns);
void advance_jiffies(unsigned long ticks);
// Busy-wait time the calling task has spent in __const_udelay, in µs.
std::uint64_t udelay_total_us();
void reset_udelay_total();

} // namespace kernel
