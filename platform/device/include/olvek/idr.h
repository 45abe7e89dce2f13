/* Id allocator: small integers mapped to pointers. Callers serialise
 * allocation and removal with a lock of their own; idr_preload() lets an
 * allocation under a lock that must not wait for memory use memory taken
 * before the lock. */
#pragma once

#include "olvek/gfp.h"
#include "olvek/types.h"

struct idr_entry;

struct idr {
    struct idr_entry *head; /* in id order */
};

#define IDR_INIT(name) { 0 }
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

OLVEK_BEGIN_DECLS
/* Sets aside memory for one allocation by the calling task. */
void idr_preload(gfp_t gfp);
/* Gives back what the task's allocations did not use. */
void idr_preload_end(void);
/* The lowest free id in [start, end) (end <= 0: no upper bound) mapped to
 * ptr; -12 without memory, -28 when the range is full, -22 for start < 0. */
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_find(const struct idr *idr, unsigned long id);
OLVEK_END_DECLS
