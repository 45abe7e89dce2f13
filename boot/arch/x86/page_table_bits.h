/*
 * Page-table entry bits and the entry values built from them: the entry
 * code's 4 GiB map is written in assembly, every later table in C++.
 */
#pragma once

#include "arch/x86/abi_u64.h"

#define PTE_PRESENT	ABI_U64(0x001)
#define PTE_WRITABLE	ABI_U64(0x002)
#define PTE_USER	ABI_U64(0x004)
#define PTE_ACCESSED	ABI_U64(0x020)
#define PTE_DIRTY	ABI_U64(0x040)
#define PTE_LARGE	ABI_U64(0x080) /* 2 MiB or 1 GiB leaf in a level-2 or level-3 table */
#define PTE_GLOBAL	ABI_U64(0x100)

#define PAGE_4K		ABI_U64(0x1000)
#define PAGE_2M		ABI_U64(0x200000)

/* The entry code's 4 GiB map: entries that name a table, and its 2 MiB
   leaves. */
#define ENTRY32_TABLE_FLAGS	(PTE_PRESENT | PTE_WRITABLE | PTE_USER)
#define ENTRY32_LEAF_FLAGS	(PTE_PRESENT | PTE_WRITABLE | PTE_LARGE | PTE_GLOBAL)
/* The one entry of a 5-level top table that hands the whole 4-level map
   down as the first 256 TiB. */
#define TOP_ENTRY_FLAGS		(PTE_PRESENT | PTE_WRITABLE | PTE_USER | PTE_ACCESSED | PTE_DIRTY)

#ifndef __ASSEMBLER__
static_assert(ENTRY32_TABLE_FLAGS == 0x007 && ENTRY32_LEAF_FLAGS == 0x183 && TOP_ENTRY_FLAGS == 0x067);
#endif
