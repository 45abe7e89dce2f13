// The decompressor main: the one routine the moved image calls on the
// legacy and direct roads, once the second exception table and the
// identity maps are in force. Prepares the page, the console and the heap,
// has the kernel placed, checks the placement, unpacks the kernel and
// returns its entry address. Every failure is fatal.
#pragma once

#include "arch/x86/layout.h"
#include "arch/x86/types.h"
#include "decompressor/boot_params.h"

namespace boot {

inline constexpr u64 KERNEL_PLACEMENT_ALIGN = KERNEL_ALIGN;
// The decompressor runs on identity maps; its own data must lie below the
// addresses 4-level paging reaches in the lower half.
inline constexpr u64 DECOMPRESSOR_ADDRESS_LIMIT = u64(1) << 46;
inline constexpr u32 VIDEO_MODE_MONOCHROME = 7;

extern "C" {

// page: the active boot parameter page; output: the 2 MiB-aligned start of
// the decompression buffer the entry code derived. Returns the physical
// address of the kernel's entry; never returns on failure.
u64 decompressor_main(boot_parameter_page* page, u64 output);

} // extern "C"

} // namespace boot
