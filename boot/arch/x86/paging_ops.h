// Paging primitives beyond plain register access: loads of CR3 and CR4 that
// change the translation in force, cache-line flushes and fences around an
// encryption change, a read that must go through the page tables, and the
// call into the copied paging-level trampoline. The image executes them
// (image/paging_ops.cpp); the host simulation runs them against its MMU
// (sim/mmu.cpp), which drops cached translations at each load.
#pragma once

#include "arch/x86/control_bits.h"
#include "arch/x86/types.h"

namespace boot::x86 {

// CR3 := value. Every cached translation that is not global is dropped,
// also when value is the table already in force.
void load_page_table(u64 value);

// CR4 := value, for changes of the paging controls (PGE, PAE, LA57): all
// cached translations are dropped, global ones included.
void load_paging_cr4(u64 value);

// CLFLUSH of the cache line that holds address.
void flush_cache_line(u64 address);

// MFENCE: every earlier load and store is globally visible before any
// later one.
void memory_fence();

// Reads the 8-byte word at address through the page tables and discards
// it; an unmapped address takes the page fault first.
void touch_u64(u64 address);

// Calls the relocated trampoline copy at code with the new top-level table
// as its argument (both below 4 GiB); returns with CR3 = top_table and LA57
// toggled.
void run_paging_trampoline(u64 code, u64 top_table);

// CR4 and EFER bits of the paging mode.
inline constexpr u64 CR4_PAE = 1u << CR4_PAE_BIT;
inline constexpr u64 CR4_PGE = 1u << 7;
inline constexpr u64 CR4_LA57 = 1u << 12;
inline constexpr u32 MSR_EFER = 0xC0000080;
inline constexpr u64 EFER_LME = 1u << EFER_LME_BIT;
inline constexpr u64 CR0_PG = 1ull << CR0_PG_BIT;

inline constexpr u64 CACHE_LINE = 64;

} // namespace boot::x86
