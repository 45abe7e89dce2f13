// The setup program's own state that every step shares: the boot parameter
// page it builds (in its zero-initialised data, so it starts all zeros)
// and the heap above that data.
#pragma once

#include "decompressor/boot_params.h"
#include "setup/layout.h"
#include "setup/rm_machine.h"

namespace boot {

extern boot_parameter_page rm_page;

// End of the heap (a segment offset). RM_HEAP_START until the main
// sequence sets it: no heap.
extern u32 rm_heap_end;
// Next free heap byte; the video step resets it to the heap start.
extern u32 rm_heap_cursor;

// Scratch that the steps of the main sequence use one after the other:
// the CPU check's feature words, then the memory-map entry buffer, then the
// VESA mode block. Sharing it keeps the zero-initialised data inside its
// 0x1380 bytes.
inline constexpr int RM_SCRATCH_FEATURE_WORDS = 22;
union rm_scratch_area {
    struct {
        u32 flags[RM_SCRATCH_FEATURE_WORDS];
        u32 missing[RM_SCRATCH_FEATURE_WORDS];
    } cpu;
    memory_range_entry memory_map_entry;
    u8 vesa_mode_block[256];
};
extern rm_scratch_area rm_scratch;

// Heap bytes left above the cursor, in 32-bit arithmetic: an end at or
// below the cursor is no heap at all.
inline u32 rm_heap_free() { return rm_heap_end > rm_heap_cursor ? rm_heap_end - rm_heap_cursor : 0; }
inline void rm_heap_align(u32 alignment) { rm_heap_cursor = (rm_heap_cursor + alignment - 1) & ~(alignment - 1); }

// Bytes at the heap cursor, which moves past them.
inline void* rm_heap_take(u32 bytes)
{
    void* p = rm_segment_pointer(rm_heap_cursor);
    rm_heap_cursor += bytes;
    return p;
}

} // namespace boot
