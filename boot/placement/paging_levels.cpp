#include "placement/paging_levels.h"

#include "arch/x86/cpu.h"
#include "arch/x86/paging_ops.h"
#include "arch/x86/page_table_bits.h"
#include "arch/x86/physmem.h"
#include "decompressor/cmdline.h"
#include "decompressor/sev_state.h"
#include "decompressor/string.h"
#include "placement/identity_map.h"

namespace boot {

extern "C" {
BOOT_EARLY_DATA u32 paging_5level = 0;
BOOT_EARLY_DATA u32 top_level_shift = 39;
BOOT_EARLY_DATA u32 level4_entries = 1;
BOOT_EARLY_DATA u64 low_trampoline_address = 0;
alignas(16) u8 trampoline_backup[TRAMPOLINE_AREA_SIZE];
}

namespace {

constexpr u64 PAGE = PAGE_4K;
constexpr u64 PAGE_MASK = ~(PAGE - 1);

// BIOS data area words.
constexpr u64 BDA_CONVENTIONAL_KB = 0x413;
constexpr u64 BDA_EBDA_SEGMENT = 0x40E;
constexpr u64 CONVENTIONAL_FLOOR = 0x20000;

void set_five_level_globals()
{
    paging_5level = 1;
    top_level_shift = 48;
    level4_entries = 512;
}

bool firmware_road(const boot_parameter_page& page)
{
    const u8* s = page.firmware.loader_signature;
    return s[0] == 'E' && s[1] == 'L' && ((s[2] == '3' && s[3] == '2') || (s[2] == '6' && s[3] == '4'));
}

// The table address in the current top-level entry 0 (the level-4 table
// under a 5-level map), without flag bits and without the encryption bit;
// 0 when the entry is not present.
u64 current_level4_table()
{
    u64 address_bits = physical_address_mask & ~memory_encryption_mask & PAGE_MASK;
    u64 top = x86::read_cr3() & address_bits;
    u64 entry0 = phys::read<u64>(top);
    return (entry0 & 1) ? entry0 & address_bits : 0;
}

constexpr u32 CPUID_LEAF_FEATURES7 = 7;
constexpr u32 CPUID7_ECX_LA57 = 1u << 16;

} // namespace

bool la57_supported()
{
    if (x86::cpuid(0).eax < CPUID_LEAF_FEATURES7)
        return false;
    return x86::cpuid(CPUID_LEAF_FEATURES7, 0).ecx & CPUID7_ECX_LA57;
}

u64 trampoline_limit(const boot_parameter_page& page)
{
    if (firmware_road(page))
        return TRAMPOLINE_DEFAULT_LIMIT;
    u64 base = u64(phys::read<u16>(BDA_CONVENTIONAL_KB)) * 1024;
    if (base < CONVENTIONAL_FLOOR || base > TRAMPOLINE_DEFAULT_LIMIT)
        base = TRAMPOLINE_DEFAULT_LIMIT;
    u64 ebda = u64(phys::read<u16>(BDA_EBDA_SEGMENT)) * 16;
    if (ebda > CONVENTIONAL_FLOOR && ebda < base)
        return ebda & PAGE_MASK;
    return base & PAGE_MASK;
}

u64 trampoline_placement(const boot_parameter_page& page, u64 limit)
{
    // Only the table's 128 entries exist, whatever the count claims.
    usize count = page.boot_memory_map_count;
    if (count > BOOT_MEMORY_MAP_ENTRIES)
        count = BOOT_MEMORY_MAP_ENTRIES;
    for (usize i = count; i-- > 0;) {
        const memory_range_entry& e = page.boot_memory_map[i];
        if (e.address >= limit || e.type != MEMORY_USABLE)
            continue;
        u64 end = e.length > limit - e.address ? limit : e.address + e.length;
        u64 top = end & PAGE_MASK;
        // Compared before subtracting, so that a small entry near 0 cannot
        // wrap into a huge candidate.
        if (top >= e.address + TRAMPOLINE_AREA_SIZE)
            return top - TRAMPOLINE_AREA_SIZE;
    }
    return limit - TRAMPOLINE_AREA_SIZE;
}

void adjust_paging_levels(boot_parameter_page* page, u64 final_top_table)
{
    boot_page = page;

    bool want_five = false;
    if (boot_cmdline_has_flag("no5lvl") <= 0 && la57_supported()) {
        want_five = true;
        set_five_level_globals();
    }
    bool have_five = x86::read_cr4() & x86::CR4_LA57;
    if (want_five == have_five)
        return;

    // Going down, the new top table is the current level-4 table; without
    // one there is nothing to switch to, and the 5-level map stays in
    // force, so the globals must say so.
    u64 level4 = 0;
    if (!want_five) {
        level4 = current_level4_table();
        if (level4 == 0) {
            set_five_level_globals();
            return;
        }
    }

    u64 area = trampoline_placement(*page, trampoline_limit(*page));
    low_trampoline_address = area;
    u64 table = area;
    u64 code = area + PAGE;

    u8* borrowed = static_cast<u8*>(phys::map(area, TRAMPOLINE_AREA_SIZE));
    memcpy(trampoline_backup, borrowed, TRAMPOLINE_AREA_SIZE);
    mem_fill(borrowed, 0, TRAMPOLINE_AREA_SIZE);
    memcpy(borrowed + PAGE, paging_trampoline_code, TRAMPOLINE_TEMPLATE_SIZE);
    u8* target = borrowed + PAGE + trampoline_jump_fixup;
    store_le<u32>(target, load_le<u32>(target) + u32(code));

    if (want_five)
        phys::write<u64>(table, x86::read_cr3() | TOP_ENTRY_FLAGS);
    else
        memcpy(borrowed, phys::map(level4, PAGE), PAGE);

    x86::run_paging_trampoline(code, table);

    memcpy(phys::map(final_top_table, PAGE), phys::map(table, PAGE), PAGE);
    x86::load_page_table(final_top_table);

    memcpy(phys::map(area, TRAMPOLINE_AREA_SIZE), trampoline_backup, TRAMPOLINE_AREA_SIZE);
}

} // namespace boot
