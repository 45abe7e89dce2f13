// Tracked memory: size classes, leak accounting and failure injection.
#include "internal.h"
#include "kernel/memory.h"
#include "kernel/task.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "olvek/slab.h"

// The size is the largest request the cache accepts and the name is the description its blocks are
// recorded under. No memory is held here: blocks come from tracked_alloc.
struct kmem_cache {
    const char* name;
    unsigned int size;
};

namespace kernel {
namespace {

// What is remembered of a live block: the size as requested, not rounded up to a size class. The
// description is stored as a pointer and must outlive the block.
struct block {
    std::size_t size;
    const char* what; // a static description
};

// Sharded so that many processors allocating at once do not all meet on
// one lock.
struct shard {
    std::mutex lock;
    std::unordered_map<const void*, block> blocks;
};

std::array<shard, 64>& shards()
{
    // Created on first use, so allocations made during static initialisation find it ready.
    static std::array<shard, 64> all;
    return all;
}

shard& shard_of(const void* p)
{
    auto v = reinterpret_cast<std::uintptr_t>(p);
    // The low six bits are dropped and two higher ranges mixed. For 0x12345640 the shifts give
    // 0x48d159 and 0x48d1, whose low six bits are 25 and 17; their exclusive or is 8, so shard 8.
    return shards()[(v >> 6 ^ v >> 14) % 64];
}

struct fault_site {
    // Zero means disarmed.
    std::atomic<int> countdown{0};
    std::atomic<int> error{-12};
};

fault_site& site(fault which)
{
    static fault_site sites[2];
    return sites[static_cast<int>(which)];
}

// True exactly once: on the countdown's n-th call after arming.
bool hit(fault which)
{
    auto& s = site(which);
    // Armed with 3, the calls take the count to 2, 1 and 0, and the third returns true. A failed
    // exchange reloads c, so the loop tests the fresh value and two threads cannot consume the
    // same step.
    int c = s.countdown.load(std::memory_order_relaxed);
    while (c > 0) {
        if (s.countdown.compare_exchange_weak(c, c - 1, std::memory_order_relaxed))
            return c == 1;
    }
    return false;
}

} // namespace

// The n-th call from now fails: 1 means the next one, 0 disarms the site.
void fail_nth(fault which, int n, int error)
{
    site(which).error = error;
    site(which).countdown = n;
}

void clear_faults()
{
    fail_nth(fault::allocation, 0);
    fail_nth(fault::registration, 0);
}

int registration_fault()
{
    return hit(fault::registration) ? site(fault::registration).error.load() : 0;
}

bool allocation_fault()
{
    return hit(fault::allocation);
}

// Shards are locked one after another, so the total is exact only while no other thread allocates
// or frees.
std::size_t outstanding_blocks()
{
    std::size_t n = 0;
    for (auto& s : shards()) {
        std::lock_guard guard(s.lock);
        n += s.blocks.size();
    }
    return n;
}

std::size_t outstanding_bytes()
{
    std::size_t n = 0;
    for (auto& s : shards()) {
        std::lock_guard guard(s.lock);
        for (auto& [p, b] : s.blocks)
            n += b.size;
    }
    return n;
}

std::vector<std::string> outstanding_descriptions()
{
    std::vector<std::string> out;
    for (auto& s : shards()) {
        std::lock_guard guard(s.lock);
        // A 24-byte block from the 32-byte class reads "size class 32 24".
        for (auto& [p, b] : s.blocks)
            out.push_back(std::string(b.what) + " " + std::to_string(b.size));
    }
    return out;
}

namespace detail {

void* tracked_alloc(std::size_t size, bool zero, const char* what, bool may_fail)
{
    // A call that may not fail does not use up a step of the countdown either.
    if (may_fail && allocation_fault())
        return nullptr;
    // A request for zero bytes still yields a distinct, freeable pointer, so null means failure
    // alone.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    if (zero)
        std::memset(p, 0, size);
    auto& s = shard_of(p);
    std::lock_guard guard(s.lock);
    s.blocks.emplace(p, block{size, what});
    return p;
}

// The record goes before the memory does. In the other order another thread could be given the
// same address while the old record still stood, and its emplace would change nothing.
void tracked_free(const void* p)
{
    if (!p)
        return;
    auto& s = shard_of(p);
    {
        std::lock_guard guard(s.lock);
        if (s.blocks.erase(p) == 0)
            kernel::bug("free of %p, which is not an allocated block", p);
    }
    std::free(const_cast<void*>(p));
}

} // namespace detail
} // namespace kernel

namespace {

// Entry i serves blocks of up to 2 to the power i bytes, so entry 5 is the 32-byte class. The
// pointer table below must keep the same order.
kmem_cache cache_table[KMALLOC_SHIFT_HIGH + 1] = {
    {"size class 1", 1}, {"size class 2", 2}, {"size class 4", 4}, {"size class 8", 8},
    {"size class 16", 16}, {"size class 32", 32}, {"size class 64", 64}, {"size class 128", 128},
    {"size class 256", 256}, {"size class 512", 512}, {"size class 1024", 1024},
    {"size class 2048", 2048}, {"size class 4096", 4096}, {"size class 8192", 8192},
};

void* allocate(size_t size, gfp_t flags, const char* cls)
{
    // Checked before allocating, so a sleeping request from a context that may not sleep is caught
    // even when memory is plentiful.
    if (flags & __GFP_DIRECT_RECLAIM)
        kernel::detail::assert_may_sleep("sleeping allocation");
    return kernel::detail::tracked_alloc(size, flags & __GFP_ZERO, cls);
}

} // namespace

extern "C" {

struct kmem_cache* kmalloc_caches[KMALLOC_SHIFT_HIGH + 1] = {
    &cache_table[0], &cache_table[1], &cache_table[2], &cache_table[3], &cache_table[4],
    &cache_table[5], &cache_table[6], &cache_table[7], &cache_table[8], &cache_table[9],
    &cache_table[10], &cache_table[11], &cache_table[12], &cache_table[13],
};

void* kmalloc_trace(struct kmem_cache* s, gfp_t flags, size_t size)
{
    if (!s || size > s->size)
        kernel::bug("kmalloc_trace: %zu bytes do not fit cache %s", size, s ? s->name : "(null)");
    return allocate(size, flags, s->name);
}

void* __kmalloc(size_t size, gfp_t flags)
{
    return allocate(size, flags, "large");
}

void kfree(const void* block)
{
    kernel::detail::tracked_free(block);
}

} // extern "C"
