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

// ---- one conversion's directive --------------------------------------------

// What one '%' asks for, with the flags already adjusted to the conversion.
struct conversion {
    u32 flags = 0;
    u64 width = 0;
    s32 precision = -1; // -1: none given
    length_modifier length = LEN_NONE;
    char conversion_char = 0;
    u32 base = 10;
};

const char* parse_flags(const char* f, u32& flags)
{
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
            return f;
    }
}

// A negative '*' width means a left-justified field of its magnitude.
const char* parse_width(const char* f, va_list* list, conversion& c)
{
    s32 raw_width = read_field_number(&f, list);
    c.width = u32(raw_width);
    if (raw_width < 0) {
        c.flags |= FLAG_LEFT;
        c.width = 0ull - u64(s64(raw_width));
    }
    if (c.flags & FLAG_LEFT)
        c.flags &= ~u32(FLAG_ZERO);
    return f;
}

// A negative '*' precision counts as none; a given one turns off zero fill.
const char* parse_precision(const char* f, va_list* list, conversion& c)
{
    if (*f != '.')
        return f;
    f++;
    c.precision = read_field_number(&f, list);
    if (c.precision < 0)
        c.precision = -1;
    else
        c.flags &= ~u32(FLAG_ZERO);
    return f;
}

const char* parse_length(const char* f, length_modifier& length)
{
    if (*f == 'h') {
        length = f[1] == 'h' ? LEN_HH : LEN_H;
        return f + (length == LEN_HH ? 2 : 1);
    }
    if (*f == 'l') {
        length = f[1] == 'l' ? LEN_LL : LEN_L;
        return f + (length == LEN_LL ? 2 : 1);
    }
    return f;
}

// The conversion character's base and flag rules; false for one this
// formatter does not know (or the format's end).
bool apply_conversion(conversion& c)
{
    switch (c.conversion_char) {
    case 'd':
    case 'i':
        c.flags |= FLAG_SIGNED;
        c.flags &= ~u32(FLAG_ALT);
        return true;
    case 'u':
        c.flags &= ~u32(FLAG_ALT);
        return true;
    case 'o':
        c.base = 8;
        return true;
    case 'x':
        c.flags |= FLAG_LOWER;
        c.base = 16;
        return true;
    case 'X':
        c.base = 16;
        return true;
    case 'p':
        c.flags |= FLAG_LOWER;
        c.base = 16;
        if (c.precision < 0)
            c.precision = 16;
        return true;
    case 'c':
    case 's':
        c.flags &= FLAG_LEFT;
        return true;
    default:
        return false;
    }
}

// The directive after a '%': flags, width, precision, length and
// conversion, in that order (a '*' width takes its argument before a '*'
// precision). Returns the cursor past the conversion character, or null
// for an unknown conversion.
const char* parse_conversion(const char* f, va_list* list, conversion& c)
{
    f = parse_flags(f, c.flags);
    f = parse_width(f, list, c);
    f = parse_precision(f, list, c);
    f = parse_length(f, c.length);
    c.conversion_char = *f;
    return apply_conversion(c) ? f + 1 : nullptr;
}

// ---- output ------------------------------------------------------------------

// Runs emit inside the field: spaces before it, or after it when the field
// is left-justified, up to the width.
template <typename Emit>
void emit_in_field(sink& out, const conversion& c, u64 used, Emit emit)
{
    u64 pad = c.width > used ? c.width - used : 0;
    if (!(c.flags & FLAG_LEFT))
        out.repeat(' ', pad);
    emit();
    if (c.flags & FLAG_LEFT)
        out.repeat(' ', pad);
}

// The argument of %c or %s, cut to the precision: UTF-8 bytes, or UTF-16
// units for the 'l' forms.
struct text_argument {
    u16 wide_char[2] = {0, 0};
    char narrow_char[2] = {0, 0};
    const char* text8 = nullptr;
    const u16* text16 = nullptr;
    u64 length = 0; // output bytes
    u64 units = 0;  // UTF-16 units of text16 those bytes take
};

void read_char_argument(const conversion& c, va_list* list, text_argument& t)
{
    if (c.length == LEN_L) {
        t.wide_char[0] = u16(va_arg(*list, unsigned int));
        t.text16 = t.wide_char;
        t.length = utf16_measure(t.text16, 0x7FFFFFFF, &t.units);
    } else {
        t.narrow_char[0] = char(va_arg(*list, int));
        t.text8 = t.narrow_char;
        t.length = 1;
    }
}

void read_string_argument(const conversion& c, va_list* list, text_argument& t)
{
    const void* arg = va_arg(*list, const void*);
    u64 limit = c.precision < 0 ? 0x7FFFFFFF : u64(c.precision);
    if (!arg) {
        t.text8 = (c.precision >= 0 && c.precision < 6) ? "" : "(null)";
        t.length = string_length_n(t.text8, limit);
    } else if (c.length == LEN_L) {
        t.text16 = static_cast<const u16*>(arg);
        t.length = utf16_measure(t.text16, limit, &t.units);
    } else {
        t.text8 = static_cast<const char*>(arg);
        t.length = string_length_n(t.text8, limit);
    }
}

void emit_text(sink& out, const conversion& c, va_list* list)
{
    text_argument t;
    if (c.conversion_char == 'c')
        read_char_argument(c, list, t);
    else
        read_string_argument(c, list, t);
    emit_in_field(out, c, t.length, [&] {
        if (t.text16)
            utf16_emit(out, t.text16, t.units);
        else
            for (u64 i = 0; i < t.length; i++)
                out.put(t.text8[i]);
    });
}

// The integer argument widened to 64 bits: sign-extended for the signed
// conversions, after narrowing to the length modifier's type.
u64 read_integer_argument(const conversion& c, va_list* list)
{
    bool wide = c.length == LEN_L || c.length == LEN_LL;
    if (c.conversion_char == 'p')
        return reinterpret_cast<u64>(va_arg(*list, void*));
    if (c.flags & FLAG_SIGNED) {
        if (wide)
            return u64(va_arg(*list, s64));
        if (c.length == LEN_HH)
            return u64(s64(s8(va_arg(*list, int))));
        if (c.length == LEN_H)
            return u64(s64(s16(va_arg(*list, int))));
        return u64(s64(va_arg(*list, int)));
    }
    if (wide)
        return va_arg(*list, u64);
    if (c.length == LEN_HH)
        return u8(va_arg(*list, unsigned int));
    if (c.length == LEN_H)
        return u16(va_arg(*list, unsigned int));
    return va_arg(*list, unsigned int);
}

// The sign character of a signed conversion (0 for none); value becomes
// the magnitude.
char take_sign(const conversion& c, u64& value)
{
    if (!(c.flags & FLAG_SIGNED))
        return 0;
    if (s64(value) < 0) {
        value = 0ull - value;
        return '-';
    }
    if (c.flags & FLAG_PLUS)
        return '+';
    if (c.flags & FLAG_SPACE)
        return ' ';
    return 0;
}

// Digits of value in the conversion's base, ending before end; returns
// their count (0 for the value 0).
u32 number_digits(const conversion& c, char* end, u64 value)
{
    if (c.base == 10)
        return decimal_digits(end, value);
    const char* table = "0123456789ABCDEF";
    u32 shift = c.base == 16 ? 4 : 3;
    u32 nd = 0;
    for (u64 v = value; v; v >>= shift) {
        char d = table[v & (c.base - 1)];
        if ((c.flags & FLAG_LOWER) && d >= 'A')
            d = char(d | 0x20);
        end[-1 - s32(nd)] = d;
        nd++;
    }
    return nd;
}

void emit_number(sink& out, const conversion& c, u64 value)
{
    char sign = take_sign(c, value);
    // 22 octal digits of a 64-bit value, filled from the end.
    char digits[24];
    char* end = digits + sizeof digits;
    u32 nd = number_digits(c, end, value);

    // The digit field: the precision's minimum, the alternate form's
    // leading octal zero, or zero fill up to the width.
    u64 field = c.precision < 0 ? 1 : u64(c.precision);
    if (field < nd)
        field = nd;
    u32 prefix = 0;
    if (c.flags & FLAG_ALT) {
        if (c.base == 8 && field == nd)
            field++;
        else if (c.base == 16 && field != 0)
            prefix = 2;
    }
    u64 fixed = (sign ? 1 : 0) + prefix;
    if ((c.flags & FLAG_ZERO) && c.width > fixed + field)
        field = c.width - fixed;

    emit_in_field(out, c, fixed + field, [&] {
        if (sign)
            out.put(sign);
        if (prefix) {
            out.put('0');
            out.put((c.flags & FLAG_LOWER) ? 'x' : 'X');
        }
        out.repeat('0', field - nd);
        for (u32 i = 0; i < nd; i++)
            out.put(end[s32(i) - s32(nd)]);
    });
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
    for (const char* f = format; *f;) {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        if (f[1] == '%') {
            out.put('%');
            f += 2;
            continue;
        }
        conversion c;
        f = parse_conversion(f + 1, &list, c);
        if (!f)
            break; // an unknown conversion (or the format's end) ends the output
        if (c.conversion_char == 'c' || c.conversion_char == 's')
            emit_text(out, c, &list);
        else
            emit_number(out, c, read_integer_argument(c, &list));
    }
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
