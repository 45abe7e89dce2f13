// The C-library names that compilers emit calls to (structure copies,
// large initialisers). Only the image defines them; host tests keep the C
// library's own.
#include "decompressor/string.h"

using namespace boot;

extern "C" {

void* memcpy(void* dst, const void* src, usize n) { return boot::memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, usize n) { return mem_move(dst, src, n); }
void* memset(void* dst, int value, usize n) { return mem_fill(dst, value, n); }

int memcmp(const void* a, const void* b, usize n)
{
    auto x = static_cast<const u8*>(a), y = static_cast<const u8*>(b);
    for (usize i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

}
