/* Memory blocks from size classes. kmalloc with a size known at compile
 * time goes to the class's cache through kmalloc_trace, other sizes through
 * __kmalloc. Every block is tracked: tests check for leaks and can make the
 * n-th allocation fail. */
#pragma once

#include "olvek/gfp.h"
#include "olvek/types.h"

struct kmem_cache;

#define KMALLOC_MIN_SHIFT 3
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)

OLVEK_BEGIN_DECLS
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
void *kmalloc_trace(struct kmem_cache *s, gfp_t flags, size_t size);
void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *block);
OLVEK_END_DECLS

/* Class index: the smallest power of two that holds the size. */
static inline unsigned int kmalloc_index(size_t size)
{
    unsigned int shift = KMALLOC_MIN_SHIFT;
    while ((1UL << shift) < size)
        ++shift;
    return shift;
}

static inline __attribute__((always_inline)) void *kmalloc(size_t size, gfp_t flags)
{
    if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CACHE_SIZE)
        return kmalloc_trace(kmalloc_caches[kmalloc_index(size)], flags, size);
    return __kmalloc(size, flags);
}

static inline __attribute__((always_inline)) void *kzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}
