// The stub's bounded formatter: a printf subset (integers, pointers,
// characters, UTF-8 and UTF-16 strings; no floating point) that never
// writes past its buffer and always reports the length the whole output
// needs.
#pragma once

#include <cstdarg>

#include "arch/x86/types.h"

namespace boot {

// Writes at most size bytes (NUL-terminated when size is not 0); returns the
// length of the complete output (low 32 bits). The caller's list is left as
// it was.
int print_to_buffer_va(char* buffer, u64 size, const char* format, va_list list);
// Not checked as printf: "%ls" takes UTF-16 text.
int print_to_buffer(char* buffer, u64 size, const char* format, ...);

// A field width or precision at *cursor: decimal digits (wrapping in 32
// bits), or '*' for the next int argument; otherwise 0 with the cursor left.
int read_field_number(const char** cursor, va_list* list);
// Four decimal digits of value (below 10000) into the four bytes before end.
void emit_four_digits(char* end, u32 value);
// value mod 10000 as four digits before end; returns value / 10000.
u32 emit_low_four_digits(char* end, u32 value);

} // namespace boot
