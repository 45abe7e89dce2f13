/*
 * Filters and formats log messages, then converts them from UTF-8 to UTF-16 and passes them to the
 * firmware's text console. A message runs through the level check, a fixed local buffer and the
 * piecewise converter, which hands each zero-terminated piece to the wide writer.
 */
#include "efi/stub_console.h"

#include <cstdarg>

#include "efi/firmware_calls.h"
#include "efi/stub_format.h"

namespace boot {

s32 stub_log_threshold = 7;

namespace {

inline constexpr u32 CON_OUT_OUTPUT_STRING = 1;
inline constexpr u32 CONSOLE_UNITS = 132;
// Flushed once this many units are collected; a character adds at most two
// (CR LF, or a surrogate pair), so a write holds at most 127 plus the zero.
inline constexpr u32 CONSOLE_FLUSH_AT = 126;
inline constexpr u64 LOG_BUFFER = 256;

u32 leading_ones(u8 b)
{
    u32 n = 0;
    while (n < 8 && (b & (0x80 >> n)))
        n++;
    return n;
}

// Decodes one well-formed, shortest-form UTF-8 character of 2 to 4 bytes at
// s; 0 when the bytes are not one.
u32 decode_utf8(const u8* s, u32* code_point)
{
    u32 n = leading_ones(s[0]);
    if (n < 2 || n > 4)
        return 0;
    u32 cp = s[0] & (0xFFu >> (n + 1));
    for (u32 i = 1; i < n; i++) {
        // The terminating zero fails this test too, so a truncated character never leads the read
        // past the end of the text.
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms: E2 82 AC gives 0x20AC, which passes two thresholds and matches its 3
    // bytes, while C0 80 gives 0 and passes none, though 2 bytes need one.
    u32 thresholds = (cp > 0x7F) + (cp > 0x7FF) + (cp > 0xFFFF);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || thresholds != n - 1)
        return 0;
    *code_point = cp;
    return n;
}

} // namespace

void console_out_wide(const u16* text)
{
    u64 con_out = efi::read_field(firmware_system_table, efi::ST_CON_OUT);
    efi::call_protocol(con_out, CON_OUT_OUTPUT_STRING, efi::pointer_argument(text));
}

void console_out_utf8(const char* text)
{
    u16 units[CONSOLE_UNITS];
    u32 n = 0;
    const u8* s = reinterpret_cast<const u8*>(text);
    while (*s) {
        if (*s == '\n')
            units[n++] = 0x000D;
        u32 cp;
        u32 length = decode_utf8(s, &cp);
        if (length) {
            if (cp <= 0xFFFF) {
                units[n++] = u16(cp);
            } else {
                // 0xD7C0 is 0xD800 less 0x10000 >> 10, so the offset needs no separate
                // subtraction: 0x1F600 becomes D83D DE00.
                units[n++] = u16(0xD7C0 + (cp >> 10));
                units[n++] = u16(0xDC00 + (cp & 0x3FF));
            }
            s += length;
        } else {
            // ASCII also lands here, since the decoder returns 0 for single bytes.
            units[n++] = *s++;
        }
        if (*s == 0 || n >= CONSOLE_FLUSH_AT) {
            units[n] = 0;
            console_out_wide(units);
            n = 0;
        }
    }
}

int stub_log(const char* format, ...)
{
    s32 threshold = stub_log_threshold;
    if (threshold < 0)
        return 0;
    const char* f = format;
    if (f[0] == '\001' && f[1] >= '0' && f[1] <= '7') {
        if (f[1] - '0' >= threshold)
            return 0;
        console_out_utf8("EFI stub: ");
        f += 2;
    } else if (f[0] == '\001' && f[1] == 'c') {
        // Continuations carry no level, so only a negative threshold hides them, and they get no
        // tag.
        f += 2;
    }
    char buffer[LOG_BUFFER];
    va_list list;
    va_start(list, format);
    int n = print_to_buffer_va(buffer, sizeof buffer, f, list);
    va_end(list);
    console_out_utf8(buffer);
    // n counts the full message without its zero, so 255 still fits and 256 has lost a byte.
    if (u32(n) >= LOG_BUFFER) {
        console_out_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}

} // namespace boot
