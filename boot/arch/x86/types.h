// Fixed-width vocabulary shared by every piece of boot code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boot {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using usize = std::size_t;

// Little-endian loads and stores at any alignment (boundary formats are
// packed; x86 takes unaligned accesses, and the compiler knows it).
template <class T> inline T load_le(const void* p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <class T> inline void store_le(void* p, T v) { __builtin_memcpy(p, &v, sizeof v); }

} // namespace boot

// Data that code writes before the image has moved itself (entry code,
// early exception handlers, paging switch). The move copies only the
// initialised contents; anything in zero_init_area would be cleared after
// the move or, worse, lie in memory the copy has not reached yet. The
// post-link check verifies that every object in this section lies in the
// initialised data.
#define BOOT_EARLY_DATA __attribute__((section(".data.early")))
