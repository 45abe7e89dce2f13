/*
 * Numbers that assembly, the linker script and C++ read from one header are
 * macros; ABI_U64 gives them the 64-bit type in C++ (so that they mix with
 * u64 like the constants around them) and leaves them bare elsewhere.
 */
#pragma once

#ifdef __ASSEMBLER__
#define ABI_U64(value) value
#else
#include <cstdint>
#define ABI_U64(value) UINT64_C(value)
#endif
