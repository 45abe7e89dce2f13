#include "decompressor/cmdline.h"

#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/char_class.h"
#include "decompressor/string.h"

namespace boot {
namespace {

// The bytes a lookup may read: from line to the window's end. Reads go
// through the physical-memory seam one byte at a time and the scans stop
// at the first zero, so nothing beyond the terminator is touched.
class cmdline_reader {
public:
    explicit cmdline_reader(u64 line) : line_(line), left_(CMDLINE_SCAN_WINDOW - (line & 0xF)) {}

    // False at the window's end; a terminator is returned as the byte 0.
    bool next(u8& c)
    {
        if (left_ == 0)
            return false;
        --left_;
        c = phys::read<u8>(line_ + offset_++);
        return true;
    }
    // 1-based position of the byte next() returned last.
    s32 position() const { return s32(offset_); }

private:
    u64 line_;
    u64 left_;
    u64 offset_ = 0;
};

bool is_separator(u8 c) { return c <= 0x20; }

enum class scan_state { word_start, matching, skip_word, value };

// One byte of a word against the option's next character: a separator ends
// the word, a mismatch (the option being used up included) skips the rest.
scan_state compare_with_option(u8 c, const char*& expected)
{
    if (is_separator(c))
        return scan_state::word_start;
    if (c != u8(*expected))
        return scan_state::skip_word;
    ++expected;
    return scan_state::matching;
}

} // namespace

s32 cmdline_scan_value(u64 line, const char* option, char* buffer, s32 size)
{
    if (line == 0)
        return -1;
    // A negative size is no buffer at all, as 0 is.
    if (size < 0)
        size = 0;

    s32 result = -1;
    char* write = buffer;
    const char* expected = option;
    auto state = scan_state::word_start;
    cmdline_reader reader(line);

    for (u8 c; reader.next(c) && c != 0;) {
        switch (state) {
        case scan_state::word_start:
            if (is_separator(c))
                break;
            expected = option;
            state = scan_state::matching;
            [[fallthrough]];
        case scan_state::matching:
            if (c == '=' && *expected == 0) {
                state = scan_state::value;
                write = buffer;
                result = 0;
            } else {
                state = compare_with_option(c, expected);
            }
            break;
        case scan_state::skip_word:
            if (is_separator(c))
                state = scan_state::word_start;
            break;
        case scan_state::value:
            if (is_separator(c)) {
                state = scan_state::word_start;
                break;
            }
            if (result < size - 1)
                *write++ = char(c);
            ++result;
            break;
        }
    }
    if (size != 0)
        *write = 0;
    return result;
}

s32 cmdline_scan_flag(u64 line, const char* option)
{
    if (line == 0)
        return -1;

    s32 word_position = 0;
    const char* expected = option;
    auto state = scan_state::word_start;
    cmdline_reader reader(line);

    // The window's end is no word end: a word cut by it does not count.
    for (u8 c; reader.next(c);) {
        switch (state) {
        case scan_state::word_start:
            if (c == 0)
                return 0;
            if (is_separator(c))
                break;
            word_position = reader.position();
            expected = option;
            state = scan_state::matching;
            [[fallthrough]];
        case scan_state::matching:
            if (*expected == 0) {
                if (is_separator(c))
                    return word_position;
                state = scan_state::skip_word;
            } else if (c == 0) {
                return 0;
            } else {
                // A shorter word ending here leaves the next word a
                // candidate too.
                state = compare_with_option(c, expected);
            }
            break;
        case scan_state::skip_word:
        case scan_state::value:
            if (c == 0)
                return 0;
            if (is_separator(c))
                state = scan_state::word_start;
            break;
        }
    }
    return 0;
}

u64 boot_cmdline_address() { return boot_page ? cmdline_address(*boot_page) : 0; }

s32 boot_cmdline_get_value(const char* option, char* buffer, s32 size)
{
    return cmdline_scan_value(boot_cmdline_address(), option, buffer, size);
}

s32 boot_cmdline_has_flag(const char* option) { return cmdline_scan_flag(boot_cmdline_address(), option); }

const char* skip_space_chars(const char* text)
{
    while (is_space_char(*text))
        ++text;
    return text;
}

char* split_next_param(char* args, char** param, char** value)
{
    bool quoted = false, in_quote = false;
    if (*args == '"') {
        ++args;
        quoted = in_quote = true;
    }

    // Index 0 is never a split point: a token "=x" has the name "=x".
    u64 split = 0;
    u64 i = 0;
    for (; args[i] != 0; ++i) {
        if (!in_quote && is_space_char(args[i]))
            break;
        if (split == 0 && i > 0 && args[i] == '=')
            split = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    *value = nullptr;
    if (split != 0) {
        args[split] = 0;
        *value = args + split + 1;
        if (**value == '"') {
            ++*value;
            if (args[i - 1] == '"')
                args[i - 1] = 0;
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = 0;

    if (args[i] == 0)
        return args + i;
    args[i] = 0;
    return skip_space_chars(args + i + 1);
}

bool option_list_has_word(const char* list, const char* word)
{
    u64 length = string_length(word);
    if (*list == 0)
        return false;
    for (;;) {
        if (string_compare_n(list, word, length) == 0 && (list[length] == ',' || list[length] == 0))
            return true;
        const char* comma = string_find_char(list, ',');
        if (!comma)
            return false;
        list = comma + 1;
    }
}

u64 parse_size_with_suffix(const char* text, const char** end)
{
    const char* after = nullptr;
    u64 v = parse_uint64(text, &after, 0);
    unsigned shift = 0;
    switch (*after) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    }
    if (shift) {
        v <<= shift;
        ++after;
    }
    if (end)
        *end = after;
    return v;
}

int parse_int_item(const char** text, s32* out)
{
    const char* s = *text;
    if (!s || *s == 0)
        return INT_ITEM_NONE;
    bool negative = *s == '-';
    if (negative)
        ++s;
    u64 v = parse_uint64(s, text, 0);
    if (negative)
        v = 0 - v;
    if (out)
        *out = s32(u32(v));
    if (*text == s)
        return INT_ITEM_NONE;
    if (**text == ',') {
        ++*text;
        return INT_ITEM_MORE;
    }
    if (**text == '-')
        return INT_ITEM_RANGE;
    return INT_ITEM_LAST;
}

namespace {

// Widest range span parse_int_list adds at once: far above the largest
// count it reports (2^31 - 1), far below where its index would overflow.
constexpr u64 INT_LIST_SPAN_BOUND = u64(1) << 40;

} // namespace

const char* parse_int_list(const char* text, s32 capacity, s32* ints)
{
    // i and count are wide: a range may count far past any 32-bit index.
    s64 i = 1;
    s64 count;
    for (;;) {
        if (capacity != 0 && i >= capacity) {
            count = i - 1;
            break;
        }
        s32* slot = capacity != 0 ? &ints[i] : &ints[0];
        int r = parse_int_item(&text, slot);
        if (r == INT_ITEM_NONE) {
            count = i - 1;
            break;
        }
        if (r == INT_ITEM_LAST) {
            count = i;
            break;
        }
        if (r == INT_ITEM_MORE) {
            ++i;
            continue;
        }
        // A range a-b: a is in the slot; b, read whole, is read again as
        // the next item.
        const s64 first = *slot;
        const s64 last = parse_int64(text + 1, nullptr, 0);
        ++text;
        if (last < first) {
            count = i - 1;
            break;
        }
        // The span is exact in 64 bits; held to a bound far above any count
        // the result can report, so that i cannot overflow.
        const u64 span = u64(last) - u64(first);
        const s64 n = span > INT_LIST_SPAN_BOUND ? s64(INT_LIST_SPAN_BOUND) : s64(span);
        if (capacity != 0)
            for (s64 k = 0; k < n && k < capacity - i; ++k)
                ints[i + k] = s32(first + k);
        i += n;
    }
    // A range that runs past the array must not report more entries than
    // the array holds; a capacity below 1 holds none (and never a negative
    // count).
    if (capacity > 0 && count > capacity - 1)
        count = capacity - 1;
    if (count > 0x7FFFFFFF)
        count = 0x7FFFFFFF;
    ints[0] = s32(count);
    return text;
}

} // namespace boot
