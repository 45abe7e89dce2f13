/* Basic types, list heads and access helpers shared by every platform header.
 * Every olvek/ header compiles as C and as C++. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
/* Gives declarations C linkage under C++; in C the pair expands to nothing. */
#define OLVEK_BEGIN_DECLS extern "C" {
#define OLVEK_END_DECLS }
#else
#define OLVEK_BEGIN_DECLS
#define OLVEK_END_DECLS
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
/* Plain aliases: the compiler does not notice when big-endian and native values are mixed. */
typedef u16 __be16;
typedef u32 __be32;
typedef unsigned int gfp_t;
typedef u64 netdev_features_t;

#define __used __attribute__((used))
#define __section(s) __attribute__((section(s)))
#define __aligned(n) __attribute__((aligned(n)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
/* The double negation turns any nonzero value into 1, so that it matches the expected value. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* Valid for true arrays only; on a pointer it would divide the pointer's size. */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define BIT(n) (1UL << (n))
#define BIT_ULL(n) (1ULL << (n))
/* Rounds up to a power of two: for x 13 and a 8, 13 + 7 is 20, and clearing the low three bits
   gives 16. The cast gives the mask the width of x, so the upper half of a 64-bit x survives. */
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))

#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - offsetof(type, member)))

/* Single whole-word accesses that another processor may make at the same
 * time; compiled to plain loads and stores. */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

/* Circular and doubly linked: an empty head points to itself, so insertion and removal need no
   null checks. */
struct list_head {
    struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    list->next = list;
    list->prev = list;
}

static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
    entry->prev = head->prev;
    entry->next = head;
    /* The old tail is reached through head->prev, so this store must come before head->prev is
       replaced. */
    head->prev->next = entry;
    head->prev = entry;
}

static inline void list_del(struct list_head *entry)
{
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    /* A removed entry points to itself, so list_empty on it is true and a second list_del changes
       nothing else. */
    entry->next = entry;
    entry->prev = entry;
}

static inline bool list_empty(const struct list_head *head)
{
    return head->next == head;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)

/* The step reads pos->member.next after the body has run, so the body must not remove or free pos:
   after list_del the entry points to itself and the loop would never end. */
#define list_for_each_entry(pos, head, member)                                      \
    for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))
