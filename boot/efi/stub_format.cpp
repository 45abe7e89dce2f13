#include "efi/stub_format.h"

#include "decompressor/string.h"

namespace boot {
namespace {

enum : u32 {
    FLAG_LEFT = 1,
    FLAG_PLUS = 2,
    FLAG_SPACE = 4,
    FLAG_ALT = 8,
    FLAG_ZERO = 16,
    FLAG_SIGNED = 32,
    FLAG_LOWER = 64,
};

enum length_modifier { LEN_NONE, LEN_H, LEN_HH, LEN_L, LEN_LL };

// Output position over a bounded buffer: counts every byte, stores those
// that fit.
struct sink {
    char* buffer;
    u64 size;
    u64 pos;

    void put(char c)
    {
        if (pos < size)
            buffer[pos] = c;
        pos++;
    }
    // n copies of c, without looping over the part beyond the buffer.
    void repeat(char c, u64 n)
    {
        u64 room = pos < size ? size - pos : 0;
        for (u64 i = 0; i < n && i < room; i++)
            buffer[pos + i] = c;
        pos += n;
    }
    // A multi-byte character goes in whole, leaving room for the terminator,
    // or not at all.
    void put_sequence(const u8* bytes, u32 n)
    {
        if (n == 1) {
            put(char(bytes[0]));
            return;
        }
        if (pos + n < size) {
            for (u32 i = 0; i < n; i++)
                buffer[pos + i] = char(bytes[i]);
        } else if (pos < size) {
            buffer[pos] = 0;
        }
        pos += n;
    }
};

bool high_surrogate(u16 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low_surrogate(u16 c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-8 length of the UTF-16 character at s (units in *units); the
// precision's measuring rule decides for high surrogates.
u32 utf16_char_length(const u16* s, u32* units)
{
    *units = 1;
    u16 c = s[0];
    if (c <= 0x7F)
        return 1;
    if (c <= 0x7FF)
        return 2;
    if (high_surrogate(c) && low_surrogate(s[1])) {
        *units = 2;
        return 4;
    }
    return 3;
}

// Output bytes and units of the longest prefix of s that fits limit bytes.
u64 utf16_measure(const u16* s, u64 limit, u64* units_taken)
{
    u64 bytes = 0;
    u64 i = 0;
    while (bytes < limit && s[i]) {
        u32 units;
        u32 need = utf16_char_length(s + i, &units);
        // A high surrogate may be the start of four bytes: it is only taken
        // when those would fit.
        u64 reserve = high_surrogate(s[i]) ? 4 : need;
        if (bytes + reserve > limit)
            break;
        bytes += need;
        i += units;
    }
    *units_taken = i;
    return bytes;
}

void utf16_emit(sink& out, const u16* s, u64 units)
{
    u64 i = 0;
    while (i < units) {
        u32 taken;
        u32 n = utf16_char_length(s + i, &taken);
        u32 cp = s[i];
        if (taken == 2)
            cp = 0x10000 + ((u32(s[i] - 0xD800)) << 10) + u32(s[i + 1] - 0xDC00);
        else if (high_surrogate(s[i]) || low_surrogate(s[i]))
            cp = 0xFFFD;
        u8 b[4];
        if (n == 1) {
            b[0] = u8(cp);
        } else if (n == 2) {
            b[0] = u8(0xC0 | (cp >> 6));
            b[1] = u8(0x80 | (cp & 0x3F));
        } else if (n == 3) {
            b[0] = u8(0xE0 | (cp >> 12));
            b[1] = u8(0x80 | ((cp >> 6) & 0x3F));
            b[2] = u8(0x80 | (cp & 0x3F));
        } else {
            b[0] = u8(0xF0 | (cp >> 18));
            b[1] = u8(0x80 | ((cp >> 12) & 0x3F));
            b[2] = u8(0x80 | ((cp >> 6) & 0x3F));
            b[3] = u8(0x80 | (cp & 0x3F));
        }
        out.put_sequence(b, n);
        i += taken;
    }
}

// Decimal digits of v ending before end, without 64-bit division: five
// base-10000 groups from the 16-bit quarters. Returns the digit count with
// leading zeros stripped (0 for the value 0).
u32 decimal_digits(char* end, u64 v)
{
    u32 q0 = u32(v & 0xFFFF), q1 = u32((v >> 16) & 0xFFFF), q2 = u32((v >> 32) & 0xFFFF), q3 = u32(v >> 48);
    char* p = end;
    u32 carry = emit_low_four_digits(p, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 42 * q2 + 4749 * q3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 281 * q3);
    p -= 4;
    emit_four_digits(p, carry);
    p -= 4;
    u32 n = 20;
    while (n && *p == '0') {
        p++;
        n--;
    }
    return n;
}

} // namespace

void emit_four_digits(char* end, u32 value)
{
    for (int i = 1; i <= 4; i++) {
        end[-i] = char('0' + value % 10);
        value /= 10;
    }
}

u32 emit_low_four_digits(char* end, u32 value)
{
    u32 high = value / 10000;
    emit_four_digits(end, value - high * 10000);
    return high;
}

int read_field_number(const char** cursor, va_list* list)
{
    const char* c = *cursor;
    if (*c == '*') {
        *cursor = c + 1;
        return va_arg(*list, int);
    }
    u32 v = 0;
    while (*c >= '0' && *c <= '9')
        v = v * 10 + u32(*c++ - '0');
    *cursor = c;
    return s32(v);
}

int print_to_buffer_va(char* buffer, u64 size, const char* format, va_list caller_list)
{
    va_list list;
    va_copy(list, caller_list);
    sink out{buffer, size, 0};
    const char* f = format;
    for (;;) {
        if (*f == 0)
            break;
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        f++;
        if (*f == '%') {
            out.put('%');
            f++;
            continue;
        }
        u32 flags = 0;
        for (;; f++) {
            if (*f == '-')
                flags |= FLAG_LEFT;
            else if (*f == '+')
                flags |= FLAG_PLUS;
            else if (*f == ' ')
                flags |= FLAG_SPACE;
            else if (*f == '#')
                flags |= FLAG_ALT;
            else if (*f == '0')
                flags |= FLAG_ZERO;
            else
                break;
        }
        s32 raw_width = read_field_number(&f, &list);
        u64 width = u32(raw_width);
        if (raw_width < 0) {
            flags |= FLAG_LEFT;
            width = 0ull - u64(s64(raw_width));
        }
        if (flags & FLAG_LEFT)
            flags &= ~u32(FLAG_ZERO);
        s32 precision = -1;
        if (*f == '.') {
            f++;
            precision = read_field_number(&f, &list);
            if (precision < 0)
                precision = -1;
            else
                flags &= ~u32(FLAG_ZERO);
        }
        length_modifier len = LEN_NONE;
        if (*f == 'h') {
            f++;
            len = LEN_H;
            if (*f == 'h') {
                f++;
                len = LEN_HH;
            }
        } else if (*f == 'l') {
            f++;
            len = LEN_L;
            if (*f == 'l') {
                f++;
                len = LEN_LL;
            }
        }
        char conv = *f;
        u32 base = 10;
        switch (conv) {
        case 'd':
        case 'i':
            flags |= FLAG_SIGNED;
            flags &= ~u32(FLAG_ALT);
            break;
        case 'u':
            flags &= ~u32(FLAG_ALT);
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FLAG_LOWER;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'p':
            flags |= FLAG_LOWER;
            base = 16;
            if (precision < 0)
                precision = 16;
            break;
        case 'c':
        case 's': {
            flags &= FLAG_LEFT;
            u16 scratch[2] = {0, 0};
            char narrow[2] = {0, 0};
            const char* text8 = nullptr;
            const u16* text16 = nullptr;
            u64 length = 0, units = 0;
            if (conv == 'c') {
                if (len == LEN_L) {
                    scratch[0] = u16(va_arg(list, unsigned int));
                    text16 = scratch;
                    length = utf16_measure(text16, 0x7FFFFFFF, &units);
                } else {
                    narrow[0] = char(va_arg(list, int));
                    text8 = narrow;
                    length = 1;
                }
            } else {
                const void* arg = va_arg(list, const void*);
                u64 limit = precision < 0 ? 0x7FFFFFFF : u64(precision);
                if (!arg) {
                    text8 = (precision >= 0 && precision < 6) ? "" : "(null)";
                    length = string_length_n(text8, limit);
                } else if (len == LEN_L) {
                    text16 = static_cast<const u16*>(arg);
                    length = utf16_measure(text16, limit, &units);
                } else {
                    text8 = static_cast<const char*>(arg);
                    length = string_length_n(text8, limit);
                }
            }
            u64 pad = width > length ? width - length : 0;
            if (!(flags & FLAG_LEFT))
                out.repeat(' ', pad);
            if (text16)
                utf16_emit(out, text16, units);
            else
                for (u64 i = 0; i < length; i++)
                    out.put(text8[i]);
            if (flags & FLAG_LEFT)
                out.repeat(' ', pad);
            f++;
            continue;
        }
        default:
            // Unknown conversion (or the format's end): the output stops here.
            goto done;
        }
        f++;

        u64 value;
        if (conv == 'p') {
            value = reinterpret_cast<u64>(va_arg(list, void*));
        } else if (flags & FLAG_SIGNED) {
            s64 v;
            if (len == LEN_L || len == LEN_LL)
                v = va_arg(list, s64);
            else if (len == LEN_HH)
                v = s8(va_arg(list, int));
            else if (len == LEN_H)
                v = s16(va_arg(list, int));
            else
                v = va_arg(list, int);
            value = u64(v);
        } else {
            if (len == LEN_L || len == LEN_LL)
                value = va_arg(list, u64);
            else if (len == LEN_HH)
                value = u8(va_arg(list, unsigned int));
            else if (len == LEN_H)
                value = u16(va_arg(list, unsigned int));
            else
                value = va_arg(list, unsigned int);
        }
        char sign = 0;
        if (flags & FLAG_SIGNED) {
            if (s64(value) < 0) {
                sign = '-';
                value = 0ull - value;
            } else if (flags & FLAG_PLUS) {
                sign = '+';
            } else if (flags & FLAG_SPACE) {
                sign = ' ';
            }
        }
        // 22 octal digits of a 64-bit value, filled from the end.
        char digits[24];
        char* end = digits + sizeof digits;
        u32 nd = 0;
        if (base == 10) {
            nd = decimal_digits(end, value);
        } else {
            const char* table = "0123456789ABCDEF";
            u32 shift = base == 16 ? 4 : 3;
            for (u64 v = value; v; v >>= shift) {
                char d = table[v & (base - 1)];
                if ((flags & FLAG_LOWER) && d >= 'A')
                    d = char(d | 0x20);
                end[-1 - s32(nd)] = d;
                nd++;
            }
        }
        u64 field = precision < 0 ? 1 : u64(precision);
        if (field < nd)
            field = nd;
        u32 prefix = 0;
        if (flags & FLAG_ALT) {
            if (base == 8 && field == nd)
                field++;
            else if (base == 16 && field != 0)
                prefix = 2;
        }
        u64 fixed = (sign ? 1 : 0) + prefix;
        if ((flags & FLAG_ZERO) && width > fixed + field)
            field = width - fixed;
        u64 total = fixed + field;
        if (!(flags & FLAG_LEFT) && width > total)
            out.repeat(' ', width - total);
        if (sign)
            out.put(sign);
        if (prefix) {
            out.put('0');
            out.put((flags & FLAG_LOWER) ? 'x' : 'X');
        }
        out.repeat('0', field - nd);
        for (u32 i = 0; i < nd; i++)
            out.put(end[s32(i) - s32(nd)]);
        if ((flags & FLAG_LEFT) && width > total)
            out.repeat(' ', width - total);
    }
done:
    va_end(list);
    if (size != 0)
        buffer[out.pos < size ? out.pos : size - 1] = 0;
    return int(u32(out.pos));
}

int print_to_buffer(char* buffer, u64 size, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    int n = print_to_buffer_va(buffer, size, format, list);
    va_end(list);
    return n;
}

} // namespace boot
