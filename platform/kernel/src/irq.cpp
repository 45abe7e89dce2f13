// Interrupt lines: one handler thread per requested line, level-triggered
// delivery, and disable depth counting.
#include "internal.h"
#include "kernel/irq.h"
#include "kernel/task.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "olvek/interrupt.h"
#include "olvek/printk.h"

namespace kernel {
namespace {

// A line that stays asserted while its handler keeps answering "not mine"
// is switched off after this many runs in a row.
constexpr unsigned long unhandled_limit = 100000;

// State of one line. Its lock guards the fields, and changed is signalled when a waiter's
// condition may have become true.
struct line {
    std::mutex lock;
    std::condition_variable changed;
    bool asserted = false;
    // Number of disables not yet undone; the handler runs only at 0.
    int depth = 0;
    // True while the handler executes without the lock, which is what disable_irq and
    // wait_irq_idle wait on.
    bool running = false;
    bool stopping = false;
    irq_handler_t handler = nullptr;
    void* dev_id = nullptr;
    std::string name;
    std::thread thread;
    unsigned long runs = 0;
    unsigned long unhandled = 0;

    bool may_run() const { return asserted && depth == 0 && handler; }
};

std::mutex lines_lock;
std::map<unsigned, std::unique_ptr<line>> lines;

// Creates the record on first use, so a line's level or depth can be set before a handler is
// requested. Records are never erased and live behind unique_ptr, so the returned reference stays
// valid after lines_lock is released.
line& get(unsigned irq)
{
    std::lock_guard guard(lines_lock);
    auto& l = lines[irq];
    if (!l)
        l = std::make_unique<line>();
    return *l;
}

void handler_thread(unsigned irq, line* l)
{
    // Lets free_irq and disable_irq recognise a call from this line's own handler, which would
    // wait for itself.
    detail::current_task().irq_thread = irq;
    std::unique_lock guard(l->lock);
    for (;;) {
        l->changed.wait(guard, [l] { return l->stopping || l->may_run(); });
        if (l->stopping)
            return;
        l->running = true;
        // Copied under the lock, which is dropped for the call so that the handler can itself use
        // functions that lock the line, such as disable_irq_nosync.
        auto handler = l->handler;
        void* dev_id = l->dev_id;
        guard.unlock();
        irqreturn_t r = handler(static_cast<int>(irq), dev_id);
        guard.lock();
        l->running = false;
        ++l->runs;
        // Any answer other than IRQ_NONE restarts the count, so only an unbroken series reaches
        // the limit.
        l->unhandled = (r == IRQ_NONE) ? l->unhandled + 1 : 0;
        if (l->unhandled >= unhandled_limit) {
            // Switching off is one more disable level, so a single enable_irq undoes it if the
            // depth was 0 before.
            ++l->depth;
            l->unhandled = 0;
            guard.unlock();
            _printk(KERN_ERR "irq %u: %lu runs in a row left the line unhandled; the line is switched off\n", irq,
                    unhandled_limit);
            guard.lock();
        }
        l->changed.notify_all();
        // The line is still asserted and will run again at once; yielding gives other threads a
        // chance to take the lock and lower it.
        if (r == IRQ_NONE && l->may_run()) {
            guard.unlock();
            std::this_thread::yield();
            guard.lock();
        }
    }
}

} // namespace

// Delivery follows the level: while it stays asserted the handler is run again and again, so
// something must lower it, often the handler's own work on the device.
void set_irq_level(unsigned irq, bool asserted)
{
    line& l = get(irq);
    std::lock_guard guard(l.lock);
    l.asserted = asserted;
    l.changed.notify_all();
}

int irq_depth(unsigned irq)
{
    line& l = get(irq);
    std::lock_guard guard(l.lock);
    return l.depth;
}

// Returns when no run is in progress and none is due. A line that is asserted but disabled, or has
// no handler, counts as idle.
void wait_irq_idle(unsigned irq)
{
    line& l = get(irq);
    std::unique_lock guard(l.lock);
    l.changed.wait(guard, [&l] { return !l.running && !l.may_run(); });
}

unsigned long irq_runs(unsigned irq)
{
    line& l = get(irq);
    std::lock_guard guard(l.lock);
    return l.runs;
}

} // namespace kernel

using kernel::get;

extern "C" {

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char* name, void* dev)
{
    (void)flags;
    // Only the plain form is supported: a separate thread function or a missing handler is refused
    // with -22.
    if (thread_fn || !handler)
        return -22;
    auto& l = get(irq);
    std::lock_guard guard(l.lock);
    // Lines are not shared; a second request gets -16 until free_irq has cleared the handler.
    if (l.handler)
        return -16;
    if (l.thread.joinable())
        l.thread.join();
    l.handler = handler;
    l.dev_id = dev;
    l.name = name ? name : "";
    // A new request starts enabled, whatever disable depth was left on the line.
    l.depth = 0;
    l.runs = 0;
    l.unhandled = 0;
    l.stopping = false;
    l.thread = std::thread(kernel::handler_thread, irq, &l);
    return 0;
}

const void* free_irq(unsigned int irq, void* dev_id)
{
    auto& l = get(irq);
    if (kernel::detail::current_task().irq_thread == irq)
        kernel::bug("free_irq(%u) from its own handler", irq);
    std::unique_lock guard(l.lock);
    // The device pointer must match the one given at request time, so one driver cannot remove
    // another's handler.
    if (!l.handler || l.dev_id != dev_id) {
        guard.unlock();
        _printk(KERN_WARNING "free_irq(%u): the line has no handler for this device\n", irq);
        return nullptr;
    }
    l.stopping = true;
    l.changed.notify_all();
    // The thread needs this lock to see stopping and to finish a run in progress, so joining with
    // it held would deadlock.
    guard.unlock();
    l.thread.join();
    guard.lock();
    l.handler = nullptr;
    l.dev_id = nullptr;
    return nullptr;
}

void disable_irq_nosync(unsigned int irq)
{
    auto& l = get(irq);
    std::lock_guard guard(l.lock);
    // Does not wait, so a run in progress may still be going on at return; this form can be used
    // inside the handler.
    ++l.depth;
}

void disable_irq(unsigned int irq)
{
    auto& l = get(irq);
    if (kernel::detail::current_task().irq_thread == irq)
        kernel::bug("disable_irq(%u) from its own handler would wait for ever", irq);
    kernel::detail::assert_may_sleep("disable_irq");
    std::unique_lock guard(l.lock);
    // Raised before the wait, so no new run can start once the current one ends.
    ++l.depth;
    l.changed.wait(guard, [&l] { return !l.running; });
}

void enable_irq(unsigned int irq)
{
    auto& l = get(irq);
    std::unique_lock guard(l.lock);
    if (l.depth == 0) {
        guard.unlock();
        _printk(KERN_WARNING "enable_irq(%u): the line is not disabled\n", irq);
        return;
    }
    // Disables nest: after two, the first enable leaves depth 1 and only the second wakes the
    // thread. A level still asserted is then delivered.
    if (--l.depth == 0)
        l.changed.notify_all();
}

} // extern "C"
