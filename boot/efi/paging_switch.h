// The paging depth the kernel gets on the UEFI road. Early, while the
// firmware can still allocate, a two-page block below 4 GiB receives a copy
// of the paging-level trampoline; after the exit from boot services, right
// before the jump into the kernel, it changes between 4- and 5-level paging
// when the depth in force is not the one wanted.
#pragma once

#include "arch/x86/types.h"
#include "efi/firmware_calls.h"

namespace boot {

// Page 0 of the trampoline block: the code copy, relocated, the rest NOPs
// (with a copy of trampoline_gdt at its end when the image lies above
// 4 GiB). Page 1: room for the new top-level table.
inline constexpr u64 PAGING_TRAMPOLINE_BLOCK = 0x2000;
inline constexpr u64 TRAMPOLINE_GDT_LIMIT = 0x17;
inline constexpr u64 TRAMPOLINE_GDT_COPY = 0x1000 - 0x18;

extern "C" {
// Null; 0x08 flat 32-bit code; 0x10 64-bit code. The trampoline leaves long
// mode through 0x08 and comes back through 0x10.
extern const u64 trampoline_gdt[3];
}

// The trampoline block, 0 when none was prepared.
extern u64 paging_trampoline;

// Prepares the trampoline on 64-bit firmware whose processor has LA57;
// EFI_SUCCESS also when there is nothing to prepare. Fails only when no
// memory below 4 GiB is left.
efi_status efi_setup_5level_paging();

// Called after the exit from boot services, immediately before the kernel
// jump: switches to 5-level paging unless "no5lvl" was given, or down to
// 4 levels when it was, if a trampoline exists and the depth differs.
void switch_paging_levels();

// Where the GDT for the switch is loaded from: trampoline_gdt itself when it
// lies below 4 GiB, else its copy in the block (legacy protected mode reads
// the table through a 32-bit base).
u64 trampoline_gdt_base(u64 gdt_address, u64 block);

} // namespace boot
