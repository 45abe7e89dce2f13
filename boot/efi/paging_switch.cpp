#include "efi/paging_switch.h"

#include "arch/x86/cpu.h"
#include "arch/x86/page_table_bits.h"
#include "arch/x86/paging_ops.h"
#include "arch/x86/physmem.h"
#include "decompressor/sev_state.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "efi/memory_protection.h"
#include "efi/memory_services.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"

namespace boot {

extern "C" {
alignas(8) const u64 trampoline_gdt[3] = {
    0,
    0x00CF9B000000FFFF, // 0x08: base 0, limit 4 GiB, present, ring 0, 32-bit execute/read
    0x00AF9B000000FFFF, // 0x10: the same with the long-mode bit
};
}

u64 paging_trampoline;

namespace {

inline constexpr u64 PAGE = PAGE_4K;
inline constexpr u64 BELOW_4GIB = 0xFFFFFFFF;
inline constexpr u8 NOP = 0x90;

// Bits 12-51 of an entry name the next table; bit 63 (no-execute) and the
// bits the processor leaves to software are not part of it.
inline constexpr u64 ENTRY_ADDRESS = 0x000FFFFFFFFFF000;

// The code template copied to the block's start and relocated there; the
// rest of the page NOPs.
void copy_trampoline(u64 block)
{
    u8* page0 = static_cast<u8*>(phys::map(block, PAGE));
    memcpy(page0, paging_trampoline_code, TRAMPOLINE_CODE_SIZE);
    mem_fill(page0 + TRAMPOLINE_CODE_SIZE, NOP, PAGE - TRAMPOLINE_CODE_SIZE);
    u8* target = page0 + trampoline_jump_fixup;
    store_le<u32>(target, load_le<u32>(target) + u32(block));
    u64 gdt = phys::address_of(trampoline_gdt);
    if (trampoline_gdt_base(gdt, block) != gdt)
        memcpy(page0 + TRAMPOLINE_GDT_COPY, trampoline_gdt, sizeof trampoline_gdt);
}

// The new top-level table, 0 when there is none to switch to.
u64 new_top_table(bool five_levels)
{
    u64 spare = paging_trampoline + PAGE;
    if (five_levels) {
        mem_fill(phys::map(spare, PAGE), 0, PAGE);
        phys::write<u64>(spare, x86::read_cr3() | TOP_ENTRY_FLAGS);
        return spare;
    }
    // Going down, the level-4 table under entry 0 becomes the top. An
    // encrypted guest's entries carry the encryption bit, which is not part
    // of the address either.
    u64 entry0 = phys::read<u64>(x86::read_cr3() & ENTRY_ADDRESS);
    if (!(entry0 & PTE_PRESENT))
        return 0;
    u64 level4 = entry0 & ENTRY_ADDRESS & ~memory_encryption_mask;
    // The trampoline loads CR3 in 32-bit code: the table must lie below
    // 4 GiB.
    if (level4 + PAGE - 1 > BELOW_4GIB) {
        memcpy(phys::map(spare, PAGE), phys::map(level4, PAGE), PAGE);
        return spare;
    }
    return level4;
}

} // namespace

u64 trampoline_gdt_base(u64 gdt_address, u64 block)
{
    if (gdt_address + TRAMPOLINE_GDT_LIMIT <= BELOW_4GIB)
        return gdt_address;
    return block + TRAMPOLINE_GDT_COPY;
}

efi_status efi_setup_5level_paging()
{
    // Mixed mode never changes the paging depth.
    if (!native_firmware())
        return EFI_SUCCESS;
    if (!la57_supported())
        return EFI_SUCCESS;
    u64 block = 0;
    efi_status s = alloc_pages_below(PAGING_TRAMPOLINE_BLOCK, &block, BELOW_4GIB);
    if (efi_failed(s))
        return s;
    copy_trampoline(block);
    paging_trampoline = block;
    // Firmware that maps its allocations no-execute would fault on the
    // copy; if it cannot be helped, the switch is tried all the same.
    make_range_executable(block, PAGE);
    return EFI_SUCCESS;
}

void switch_paging_levels()
{
    bool want_five = !opt_no_five_level;
    bool have_five = x86::read_cr4() & x86::CR4_LA57;
    if (want_five == have_five || !paging_trampoline)
        return;
    u64 table = new_top_table(want_five);
    if (!table)
        return;
    // From here to the return in long mode nothing may interrupt: the
    // firmware's IDT holds 64-bit gates only.
    x86::disable_interrupts();
    x86::descriptor_pointer gdtr{u16(TRAMPOLINE_GDT_LIMIT),
                                 trampoline_gdt_base(phys::address_of(trampoline_gdt), paging_trampoline)};
    x86::load_gdt(gdtr);
    x86::run_paging_trampoline(paging_trampoline, table);
}

} // namespace boot
