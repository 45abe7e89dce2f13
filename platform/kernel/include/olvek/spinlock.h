/* Locks of this real-time build. A spin lock is a sleeping lock built on
 * the real-time mutex base; both track their owner, so taking a lock twice
 * or sleeping on one with local interrupts masked stops the system with a
 * message instead of hanging. An all-zero lock is unlocked. */
#pragma once

#include "olvek/types.h"

struct lock_class_key {
    char unused;
};

/* 32 bytes: the state word, the owner, and the lock's name and class for
 * the platform's messages. */
struct rt_mutex_base {
    u32 state;
    u32 reserved;
    void *owner;
    const char *name;
    const struct lock_class_key *key;
};

typedef struct spinlock {
    struct rt_mutex_base lock;
} spinlock_t;

OLVEK_BEGIN_DECLS
void rt_mutex_base_init(struct rt_mutex_base *rtb);
void rt_spin_lock(spinlock_t *lock);
void rt_spin_unlock(spinlock_t *lock);
OLVEK_END_DECLS

#define __SPIN_LOCK_UNLOCKED(name) { { 0, 0, 0, #name, 0 } }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

#define spin_lock_init(slock)                  \
    do {                                       \
        rt_mutex_base_init(&(slock)->lock);    \
        (slock)->lock.name = #slock;           \
    } while (0)
#define spin_lock(lock) rt_spin_lock(lock)
#define spin_unlock(lock) rt_spin_unlock(lock)
/* Interrupt handlers run in threads here, so the irqsave forms only take
 * the sleeping lock. */
#define spin_lock_irqsave(lock, flags) \
    do { (void)(flags); rt_spin_lock(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) \
    do { (void)(flags); rt_spin_unlock(lock); } while (0)
#define spin_lock_bh(lock) rt_spin_lock(lock)
#define spin_unlock_bh(lock) rt_spin_unlock(lock)
