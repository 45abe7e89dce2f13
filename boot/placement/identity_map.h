// Identity-mapping page tables: from the moved image on, every address the
// decompressor touches is its own physical address. identity_maps_setup
// takes over the tables in force (the 32-bit entry's 4 GiB map, or a fresh
// table beside a loader's), maps what the decompressor needs from the
// start and loads the result; everything else is mapped on demand, 2 MiB
// around each page fault, with kernel_ident_mapping_init.
#pragma once

#include "arch/x86/page_table_bits.h"
#include "arch/x86/types.h"
#include "decompressor/boot_params.h"

namespace boot {

// Entry bits and page sizes come from arch/x86/page_table_bits.h.
inline constexpr u64 TABLE_ENTRY_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY; // 0x63
inline constexpr u64 LARGE_LEAF_FLAGS = TABLE_ENTRY_FLAGS | PTE_LARGE | PTE_GLOBAL;           // 0x1E3

inline constexpr u64 PAGE_1G = 1ull << 30;
inline constexpr u64 SPAN_512G = 1ull << 39;

// The parameters of one identity-mapping job.
struct ident_map_params {
    // Page provider: the address of a zeroed 4 KiB page, or 0 when none is
    // left.
    u64 (*alloc)(void* context);
    void* alloc_context;
    u64 leaf_flags;    // of every leaf written (2 MiB pages here)
    u64 phys_offset;   // subtracted from leaf addresses, added to the bounds; 0 here
    bool use_1g_pages; // 1 GiB leaves in level-3 tables; false here
    u64 table_flags;   // of every entry that names a table
};

// A bump provider of 4 KiB pages; pages are never returned.
struct page_pool {
    u64 base;
    u64 size;
    u64 used;
};

extern "C" {

// Bits of an entry that form a table or frame address; identity_maps_setup
// removes the encryption bit.
extern u64 physical_address_mask;
// ANDed into the table flags before use.
extern u64 pte_supported_mask;
// The one job every map of the image extends (set by identity_maps_setup,
// used by the page-fault handler too).
extern struct ident_map_params ident_map_params;
extern page_pool page_table_pool;
// The top-level table all maps extend: the one loaded into CR3 at the end
// of identity_maps_setup, without flag bits and encryption bit.
extern u64 top_page_table;

// Called once by the moved copy of the entry code, after the second
// exception table is in place. Returns to it when there are no SEV-SNP
// features to refuse.
void identity_maps_setup(boot_parameter_page* page);

} // extern "C"

// The alloc of ident_map_params: the next page of the pool at context, or 0.
u64 page_table_pool_take(void* pool);

// Maps [start, end) one to one under top_table in 2 MiB leaves. 0, or -12
// when the provider ran dry (the tables built up to then stay) or when
// the range reaches beyond what the paging depth can map.
int kernel_ident_mapping_init(struct ident_map_params* params, u64 top_table, u64 start, u64 end);
int ident_map_fill_pml4(struct ident_map_params* params, u64 table, u64 start, u64 end);
int ident_map_fill_pdpt(struct ident_map_params* params, u64 table, u64 start, u64 end);
void ident_map_fill_pd(struct ident_map_params* params, u64 table, u64 start, u64 end);

// Maps [start, end), rounded out to 2 MiB, under top_page_table; halts
// with a message when the pool runs dry.
void identity_map_range(u64 start, u64 end);


inline constexpr char IDENT_MAP_FAILED[] = "Error: kernel_ident_mapping_init() failed\n";

} // namespace boot
