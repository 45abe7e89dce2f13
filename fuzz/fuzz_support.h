// Shared pieces of the XZ fuzz targets: the boot heap, a buffer whose end
// touches an inaccessible page, and the single-call step.
#pragma once

#include "decompressor/heap.h"
#include "xz/stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzz {

// The boot code's integer names, for the targets to take in one line.
namespace types {
using boot::s32;
using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;
} // namespace types
using namespace types;

inline void fresh_heap()
{
    boot::heap_setup(reinterpret_cast<u64>(boot::heap_area));
    boot::crc32_table_fill();
}

// Copies data so that its last byte sits right before a guard page.
class guarded_copy {
public:
    guarded_copy(const u8* data, u64 size) : size_(size)
    {
        const u64 page = u64(sysconf(_SC_PAGESIZE));
        body_ = (size + page - 1) / page * page;
        void* m = mmap(nullptr, body_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            std::abort();
        map_ = static_cast<u8*>(m);
        mprotect(map_ + body_, page, PROT_NONE);
        if (size)
            std::memcpy(map_ + body_ - size, data, size);
    }
    ~guarded_copy() { munmap(map_, body_ + u64(sysconf(_SC_PAGESIZE))); }
    guarded_copy(const guarded_copy&) = delete;
    guarded_copy& operator=(const guarded_copy&) = delete;
    u8* data() const { return map_ + body_ - size_; }

private:
    u8* map_;
    u64 body_;
    u64 size_;
};

// A heap copy of exactly size bytes: AddressSanitizer reports any access
// past it. Cheaper than a guard page where a run makes many copies.
class exact_copy {
public:
    exact_copy(const void* data, u64 size) : bytes_(new u8[size])
    {
        if (size)
            std::memcpy(bytes_.get(), data, size);
    }
    u8* data() const { return bytes_.get(); }

private:
    std::unique_ptr<u8[]> bytes_;
};

// A property that does not hold ends the run, naming the check that failed.
inline void check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s:%d\n", file, line);
        std::abort();
    }
}

} // namespace fuzz
