#include "decompressor/heap.h"

namespace boot {

// The link places crc32_table directly behind the heap.
[[gnu::section(".bss.heap_area")]] alignas(8) u8 heap_area[HEAP_SIZE];
u64 heap_start;
u64 heap_end;
u64 alloc_cursor;
s32 bump_alloc_count;

void heap_setup(u64 start)
{
    heap_start = start;
    heap_end = start + HEAP_SIZE;
    alloc_cursor = start;
    bump_alloc_count = 0;
}

void* bump_alloc(s32 size)
{
    // Before set-up there is no heap: handing out memory from address 0
    // upward would scribble over low memory.
    if (size < 0 || heap_start == 0)
        return nullptr;
    u64 p = alloc_cursor ? alloc_cursor : heap_start;
    p = (p + 7) & ~u64(7);
    alloc_cursor = p + u64(size);
    if (heap_end != 0 && p + u64(size) >= heap_end)
        return nullptr;
    ++bump_alloc_count;
    return reinterpret_cast<void*>(p);
}

void bump_release(void*)
{
    if (--bump_alloc_count == 0)
        alloc_cursor = heap_start;
}

} // namespace boot
