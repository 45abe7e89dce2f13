/*
 * Copies, fills, compares and searches bytes and zero-terminated text, and reads numbers from
 * text. Both copy routines share one overlap test and one forward word loop; when the destination
 * starts inside the source, memcpy warns and leaves the work to mem_move, which then copies
 * backwards. Except for parse_decimal, the parsers share base detection and digit values: the
 * plain ones stop at the first character that is no digit, while the strict ones reject trailing
 * text.
 */
#include "decompressor/string.h"

#include "decompressor/console.h"

namespace boot {
namespace {

void copy_forward(u8* d, const u8* s, u64 n)
{
    for (; n >= 8; n -= 8, d += 8, s += 8)
        store_le<u64>(d, load_le<u64>(s));
    for (; n; --n)
        *d++ = *s++;
}

bool forward_copy_would_overwrite_source(const void* dst, const void* src, u64 n)
{
    // Comparing the distance avoids computing s + n, which could wrap: s = 0x1000, d = 0x1004, n =
    // 16 gives 4 < 16, an overlap. A destination below the source passes, as a forward copy there
    // only overwrites bytes already read.
    auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < n;
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Not below any base up to 99, so the terminator and other non-digits end the parsing loops.
    return 99;
}

// Base detection shared by both parsers: returns the text after any prefix.
const char* detect_base(const char* s, u32& base)
{
    bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0) {
        // With base 0 the prefix counts only if a hex digit follows: "0x1f" is hex, but "0xz"
        // reads as octal 0 and stops at the x.
        if (hex_prefix && digit_value(s[2]) < 16) {
            base = 16;
            return s + 2;
        }
        base = s[0] == '0' ? 8 : 10;
        return s;
    }
    if (base == 16 && hex_prefix)
        return s + 2;
    return s;
}

} // namespace

void* memcpy(void* dst, const void* src, u64 n)
{
    if (forward_copy_would_overwrite_source(dst, src, n)) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        return mem_move(dst, src, n);
    }
    copy_forward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
    return dst;
}

void* mem_move(void* dst, const void* src, u64 n)
{
    auto d = static_cast<u8*>(dst);
    auto s = static_cast<const u8*>(src);
    if (forward_copy_would_overwrite_source(dst, src, n)) {
        // Last byte first, so each source byte is read before the copy overwrites it.
        while (n--)
            d[n] = s[n];
    } else {
        copy_forward(d, s, n);
    }
    return dst;
}

void* mem_fill(void* dst, int value, u64 n)
{
    auto d = static_cast<u8*>(dst);
    // The multiplication repeats the byte in all eight positions: 0xAB becomes 0xABABABABABABABAB.
    u64 word = 0x0101010101010101ull * u8(value);
    for (; n >= 8; n -= 8, d += 8)
        store_le<u64>(d, word);
    for (; n; --n)
        *d++ = u8(value);
    return dst;
}

int bytes_differ(const void* a, const void* b, u64 n)
{
    auto x = static_cast<const u8*>(a), y = static_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i)
        if (x[i] != y[i])
            return 1;
    return 0;
}

s32 string_compare(const char* a, const char* b)
{
    // Compared as unsigned bytes, so values from 0x80 up sort after ASCII.
    auto x = reinterpret_cast<const u8*>(a), y = reinterpret_cast<const u8*>(b);
    for (;; ++x, ++y) {
        if (*x != *y)
            return s32(*x) - s32(*y);
        if (*x == 0)
            return 0;
    }
}

s32 string_compare_n(const char* a, const char* b, u64 n)
{
    auto x = reinterpret_cast<const u8*>(a), y = reinterpret_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0)
            return 0;
    }
    return 0;
}

u64 string_length(const char* s)
{
    u64 n = 0;
    while (s[n])
        ++n;
    return n;
}

u64 string_length_n(const char* s, u64 n)
{
    u64 i = 0;
    while (i < n && s[i])
        ++i;
    return i;
}

const char* string_find(const char* haystack, const char* needle)
{
    u64 needle_length = string_length(needle);
    if (needle_length == 0)
        return haystack;
    // left counts the bytes before the haystack's terminator, so no comparison reads past it.
    for (u64 left = string_length(haystack); left >= needle_length; --left, ++haystack)
        if (!bytes_differ(haystack, needle, needle_length))
            return haystack;
    return nullptr;
}

const char* string_find_char(const char* s, int c)
{
    for (;; ++s) {
        // Tested before the terminator, so searching for 0 finds the end of the text.
        if (*s == char(c))
            return s;
        if (*s == 0)
            return nullptr;
    }
}

u64 parse_uint64(const char* s, const char** end, u32 base)
{
    s = detect_base(s, base);
    u64 v = 0;
    for (int d; (d = digit_value(*s)) < int(base); ++s)
        v = v * base + u64(d);
    if (end)
        *end = s;
    return v;
}

s64 parse_int64(const char* s, const char** end, u32 base)
{
    // Negated as unsigned: the magnitude may be 2^63 or more.
    if (*s == '-')
        return s64(0 - parse_uint64(s + 1, end, base));
    return s64(parse_uint64(s, end, base));
}

u32 parse_decimal(const char* s)
{
    u32 v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v * 10 + u32(*s - '0');
    return v;
}

s32 parse_uint64_strict(const char* s, u32 base, u64* out)
{
    constexpr s32 INVALID = -22, OUT_OF_RANGE = -34;
    if (*s == '+')
        ++s;
    s = detect_base(s, base);
    u64 v = 0;
    u64 digits = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*s)) < int(base); ++s, ++digits) {
        // Tests v * base + d > 2^64 - 1 without overflowing: in base 10 with v =
        // 1844674407370955161, digit 5 still fits and 6 does not.
        if (v > (~u64(0) - u64(d)) / base)
            overflow = true;
        v = v * base + u64(d);
    }
    if (overflow)
        return OUT_OF_RANGE;
    if (digits == 0)
        return INVALID;
    // One final newline is accepted.
    if (*s == '\n')
        ++s;
    if (*s != 0)
        return INVALID;
    *out = v;
    return 0;
}

s32 parse_ulong_strict(const char* s, u32 base, u64* out) { return parse_uint64_strict(s, base, out); }

void report_buffer_overflow() { boot_fatal("detected buffer overflow"); }

} // namespace boot
