// The 2 MiB around one page mapped as identity_maps_setup leaves it (one
// encrypted 2 MiB leaf) on fresh tables, with spare pages left in the pool
// for a later split. Shared by the fixtures that make that page shared.
#pragma once

#include "decompressor/sev_state.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "sim/mmu.h"
#include "support/paging_globals.h"

#include <gtest/gtest.h>

namespace boot {

inline constexpr u64 REGION_TABLES = 0x10000000;
inline constexpr u64 REGION_MAPPING_PAGES = 3; // top, level-3 and level-2 table of the page's 2 MiB
inline constexpr u64 REGION_ENCRYPTION_BIT = 1ull << 51;
inline constexpr u64 REGION_2M = 0x200000;

inline void map_encrypted_region(u64 address, u64 spare_pages, u64 mask = REGION_ENCRYPTION_BIT)
{
    memory_encryption_mask = mask;
    sim::set_encryption_mask(mask);
    physical_address_mask &= ~mask;
    start_fresh_identity_maps(REGION_TABLES, (REGION_MAPPING_PAGES + spare_pages) * 0x1000, mask);
    u64 region = address & ~(REGION_2M - 1);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_params, top_page_table, region, region + REGION_2M), 0);
    sim::cpu().cr3 = top_page_table;
}

} // namespace boot
