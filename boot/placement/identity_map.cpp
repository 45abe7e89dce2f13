#include "placement/identity_map.h"

#include "arch/x86/physmem.h"
#include "decompressor/console.h"
#include "decompressor/sev_state.h"
#include "decompressor/string.h"
#include "placement/paging_levels.h"

namespace boot {

extern "C" {
u64 physical_address_mask = 0x000FFFFFFFFFFFFF;
u64 pte_supported_mask = ~0ull;
struct ident_map_params ident_map_params;
page_pool page_table_pool;
u64 top_page_table;
}

namespace {

constexpr unsigned TABLE_INDEX_MASK = 511;

// The first multiple of step above start, or end when that comes first;
// computed without wrapping (start < end).
u64 next_boundary(u64 start, u64 step, u64 end)
{
    u64 base = start & ~(step - 1);
    return end - base > step ? base + step : end;
}

u64 entry_at(u64 table, u64 index) { return phys::read<u64>(table + 8 * index); }
void set_entry(u64 table, u64 index, u64 value) { phys::write<u64>(table + 8 * index, value); }

// Frame bits of an entry: a large leaf's frame starts at its page size.
u64 frame_of(u64 entry, u64 large_page)
{
    u64 frame_mask = physical_address_mask & ((entry & PTE_LARGE) ? ~(large_page - 1) : ~(PAGE_4K - 1));
    return entry & frame_mask;
}

// One past the highest address an identity map can hold: the lower
// canonical half of the paging depth in force (an address above it is
// reached only through its sign-extended alias, so its identity map would
// serve another address), and no further than entries hold frame bits.
constexpr u64 FRAME_ADDRESS_LIMIT = 1ull << 52;
u64 mappable_end()
{
    u64 lower_half = 1ull << (top_level_shift + 8);
    return lower_half < FRAME_ADDRESS_LIMIT ? lower_half : FRAME_ADDRESS_LIMIT;
}

u64 take_table(struct ident_map_params* params) { return params->alloc(params->alloc_context); }

} // namespace

u64 page_table_pool_take(void* context)
{
    auto* pool = static_cast<page_pool*>(context);
    if (pool->used >= pool->size)
        return 0;
    u64 page = pool->base + pool->used;
    pool->used += PAGE_4K;
    return page;
}

void ident_map_fill_pd(struct ident_map_params* params, u64 table, u64 start, u64 end)
{
    for (u64 a = start & ~(PAGE_2M - 1);; a += PAGE_2M) {
        u64 index = (a >> 21) & TABLE_INDEX_MASK;
        u64 e = entry_at(table, index);
        if (!((e & ~frame_of(e, PAGE_2M)) & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)))
            set_entry(table, index, (a - params->phys_offset) | params->leaf_flags);
        if (end - a <= PAGE_2M)
            break;
    }
}

int ident_map_fill_pdpt(struct ident_map_params* params, u64 table, u64 start, u64 end)
{
    while (start < end) {
        u64 next = next_boundary(start, PAGE_1G, end);
        u64 index = (start >> 30) & TABLE_INDEX_MASK;
        u64 e = entry_at(table, index);
        if (params->use_1g_pages) {
            if (!((e & ~frame_of(e, PAGE_1G)) & PTE_PRESENT))
                set_entry(table, index, ((start & ~(PAGE_1G - 1)) - params->phys_offset) | params->leaf_flags);
        } else if (e & PTE_PRESENT) {
            // A 1 GiB leaf already maps the whole gigabyte; its memory is
            // no level-2 table to write into.
            if (!(e & PTE_LARGE))
                ident_map_fill_pd(params, frame_of(e, PAGE_1G), start, next);
        } else {
            u64 t = take_table(params);
            if (t == 0)
                return -12;
            ident_map_fill_pd(params, t, start, next);
            set_entry(table, index, t | params->table_flags);
        }
        start = next;
    }
    return 0;
}

int ident_map_fill_pml4(struct ident_map_params* params, u64 table, u64 start, u64 end)
{
    while (start < end) {
        u64 next = next_boundary(start, SPAN_512G, end);
        u64 index = (start >> 39) & (level4_entries - 1);
        u64 e = entry_at(table, index);
        if (e & PTE_PRESENT) {
            int r = ident_map_fill_pdpt(params, e & physical_address_mask & ~(PAGE_4K - 1), start, next);
            if (r)
                return r;
        } else {
            u64 t = take_table(params);
            if (t == 0)
                return -12;
            int r = ident_map_fill_pdpt(params, t, start, next);
            if (r)
                return r;
            set_entry(table, index, t | params->table_flags);
        }
        start = next;
    }
    return 0;
}

int kernel_ident_mapping_init(struct ident_map_params* params, u64 top, u64 start, u64 end)
{
    start = saturated_end(start, params->phys_offset);
    end = saturated_end(end, params->phys_offset);
    if (params->table_flags == 0)
        params->table_flags = memory_encryption_mask | TABLE_ENTRY_FLAGS;
    params->table_flags &= pte_supported_mask;
    if (start >= end)
        return 0;
    // Beyond the lower half the entries would serve the sign-extended
    // alias, beyond the depth in force the top-level index would wrap onto
    // a low entry, and beyond 2^52 the frame bits would spill into the
    // entry's flags: each maps other memory than asked for.
    if (end > mappable_end())
        return -12;

    while (start < end) {
        u64 step = 1ull << top_level_shift;
        u64 next = next_boundary(start, step, end);
        u64 index = (start >> top_level_shift) & TABLE_INDEX_MASK;
        int r;
        if (!paging_5level) {
            // The level-4 table is folded into the top-level entry.
            r = ident_map_fill_pml4(params, top + 8 * index, start, next);
        } else {
            u64 e = entry_at(top, index);
            if (e & PTE_PRESENT) {
                r = ident_map_fill_pml4(params, e & physical_address_mask & ~(PAGE_4K - 1), start, next);
            } else {
                u64 t = take_table(params);
                if (t == 0)
                    return -12;
                r = ident_map_fill_pml4(params, t, start, next);
                if (r == 0)
                    set_entry(top, index, t | params->table_flags);
            }
        }
        if (r)
            return r;
        start = next;
    }
    return 0;
}

void identity_map_range(u64 start, u64 end)
{
    u64 s = start & ~(PAGE_2M - 1);
    u64 e = end == 0 ? 0 : saturated_end((end - 1) | (PAGE_2M - 1), 1);
    if (s < e && kernel_ident_mapping_init(&ident_map_params, top_page_table, s, e) != 0)
        boot_fatal(IDENT_MAP_FAILED);
}

} // namespace boot
