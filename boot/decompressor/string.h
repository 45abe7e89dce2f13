// The image's own byte, string and number routines. The image links no
// library; the decompressor, the XZ decoder, placement, guest support and
// the EFI stub all use these.
#pragma once

#include "arch/x86/types.h"

namespace boot {

inline constexpr u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
inline constexpr u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }

// The end of [start, start + size), held at 2^64 - 1 instead of wrapping:
// a range reaching the top of the address space covers everything above
// its start, never the low addresses a wrapped end would name.
inline constexpr u64 saturated_end(u64 start, u64 size) { return size > ~start ? ~u64(0) : start + size; }

// Forward copy in 8-byte words; an overlap that a forward copy would spoil
// (src < dst < src + n) is warned about and handed to mem_move.
void* memcpy(void* dst, const void* src, u64 n);
void* mem_move(void* dst, const void* src, u64 n);
void* mem_fill(void* dst, int value, u64 n);
int bytes_differ(const void* a, const void* b, u64 n);

s32 string_compare(const char* a, const char* b);
s32 string_compare_n(const char* a, const char* b, u64 n);
u64 string_length(const char* s);
u64 string_length_n(const char* s, u64 n);
const char* string_find(const char* haystack, const char* needle);
const char* string_find_char(const char* s, int c);

u64 parse_uint64(const char* s, const char** end, u32 base);
s64 parse_int64(const char* s, const char** end, u32 base);
u32 parse_decimal(const char* s);
// 0, -22 (no digits, or trailing text) or -34 (overflow); out unchanged on error.
s32 parse_uint64_strict(const char* s, u32 base, u64* out);
s32 parse_ulong_strict(const char* s, u32 base, u64* out);

[[noreturn]] void report_buffer_overflow();

} // namespace boot
