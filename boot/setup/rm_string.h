// The setup program's command-line lookups and its string, number and copy
// routines. The command line is reached through its 20-bit linear address
// as segment (address >> 4) and offset (address & 0xF); a scan never
// crosses the end of that segment.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// Commands lines the setup program can read lie below 1 MiB.
inline constexpr u32 RM_CMDLINE_LIMIT = 0x100000;

// Length of the value of the last name=value word (copied into buffer, cut
// to size - 1 bytes and terminated), or -1 when there is none or address 0.
int rm_cmdline_scan_value(u32 address, const char* name, char* buffer, int size);
// 1-based position of the first word that is exactly name; 0 when absent,
// -1 when address is 0.
int rm_cmdline_scan_flag(u32 address, const char* name);

// The callers' conventions on the page's command line: a line at or above
// 1 MiB makes value options absent and flags present (as does address 0
// for flags, through the -1 of the scan).
int rm_cmdline_value(const char* name, char* buffer, int size);
bool rm_cmdline_flag(const char* name);

int rm_string_compare(const char* a, const char* b);
int rm_string_compare_n(const char* a, const char* b, usize n);
usize rm_string_length(const char* s);
usize rm_string_length_n(const char* s, usize max);
u64 rm_parse_uint64(const char* text, const char** end, u32 base);
bool rm_is_hex_digit(char c);

void rm_mem_copy(void* destination, const void* source, u16 count);
void rm_mem_fill(void* destination, u8 value, u16 count);
// Copies between the setup segment and another segment.
void rm_far_read(void* destination, u16 segment, u16 source_offset, u16 count);
void rm_far_write(u16 segment, u16 destination_offset, const void* source, u16 count);

} // namespace boot
