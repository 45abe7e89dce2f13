// A stack for code whose locals a 32-bit firmware model must tell apart from
// simulated physical memory: its host addresses have their low 32 bits in
// sim::host_stack_window (sim/machine.h). The boot tests' main runs every
// test on it; fuzz targets that call a 32-bit firmware model run each input
// on it.
#pragma once

namespace sim {

// Runs body(context) on that stack, in a thread of its own, and returns its
// result; -1 when the stack cannot be placed or the thread not started.
// One caller at a time.
int run_on_test_stack(int (*body)(void*), void* context);

} // namespace sim
