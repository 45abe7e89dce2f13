// The kernel command line: option lookup for the decompressor, and the
// token routines that the placement code and the EFI stub walk it with.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// ---- lookup on a command line at a physical address ---------------------
// Words are separated by bytes <= 0x20. A scan reads at most up to the
// 64 KiB boundary above the line's 16-byte-aligned start, so an unterminated
// line is still bounded.

inline constexpr u64 CMDLINE_SCAN_WINDOW = 0x10000;

// Value of the last "option=value" word: copied into buffer, cut to
// size - 1 bytes and zero-terminated (when size is not 0). Returns the
// value's full length, or -1 when the option is absent or line is 0.
s32 cmdline_scan_value(u64 line, const char* option, char* buffer, s32 size);

// 1-based position of the first bare word equal to option; 0 when absent,
// -1 when line is 0.
s32 cmdline_scan_flag(u64 line, const char* option);

// The same lookups on the active boot page's command line.
u64 boot_cmdline_address();
s32 boot_cmdline_get_value(const char* option, char* buffer, s32 size);
s32 boot_cmdline_has_flag(const char* option);

// boot_cmdline_get_value into a whole buffer with every byte behind the
// value cleared. The lookup copies each occurrence of the option and
// terminates only the last, so a shorter last value would leave the tail
// of an earlier one behind its terminator for a parser to find.
template <usize N> s32 boot_cmdline_read_value(const char* option, char (&buffer)[N])
{
    s32 length = boot_cmdline_get_value(option, buffer, s32(N));
    usize kept = length <= 0 ? 0 : usize(length) < N ? usize(length) : N - 1;
    for (usize i = kept; i < N; ++i)
        buffer[i] = 0;
    return length;
}

// ---- token routines (white space: the space class of char_class_table) --

const char* skip_space_chars(const char* text);
inline char* skip_space_chars(char* text)
{
    return const_cast<char*>(skip_space_chars(static_cast<const char*>(text)));
}

// Splits one param[=value] token off args in place: zero-terminates the
// name and the value, removes the double quotes that group it, and returns
// the start of the next token (past white space) or the terminating zero.
// value is null when the token has no '='.
char* split_next_param(char* args, char** param, char** value);

// Whether word is one whole item of the comma-separated list.
bool option_list_has_word(const char* list, const char* word);

// A number (base from its prefix) with an optional K, M, G, T, P or E
// suffix (either case) scaling it by a power of 1024.
u64 parse_size_with_suffix(const char* text, const char** end);

enum int_item_result : int {
    INT_ITEM_NONE = 0,  // no number
    INT_ITEM_LAST = 1,  // a number, nothing follows
    INT_ITEM_MORE = 2,  // a number and a ',' (consumed)
    INT_ITEM_RANGE = 3, // a number and a '-' (not consumed)
};

// One item of an integer list; *text moves past the digits.
int parse_int_item(const char** text, s32* out);

// Parses "1,3-5,9" into ints[1..] with the count in ints[0]; capacity 0
// only counts. Returns where parsing stopped.
const char* parse_int_list(const char* text, s32 capacity, s32* ints);

} // namespace boot
