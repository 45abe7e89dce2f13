/* Per-processor blocks. An allocation returns the address of processor
 * 0's copy; processor n's copy lies __per_cpu_offset[n] bytes further. */
#pragma once

#include "olvek/gfp.h"
#include "olvek/types.h"

#define NR_CPUS 8

OLVEK_BEGIN_DECLS
extern unsigned long __per_cpu_offset[NR_CPUS];
/* The virtual processor that the calling task runs on. */
int raw_smp_processor_id(void);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);
OLVEK_END_DECLS

#define per_cpu_ptr(ptr, cpu) \
    ((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[(cpu)]))
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, raw_smp_processor_id())
#define smp_processor_id() raw_smp_processor_id()
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < NR_CPUS; ++(cpu))

#define alloc_percpu_gfp(type, gfp) \
    ((type *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
