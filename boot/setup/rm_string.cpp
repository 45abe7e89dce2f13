/*
 * Gives the setup program its own string, number and memory helpers, and finds options on the
 * kernel command line. The line may lie outside the setup segment, so a small reader fetches it
 * byte by byte through segment reads, and two state machines scan it for a name=value pair or a
 * bare word. The wrappers without an address take it from the parameter page's header, so they
 * need that header filled in first.
 */
#include "setup/rm_string.h"

#include "setup/rm_machine.h"
#include "setup/rm_page.h"

namespace boot {
namespace {

bool is_space(u8 c) { return c <= 0x20; }

// The bytes of a command line in its own segment; next() is false at the
// segment's end, and a terminator is returned as the byte 0.
class rm_cmdline_reader {
public:
    // Splits a linear address so that the offset starts below 16, leaving nearly the whole segment
    // to read: 0x12345 becomes segment 0x1234, offset 5.
    explicit rm_cmdline_reader(u32 address) : segment_(u16(address >> 4)), offset_(address & 0xF) {}
    bool next(u8& c)
    {
        if (offset_ >= 0x10000)
            return false;
        c = rm_seg_read8(segment_, u16(offset_++));
        ++position_;
        return true;
    }
    int position() const { return position_; }

private:
    u16 segment_;
    // Wider than 16 bits so that it can reach 0x10000 and stop the reader instead of wrapping to
    // the segment's start.
    u32 offset_;
    int position_ = 0;
};

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than any usable base, so a non-digit ends the parse like a digit out of range.
    return 99;
}

} // namespace

// Returns the value's full length, or -1 when the option is absent. The last occurrence wins,
// since each match restarts the copy. A length of size or more means the value was cut: "skipmbr"
// into 4 bytes stores "ski" and returns 7. With address 0 the buffer is left untouched; otherwise
// it is terminated if size is positive, even when nothing matched.
int rm_cmdline_scan_value(u32 address, const char* name, char* buffer, int size)
{
    if (address == 0)
        return -1;
    enum { word_start, name_compare, word_skip, value_copy } state = word_start;
    const char* expected = name;
    int length = -1;
    char* out = buffer;
    rm_cmdline_reader reader(address);
    for (u8 c; reader.next(c) && c != 0;) {
        switch (state) {
        case word_start:
            if (is_space(c))
                break;
            expected = name;
            state = name_compare;
            // The first character of a word is already part of the name, so it must be compared in
            // this same step.
            [[fallthrough]];
        case name_compare:
            if (c == '=' && *expected == 0) {
                state = value_copy;
                out = buffer;
                length = 0;
            } else if (is_space(c)) {
                state = word_start;
            } else if (c == u8(*expected)) {
                ++expected;
            } else {
                state = word_skip;
            }
            break;
        case word_skip:
            if (is_space(c))
                state = word_start;
            break;
        case value_copy:
            if (is_space(c)) {
                state = word_start;
                break;
            }
            if (length < size - 1)
                *out++ = char(c);
            ++length;
            break;
        }
    }
    if (size > 0)
        *out = 0;
    return length;
}

// Returns the position, counted from 1, of the first whole word equal to name: "ro quiet" gives 4
// for "quiet". 0 means not found and -1 means there is no command line. Unlike the value scan, the
// loop lets the NUL through to the states, because it can complete a match on the last word.
int rm_cmdline_scan_flag(u32 address, const char* name)
{
    if (address == 0)
        return -1;
    enum { word_start, name_compare, word_skip } state = word_start;
    const char* expected = name;
    int word_position = 0;
    rm_cmdline_reader reader(address);
    for (u8 c; reader.next(c);) {
        switch (state) {
        case word_start:
            if (c == 0)
                return 0;
            if (is_space(c))
                break;
            word_position = reader.position();
            expected = name;
            state = name_compare;
            [[fallthrough]];
        case name_compare:
            if (*expected == 0) {
                if (is_space(c)) // the NUL included
                    return word_position;
                state = word_skip;
            } else if (c == 0) {
                return 0;
            } else if (c == u8(*expected)) {
                ++expected;
            } else {
                // A shorter word ending here leaves the next word a
                // candidate too.
                state = is_space(c) ? word_start : word_skip;
            }
            break;
        case word_skip:
            if (c == 0)
                return 0;
            if (is_space(c))
                state = word_start;
            break;
        }
    }
    return 0;
}

int rm_cmdline_value(const char* name, char* buffer, int size)
{
    u32 address = rm_page.header.cmdline_address_low;
    if (address >= RM_CMDLINE_LIMIT)
        return -1;
    return rm_cmdline_scan_value(address, name, buffer, size);
}

// Also true when the command line is out of reach or its address is 0, because the scan's -1
// counts as nonzero. Callers therefore see a flag as set when there is no line to consult.
bool rm_cmdline_flag(const char* name)
{
    u32 address = rm_page.header.cmdline_address_low;
    if (address >= RM_CMDLINE_LIMIT)
        return true;
    return rm_cmdline_scan_flag(address, name) != 0;
}

int rm_string_compare(const char* a, const char* b)
{
    auto x = reinterpret_cast<const u8*>(a), y = reinterpret_cast<const u8*>(b);
    for (;; ++x, ++y) {
        if (*x != *y)
            return int(*x) - int(*y);
        if (*x == 0)
            return 0;
    }
}

int rm_string_compare_n(const char* a, const char* b, usize n)
{
    auto x = reinterpret_cast<const u8*>(a), y = reinterpret_cast<const u8*>(b);
    for (; n; --n, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (*x == 0)
            return 0;
    }
    return 0;
}

usize rm_string_length(const char* s)
{
    usize n = 0;
    while (s[n])
        ++n;
    return n;
}

usize rm_string_length_n(const char* s, usize max)
{
    usize n = 0;
    // The bound is tested first, so s[max] is never read.
    while (n < max && s[n])
        ++n;
    return n;
}

bool rm_is_hex_digit(char c) { return digit_value(c) < 16; }

// Base 0 picks the base from the text: "0x1F" is 31, "017" is octal 15, and "0x" without a hex
// digit after it parses as 0 with end at the x. Signs and leading spaces are not skipped, text
// without digits gives 0, and values past 64 bits wrap silently.
u64 rm_parse_uint64(const char* text, const char** end, u32 base)
{
    bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (base == 0) {
        if (hex_prefix && rm_is_hex_digit(text[2])) {
            base = 16;
            text += 2;
        } else {
            base = text[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && hex_prefix) {
        text += 2;
    }
    u64 value = 0;
    for (int d; (d = digit_value(*text)) < int(base); ++text)
        value = value * base + u64(d);
    if (end)
        *end = text;
    return value;
}

// Copies upward in dwords, then the remaining bytes, so a destination overlapping the source from
// above would be corrupted. The 16-bit count limits one copy to 65535 bytes.
void rm_mem_copy(void* destination, const void* source, u16 count)
{
    auto d = static_cast<u8*>(destination);
    auto s = static_cast<const u8*>(source);
    for (; count >= 4; count -= 4, d += 4, s += 4)
        store_le<u32>(d, load_le<u32>(s));
    for (; count; --count)
        *d++ = *s++;
}

void rm_mem_fill(void* destination, u8 value, u16 count)
{
    auto d = static_cast<u8*>(destination);
    for (; count; --count)
        *d++ = value;
}

// The offset wraps to 0 after 0xFFFF and the segment stays the same, so a range crossing the
// segment's end continues at its start.
void rm_far_read(void* destination, u16 segment, u16 source_offset, u16 count)
{
    auto d = static_cast<u8*>(destination);
    for (u16 i = 0; i < count; ++i)
        d[i] = rm_seg_read8(segment, u16(source_offset + i));
}

void rm_far_write(u16 segment, u16 destination_offset, const void* source, u16 count)
{
    auto s = static_cast<const u8*>(source);
    for (u16 i = 0; i < count; ++i)
        rm_seg_write8(segment, u16(destination_offset + i), s[i]);
}

} // namespace boot
