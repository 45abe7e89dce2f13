// Boot entropy without firmware help: the kernel banner and the boot
// parameter page hashed, fresh processor randomness (RDRAND) and time (the
// time-stamp counter, or the legacy i8254 timer), folded into 64 bits.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// The kernel proper's version banner, kept in the image's read-only data.
extern const char kernel_banner_text[];
inline constexpr usize KERNEL_BANNER_LENGTH = 184;

// One 64-bit random value. purpose names the use ("Physical", "Virtual",
// "EFI") and does not influence the value.
u64 boot_entropy_u64(const char* purpose);

// The last step: the 128-bit product h × ENTROPY_FOLD_MULTIPLIER, its two
// halves added modulo 2^64.
inline constexpr u64 ENTROPY_FOLD_MULTIPLIER = 0x5D6008CBF3848DD3;
u64 entropy_fold(u64 h);

// i8254 counter 0 through the read-back command.
inline constexpr u16 PIT_COUNTER0 = 0x40;
inline constexpr u16 PIT_COMMAND = 0x43;
inline constexpr u8 PIT_READBACK_COUNTER0 = 0xC2; // latch status and count of counter 0
inline constexpr u8 PIT_STATUS_NULL_COUNT = 0x40; // the count is not loaded yet
// Read-backs tried before the last one is taken as it is: a loaded counter
// clears the null-count bit within one timer clock, an absent timer (every
// port reads 0xFF) never does.
inline constexpr u32 PIT_READBACK_ATTEMPTS = 1000;

inline constexpr u32 RDRAND_ATTEMPTS = 10;

} // namespace boot
