// Tasks and virtual processors of the hosted platform (test side).
//
// Every host thread is a task. A task runs on one of NR_CPUS virtual
// processors (0 unless it says otherwise) and has its own local-interrupt
// mask. bug() is how the platform fails loudly: it prints
// "platform misuse: ..." and aborts, so tests check it with EXPECT_DEATH.
#pragma once

#include <cstdarg>

namespace kernel {

// Moves the calling task to virtual processor cpu (0 .. NR_CPUS-1).
void set_cpu(int cpu);
int current_cpu();
bool irqs_masked();

[[noreturn]] void bug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace kernel
