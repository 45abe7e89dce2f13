#include "guest/page_attributes.h"

#include "arch/x86/paging_ops.h"
#include "arch/x86/physmem.h"
#include "decompressor/sev_state.h"
#include "guest/snp_pages.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"

namespace boot {
namespace {

constexpr unsigned TABLE_INDEX_MASK = 511;

u64 table_address(u64 entry) { return entry & physical_address_mask & ~(PAGE_4K - 1); }

u64 entry_address(u64 table, u64 address, unsigned shift)
{
    return table + 8 * ((address >> shift) & TABLE_INDEX_MASK);
}

// Address of the level-2 entry for address under top_page_table, or 0
// when the walk meets a missing table or a 1 GiB leaf (no level-2 table to
// split there).
u64 level2_entry_address(u64 address)
{
    u64 e = phys::read<u64>(entry_address(top_page_table, address, top_level_shift));
    if (paging_5level) {
        if (!(e & PTE_PRESENT))
            return 0;
        e = phys::read<u64>(entry_address(table_address(e), address, 39));
    }
    if (!(e & PTE_PRESENT))
        return 0;
    e = phys::read<u64>(entry_address(table_address(e), address, 30));
    if (!(e & PTE_PRESENT) || (e & PTE_LARGE))
        return 0;
    return entry_address(table_address(e), address, 21);
}

// Replaces the 2 MiB leaf at pde with a table of 512 small pages mapping
// the same memory; returns the table, or 0 when the pool is empty.
u64 split_large_page(u64 pde, u64 address)
{
    u64 t = ident_map_params.alloc(ident_map_params.alloc_context);
    if (t == 0)
        return 0;
    u64 base = address & ~(PAGE_2M - 1);
    // The old leaf's own flags are not carried over.
    u64 flags = ident_map_params.leaf_flags & ~PTE_LARGE;
    for (u64 i = 0; i < 512; ++i)
        phys::write<u64>(t + 8 * i, (base + i * PAGE_4K) | flags);
    // Written over the live entry: both map the same memory.
    phys::write<u64>(pde, t | ident_map_params.table_flags);
    x86::load_page_table(top_page_table);
    return t;
}

void flush_page_from_caches(u64 page)
{
    x86::memory_fence();
    for (u64 line = 0; line < PAGE_4K; line += x86::CACHE_LINE)
        x86::flush_cache_line(page + line);
}

} // namespace

int page_change_attributes(u64 address, u64 set, u64 clear)
{
    // Maps the page's 2 MiB region through the page-fault handler first
    // when it is not mapped yet.
    x86::touch_u64(address);

    u64 pde = level2_entry_address(address);
    if (pde == 0)
        return -12;
    u64 e2 = phys::read<u64>(pde);
    u64 level1 = e2 & PTE_LARGE ? split_large_page(pde, address) : table_address(e2);
    if (level1 == 0)
        return -12;
    u64 pte = entry_address(level1, address, 12);
    u64 page = address & ~(PAGE_4K - 1);

    bool encryption_change = (set | clear) & memory_encryption_mask;
    if (encryption_change) {
        // No dirty line of the old kind may be written back after the
        // change.
        flush_page_from_caches(page);
        if (clear)
            snp_assign_page_shared(page);
    }
    phys::write<u64>(pte, (phys::read<u64>(pte) | set) & ~clear);
    if (set & memory_encryption_mask)
        snp_assign_page_private(page);

    x86::load_page_table(top_page_table);
    return 0;
}

int page_clear_encryption_bit(u64 address) { return page_change_attributes(address, 0, memory_encryption_mask); }
int page_set_encryption_bit(u64 address) { return page_change_attributes(address, memory_encryption_mask, 0); }
int page_clear_present(u64 address) { return page_change_attributes(address, 0, PTE_PRESENT); }

} // namespace boot
