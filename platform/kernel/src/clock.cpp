// The virtual clock: jiffies count ticks of it, busy waits advance it.
#include "internal.h"
#include "kernel/clock.h"

#include <atomic>
#include <mutex>

#include "olvek/delay.h"
#include "olvek/jiffies.h"

namespace kernel {
namespace {

// Starts five minutes before the 32-bit wrap, as the tick counter does,
// so that comparisons that ignore wrapping show up early.
constexpr unsigned long initial_jiffies = static_cast<unsigned long>(static_cast<unsigned int>(-300 * HZ));
constexpr std::uint64_t ns_per_tick = 1'000'000'000ull / HZ;

std::mutex clock_lock;
std::uint64_t clock_ns;
thread_local std::uint64_t udelay_us;

void advance_locked(std::uint64_t ns)
{
    std::lock_guard guard(clock_lock);
    clock_ns += ns;
    __atomic_store_n(&jiffies, initial_jiffies + clock_ns / ns_per_tick, __ATOMIC_RELAXED);
}

} // namespace

std::uint64_t now_ns()
{
    std::lock_guard guard(clock_lock);
    return clock_ns;
}

void advance_ns(std::uint64_t ns)
{
    advance_locked(ns);
}

void advance_jiffies(unsigned long ticks)
{
    advance_locked(ticks * ns_per_tick);
    detail::run_watchdogs();
}

std::uint64_t udelay_total_us()
{
    return udelay_us;
}

void reset_udelay_total()
{
    udelay_us = 0;
}

} // namespace kernel

extern "C" {

volatile unsigned long jiffies = kernel::initial_jiffies;

void __const_udelay(unsigned long usecs)
{
    std::uint64_t us = usecs;
    kernel::udelay_us += us;
    kernel::advance_locked(us * 1000);
}

} // extern "C"
