// The paging and identity-map globals back at the values the image loads
// with, for fixtures that run the paging code more than once per process.
#pragma once

#include "placement/identity_map.h"
#include "placement/paging_levels.h"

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

} // namespace boot
