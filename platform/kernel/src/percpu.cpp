// Per-processor blocks: one arena, split into NR_CPUS units at a fixed
// stride, so that a block's copies all lie at the same offsets from each
// processor's unit.
#include "internal.h"
#include "kernel/task.h"

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <mutex>

#include "olvek/percpu.h"

namespace {

// Distance between two processors' copies, and also the limit on all live blocks together, since
// each block takes the same range in every unit.
constexpr unsigned long unit_size = 1ul << 20;

// Offsets are managed for one unit only: a range taken or freed here stands for the same range in
// all units. The lock guards both maps, and an offset range is in one or the other.
struct arena {
    std::mutex lock;
    char* base = nullptr;
    std::map<unsigned long, unsigned long> free_ranges; // offset -> length
    struct used_block {
        unsigned long start, size;
        void* token; // the tracked block that stands for it in leak checks
    };
    // Keyed by the pointer handed to the caller, which is the copy in the first unit.
    std::map<const void*, used_block> used;
};

arena& the_arena()
{
    static arena a;
    static std::once_flag once;
    std::call_once(once, [] {
        void* p = mmap(nullptr, unit_size * NR_CPUS, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            kernel::bug("per-processor arena: no memory");
        a.base = static_cast<char*>(p);
        a.free_ranges[0] = unit_size;
    });
    return a;
}

} // namespace

extern "C" {

// Adding an entry to a block's pointer gives that processor's copy: a block at offset 64 has its
// copy for processor 2 at 2097152 + 64. Entry 0 is zero, so the returned pointer is itself
// processor 0's copy.
unsigned long __per_cpu_offset[NR_CPUS] = {
    0 * unit_size, 1 * unit_size, 2 * unit_size, 3 * unit_size,
    4 * unit_size, 5 * unit_size, 6 * unit_size, 7 * unit_size,
};

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    if (gfp & __GFP_DIRECT_RECLAIM)
        kernel::detail::assert_may_sleep("per-processor allocation");
    // A power of two shares no bit with itself minus one: 32 & 31 is 0, but 24 & 23 is 16, so 24
    // is refused.
    if (align == 0 || (align & (align - 1)) || size == 0)
        return nullptr;
    // The bookkeeping block makes the allocation visible to leak checks and
    // to failure injection like any other.
    void* token = kernel::detail::tracked_alloc(size, false, "percpu");
    if (!token)
        return nullptr;

    auto& a = the_arena();
    std::lock_guard guard(a.lock);
    // First fit, lowest offset first. With a free range at 20 of length 100, size 40 and alignment
    // 16, start becomes 32 and end is 120; what stays free is 20 to 32 and 72 to 120.
    for (auto it = a.free_ranges.begin(); it != a.free_ranges.end(); ++it) {
        unsigned long start = (it->first + align - 1) & ~(align - 1);
        unsigned long end = it->first + it->second;
        if (start + size > end)
            continue;
        // Saved first because erasing the range invalidates the iterator.
        unsigned long range_start = it->first;
        a.free_ranges.erase(it);
        if (start > range_start)
            a.free_ranges[range_start] = start - range_start;
        if (start + size < end)
            a.free_ranges[start + size] = end - start - size;
        void* p = a.base + start;
        // Ranges are reused after a free, so every processor's copy has to be cleared, not just
        // the first.
        for (int cpu = 0; cpu < NR_CPUS; ++cpu)
            std::memset(a.base + __per_cpu_offset[cpu] + start, 0, size);
        a.used[p] = {start, size, token};
        return p;
    }
    // No range was large enough, so the bookkeeping block must go too or it would show up as a
    // leak.
    kernel::detail::tracked_free(token);
    return nullptr;
}

void free_percpu(void* ptr)
{
    if (!ptr)
        return;
    auto& a = the_arena();
    void* token = nullptr;
    {
        std::lock_guard guard(a.lock);
        auto it = a.used.find(ptr);
        if (it == a.used.end())
            kernel::bug("free_percpu of %p, which is not a per-processor block", ptr);
        // Copied out, because the entry is erased before the values are used.
        auto [start, size, held] = it->second;
        token = held;
        a.used.erase(it);
        a.free_ranges[start] = size;
        // Merge with the neighbours.
        auto cur = a.free_ranges.find(start);
        // The following range is absorbed first, so that the preceding one then takes in the
        // whole. Freeing 32 to 72 between free ranges 0 to 32 and 72 to 120 leaves one range, 0 to
        // 120.
        if (auto next = std::next(cur); next != a.free_ranges.end() && cur->first + cur->second == next->first) {
            cur->second += next->second;
            a.free_ranges.erase(next);
        }
        if (cur != a.free_ranges.begin()) {
            auto prev = std::prev(cur);
            if (prev->first + prev->second == cur->first) {
                prev->second += cur->second;
                a.free_ranges.erase(cur);
            }
        }
    }
    kernel::detail::tracked_free(token);
}

} // extern "C"
