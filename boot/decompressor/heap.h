// The boot heap: a bump allocator over a fixed 64 KiB area of the image's
// zero-initialised data. Releasing only counts; the heap rewinds as a whole
// when the last allocation is given back.
#pragma once

#include "arch/x86/types.h"

namespace boot {

inline constexpr u64 HEAP_SIZE = 0x10000;

extern u8 heap_area[HEAP_SIZE];
extern u64 heap_start;
extern u64 heap_end;
extern u64 alloc_cursor;
extern s32 bump_alloc_count;

// Points the heap at [start, start + HEAP_SIZE) and empties it.
void heap_setup(u64 start);

void* bump_alloc(s32 size);
void bump_release(void* pointer);

} // namespace boot
