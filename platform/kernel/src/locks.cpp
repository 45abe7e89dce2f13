// Sleeping locks with owner tracking.
//
// The state word has three values (0 free, 1 held, 2 held with waiters),
// so that a release without waiters wakes nobody. Waiting and waking go
// through the C++ atomic wait on the word; acquire and release orderings on
// it are what make the lock a synchronisation point for the thread
// sanitizer too.
#include "internal.h"
#include "kernel/task.h"

#include <atomic>
#include <thread>

#include "olvek/mutex.h"
#include "olvek/rwsem.h"
#include "olvek/spinlock.h"

namespace kernel::detail {
namespace {

// The word lives in a C record shared with the modules, so it is reached
// through an atomic reference rather than declared atomic.
std::atomic_ref<u32> state_of(rt_mutex_base* l)
{
    return std::atomic_ref<u32>(l->state);
}

void wait_while_contended(rt_mutex_base* l)
{
    state_of(l).wait(2, std::memory_order_relaxed);
}

void wake_one_waiter(rt_mutex_base* l)
{
    state_of(l).notify_one();
}

const char* lock_name(const rt_mutex_base* l)
{
    return l->name ? l->name : "(unnamed lock)";
}

void take(rt_mutex_base* l, const char* kind)
{
    task* self = &current_task();
    if (self->irq_mask_depth > 0)
        kernel::bug("%s %s taken with local interrupts masked", kind, lock_name(l));
    if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == self)
        kernel::bug("%s %s taken twice by the same task", kind, lock_name(l));

    auto state = state_of(l);
    u32 c = 0;
    if (!state.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (c != 2)
            c = state.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            wait_while_contended(l);
            c = state.exchange(2, std::memory_order_acquire);
        }
    }
    __atomic_store_n(&l->owner, self, __ATOMIC_RELAXED);
}

void release(rt_mutex_base* l, const char* kind)
{
    if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) != &current_task())
        kernel::bug("%s %s released by a task that does not hold it", kind, lock_name(l));
    __atomic_store_n(&l->owner, nullptr, __ATOMIC_RELAXED);
    auto state = state_of(l);
    if (state.fetch_sub(1, std::memory_order_release) != 1) {
        state.store(0, std::memory_order_release);
        wake_one_waiter(l);
    }
}

} // namespace

bool holds(const rt_mutex_base* lock)
{
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == &current_task();
}

} // namespace kernel::detail

using namespace kernel::detail;

extern "C" {

void rt_mutex_base_init(struct rt_mutex_base* rtb)
{
    rtb->state = 0;
    rtb->reserved = 0;
    rtb->owner = nullptr;
    rtb->name = nullptr;
    rtb->key = nullptr;
}

void rt_spin_lock(spinlock_t* lock)
{
    take(&lock->lock, "spin lock");
}

void rt_spin_unlock(spinlock_t* lock)
{
    release(&lock->lock, "spin lock");
}

void __mutex_rt_init(struct mutex* lock, const char* name, struct lock_class_key* key)
{
    rt_mutex_base_init(&lock->rtmutex);
    lock->rtmutex.name = name;
    lock->rtmutex.key = key;
}

void mutex_lock(struct mutex* lock)
{
    take(&lock->rtmutex, "mutex");
}

void mutex_unlock(struct mutex* lock)
{
    release(&lock->rtmutex, "mutex");
}

// The semaphore is rarely contended (module load and unload), so waiting
// is a polite spin.
void down_read(struct rw_semaphore* sem)
{
    assert_may_sleep("down_read");
    if (__atomic_load_n(&sem->owner, __ATOMIC_RELAXED) == &current_task())
        kernel::bug("down_read of %s while holding it for writing", sem->name);
    for (;;) {
        long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
        if (c >= 0 && __atomic_compare_exchange_n(&sem->count, &c, c + 1, false, __ATOMIC_ACQUIRE,
                                                  __ATOMIC_RELAXED))
            return;
        std::this_thread::yield();
    }
}

void up_read(struct rw_semaphore* sem)
{
    if (__atomic_fetch_sub(&sem->count, 1, __ATOMIC_RELEASE) <= 0)
        kernel::bug("up_read of %s that no reader holds", sem->name);
}

void down_write(struct rw_semaphore* sem)
{
    assert_may_sleep("down_write");
    if (__atomic_load_n(&sem->owner, __ATOMIC_RELAXED) == &current_task())
        kernel::bug("down_write of %s taken twice by the same task", sem->name);
    for (;;) {
        long c = 0;
        if (__atomic_compare_exchange_n(&sem->count, &c, -1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        std::this_thread::yield();
    }
    __atomic_store_n(&sem->owner, &current_task(), __ATOMIC_RELAXED);
}

void up_write(struct rw_semaphore* sem)
{
    if (__atomic_load_n(&sem->owner, __ATOMIC_RELAXED) != &current_task())
        kernel::bug("up_write of %s by a task that does not hold it", sem->name);
    __atomic_store_n(&sem->owner, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&sem->count, 0, __ATOMIC_RELEASE);
}

} // extern "C"
