// Unpacking of the kernel: decodes the payload straight into the output
// buffer, places the ELF segments where the kernel expects them relative to
// the buffer, and applies the relocation lists when the kernel runs at a
// virtual offset other than the default. Shared by the decompressor main
// and the EFI stub.
#pragma once

#include "arch/x86/layout.h"
#include "arch/x86/types.h"

namespace boot {

// Decoder failures go to the caller's reporter (boot_fatal, or the EFI
// stub's logger); every other failure halts through boot_fatal.
using unpack_error_reporter = void (*)(const char* message);

// The start of the output buffer stands for KERNEL_DEFAULT_BASE
// (arch/x86/layout.h), the physical address the kernel is linked for.
inline constexpr u64 KERNEL_SEGMENT_ALIGN_MASK = 0x1FFFFF;
inline constexpr u64 UNPACK_FAILED = ~u64(0);

// output: physical address of the 2 MiB-aligned buffer (at least
// kernel_memory_footprint and unpacked_length bytes); virt: the kernel's
// virtual load offset. Returns the entry point's offset from output, or
// UNPACK_FAILED after a decoder failure the reporter returned from.
u64 unpack_kernel_image(u64 output, u64 virt, unpack_error_reporter reporter);

} // namespace boot
