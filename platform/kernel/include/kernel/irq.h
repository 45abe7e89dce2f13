// Interrupt lines (test side). A simulated device drives a line's level;
// the line's handler thread runs the handler while the level is high and
// the line is enabled (depth 0).
#pragma once

namespace kernel {

void set_irq_level(unsigned irq, bool asserted);
int irq_depth(unsigned irq);
// Waits until the line's handler is not running and will not start again
// (line low or disabled).
void wait_irq_idle(unsigned irq);
// Number of handler runs on the line since it was requested.
unsigned long irq_runs(unsigned irq);

} // namespace kernel
