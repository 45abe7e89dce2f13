// Taking over the identity maps in the moved image.
#include "placement/identity_map.h"

#include "arch/x86/cpu.h"
#include "arch/x86/layout.h"
#include "arch/x86/paging_ops.h"
#include "arch/x86/physmem.h"
#include "decompressor/cmdline.h"
#include "decompressor/sev_state.h"
#include "decompressor/string.h"
#include "guest/ghcb.h"
#include "guest/sev_startup.h"
#include "placement/paging_levels.h"

namespace boot {
namespace {

constexpr u64 CR3_HIGH_BIT = 1ull << 63;
// loaders may pass command lines up to this bound (cmdline_max_length + 1)
constexpr u64 CMDLINE_SPAN = 2048;

void install_map_params()
{
    ident_map_params.alloc = page_table_pool_take;
    ident_map_params.alloc_context = &page_table_pool;
    ident_map_params.leaf_flags = memory_encryption_mask | LARGE_LEAF_FLAGS;
    ident_map_params.table_flags = memory_encryption_mask | TABLE_ENTRY_FLAGS;
    page_table_pool.used = 0;
}

void set_pool(u64 base, u64 size)
{
    page_table_pool.base = base;
    page_table_pool.size = size;
    mem_fill(phys::map(base, size), 0, size);
}

} // namespace

void identity_maps_setup(boot_parameter_page* page)
{
    install_map_params();
    physical_address_mask &= ~memory_encryption_mask;
    top_page_table = x86::read_cr3() & ~memory_encryption_mask & ~CR3_HIGH_BIT & ~(PAGE_4K - 1);

    u64 level4 = top_page_table;
    if (paging_5level)
        level4 = phys::read<u64>(top_page_table) & physical_address_mask & ~(PAGE_4K - 1);

    u64 area = layout::page_table_area();
    if (level4 == area) {
        // The 32-bit entry's tables are in force: extend them, with the
        // rest of the area as the pool.
        set_pool(area + ENTRY32_MAP_BYTES, PAGE_TABLE_AREA_BYTES - ENTRY32_MAP_BYTES);
    } else {
        // A loader's tables: start an empty top-level table of our own,
        // which replaces them once it is loaded.
        set_pool(area, PAGE_TABLE_AREA_BYTES);
        top_page_table = page_table_pool_take(&page_table_pool);
    }

    identity_map_range(layout::run_address(), layout::image_end());
    boot_page = page;
    u64 page_address = phys::address_of(page);
    identity_map_range(page_address, saturated_end(page_address, PAGE_4K));
    // A page without a command line still maps [0, 2 MiB).
    u64 cmdline = boot_cmdline_address();
    identity_map_range(cmdline, saturated_end(cmdline, CMDLINE_SPAN));
    for_each_boot_data(*page, [](const boot_data_view& record) {
        identity_map_range(record.address, saturated_end(record.address, sizeof(boot_data_header) + u64(record.length)));
        return true;
    });

    snp_identity_map_tables(top_page_table);
    x86::load_page_table(top_page_table);
    snp_refuse_unsupported_features();
}

} // namespace boot
