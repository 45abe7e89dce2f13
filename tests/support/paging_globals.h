// The paging and identity-map globals back at the values the image loads
// with, for fixtures that run the paging code more than once per process;
// and fresh identity maps for fixtures that grow them.
#pragma once

#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "sim/machine.h"

namespace boot {

inline void restore_paging_start_values()
{
    paging_5level = 0;
    top_level_shift = 39;
    level4_entries = 1;
    low_trampoline_address = 0;
    physical_address_mask = 0x000FFFFFFFFFFFFF;
    pte_supported_mask = ~0ull;
    ident_map_params = {};
    page_table_pool = {};
    top_page_table = 0;
}

// The maps as identity_maps_setup starts them beside a loader's tables: a
// pool of pool_bytes of fresh (zeroed) memory at pool, its first page the
// top-level table; every entry written with the encryption mask.
inline void start_fresh_identity_maps(u64 pool, u64 pool_bytes, u64 mask = 0)
{
    sim::map_region(pool, pool_bytes);
    page_table_pool = {pool, pool_bytes, 0};
    ident_map_params = {page_table_pool_take, &page_table_pool, mask | LARGE_LEAF_FLAGS, 0, false,
                        mask | TABLE_ENTRY_FLAGS};
    top_page_table = page_table_pool_take(&page_table_pool);
}

} // namespace boot
