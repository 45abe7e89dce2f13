/* Sleeping mutexes (real-time build). */
#pragma once

#include "olvek/spinlock.h"

/* Wraps the real-time mutex base, so a contended lock puts the task to sleep. */
struct mutex {
    struct rt_mutex_base rtmutex;
};

OLVEK_BEGIN_DECLS
void __mutex_rt_init(struct mutex *lock, const char *name, struct lock_class_key *key);
/* May sleep, so it must not be called while local interrupts are masked. */
void mutex_lock(struct mutex *lock);
/* Has to be called by the task that holds the lock. */
void mutex_unlock(struct mutex *lock);
OLVEK_END_DECLS

#define mutex_init(mutex)                                \
    do {                                                 \
        static struct lock_class_key __key;              \
        __mutex_rt_init((mutex), #mutex, &__key);        \
    } while (0)

#define DEFINE_MUTEX(name) struct mutex name = { { 0, 0, 0, #name, 0 } }
