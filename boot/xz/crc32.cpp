#include "xz/xz.h"

namespace boot {

// Zero-initialised: a table in initialised data would cost 1 KiB of image.
u32 crc32_table[256];

void crc32_table_fill()
{
    constexpr u32 REFLECTED_POLYNOMIAL = 0xEDB88320;
    for (u32 i = 0; i < 256; ++i) {
        u32 v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v >> 1) ^ ((v & 1) ? REFLECTED_POLYNOMIAL : 0);
        crc32_table[i] = v;
    }
}

u32 crc32_update(const u8* bytes, u64 count, u32 crc)
{
    u32 c = ~crc;
    for (u64 i = 0; i < count; ++i)
        c = crc32_table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

} // namespace boot
