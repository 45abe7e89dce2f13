// The EFI stub's main sequence: under the firmware it does what a boot
// loader and the decompressor do on the other roads. It checks the
// firmware, reads the options, chooses the kernel's physical and virtual
// addresses, unpacks the kernel into memory it allocates, loads the RAM
// disk, records firmware state for the kernel, sets the graphics mode,
// leaves boot services and jumps to the kernel. Every EFI road ends here.
#pragma once

#include "arch/x86/layout.h"
#include "arch/x86/types.h"
#include "decompressor/boot_params.h"

namespace boot {

// Words on the command line that forbid a randomised physical address (the
// kernel must honour a memory layout the user fixed), in the order they
// are looked for: NUL-padded 14-byte slots.
inline constexpr u32 KASLR_BLOCKING_SLOT = 14;
inline constexpr u32 KASLR_BLOCKING_WORDS = 4;
extern const char kaslr_blocking_options[KASLR_BLOCKING_WORDS][KASLR_BLOCKING_SLOT];

// The slot of kaslr_blocking_options found on this boot's command line, or
// null.
extern const char* kaslr_blocking_option;

// The span the kernel's whole footprint must stay inside, from its
// virtual offset without randomisation (KERNEL_DEFAULT_BASE): 1 GiB less
// those first 16 MiB.
inline constexpr u64 STUB_VIRTUAL_SPAN = KERNEL_MAPPING_SPAN;
static_assert(STUB_VIRTUAL_SPAN == 0x3F000000);
inline constexpr u64 STUB_KERNEL_ALIGN = KERNEL_ALIGN;

extern "C" {
// page holds the command-line address and may hold a loader's values.
// Ends in the kernel, or in an exit to the firmware with an error status.
[[noreturn]] void efi_stub_entry(u64 image_handle, u64 system_table, boot_parameter_page* page);
}

// The unpacking routine's decoder-failure reporter under firmware: logs the
// message and returns, so that the failure comes back as the result.
void report_unpack_failure(const char* message);

// The first slot of kaslr_blocking_options that occurs on the command line
// as the start of a word (at its start, or behind a space-class
// character); null when none does or there is no command line.
const char* find_kaslr_blocking_option(const char* cmdline);

// Bytes allocated for the kernel: the larger of its unpacked length and its
// memory footprint, in whole 2 MiB.
u64 kernel_allocation_size();

// The virtual offset the high half of seed chooses: 16 MiB plus a 2 MiB
// multiple that keeps the footprint inside the first GiB.
u64 randomised_virtual_offset(u64 seed);

} // namespace boot
