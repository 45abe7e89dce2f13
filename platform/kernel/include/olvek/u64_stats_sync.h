/* 64-bit counters that one processor updates and any processor reads
 * whole. On a 64-bit machine no sequence count is needed: an update is a
 * plain load, add and store of the processor's own word, never a locked
 * instruction; readers load each word once. */
#pragma once

#include "olvek/types.h"

typedef struct {
    u64 v;
} u64_stats_t;

/* Empty: a 64-bit counter is read whole. */
struct u64_stats_sync {
    char unused[0];
};

static inline u64 u64_stats_read(const u64_stats_t *p)
{
    return __atomic_load_n(&p->v, __ATOMIC_RELAXED);
}

static inline void u64_stats_add(u64_stats_t *p, unsigned long val)
{
    __atomic_store_n(&p->v, __atomic_load_n(&p->v, __ATOMIC_RELAXED) + val, __ATOMIC_RELAXED);
}

static inline void u64_stats_inc(u64_stats_t *p)
{
    u64_stats_add(p, 1);
}

static inline void u64_stats_init(struct u64_stats_sync *syncp)
{
    (void)syncp;
}

static inline void u64_stats_update_begin(struct u64_stats_sync *syncp)
{
    (void)syncp;
}

static inline void u64_stats_update_end(struct u64_stats_sync *syncp)
{
    (void)syncp;
}
