// Tasks, virtual processors and the local interrupt mask.
#include "internal.h"
#include "kernel/task.h"

#include <cstdio>
#include <cstdlib>

#include "olvek/irqflags.h"
#include "olvek/percpu.h"

namespace kernel {
namespace detail {

// Every host thread gets its own task on first use, so the processor number and mask state need no
// locking.
task& current_task()
{
    thread_local task self;
    return self;
}

void assert_may_sleep(const char* what)
{
    if (current_task().irq_mask_depth > 0)
        bug("%s: sleeping with local interrupts masked", what);
}

} // namespace detail

void set_cpu(int cpu)
{
    if (cpu < 0 || cpu >= NR_CPUS)
        bug("set_cpu: no virtual processor %d", cpu);
    detail::current_task().cpu = cpu;
}

int current_cpu()
{
    return detail::current_task().cpu;
}

bool irqs_masked()
{
    return detail::current_task().irq_mask_depth > 0;
}

// Never returns, so callers need no error path after it. The flush comes first because abort need
// not write out buffered streams.
void bug(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("platform misuse: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stderr);
    std::abort();
}

} // namespace kernel

extern "C" {

int raw_smp_processor_id(void)
{
    return kernel::detail::current_task().cpu;
}

// Sets the depth rather than counting, so a single enable unmasks after any number of disables.
void arch_local_irq_disable(void)
{
    kernel::detail::current_task().irq_mask_depth = 1;
}

void arch_local_irq_enable(void)
{
    kernel::detail::current_task().irq_mask_depth = 0;
}

// Returns the earlier state so that pairs nest: an outer save yields 0 and an inner one 1, so the
// inner restore stays masked and the outer one unmasks.
unsigned long arch_local_irq_save(void)
{
    auto& t = kernel::detail::current_task();
    unsigned long was = t.irq_mask_depth;
    t.irq_mask_depth = 1;
    return was;
}

void arch_local_irq_restore(unsigned long flags)
{
    kernel::detail::current_task().irq_mask_depth = flags ? 1 : 0;
}

} // extern "C"
