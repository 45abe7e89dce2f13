/* Bit reversal through the platform's byte table. */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
extern const u8 byte_rev_table[256];
OLVEK_END_DECLS

static inline u8 bitrev8(u8 byte)
{
    return byte_rev_table[byte];
}

/* Swaps the two bytes while the table reverses each one, so 0x0001 becomes 0x8000 (0x01 reverses
   to 0x80, shifted up 8). */
static inline u16 bitrev16(u16 x)
{
    return (u16)((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8));
}

static inline u32 bitrev32(u32 x)
{
    return ((u32)bitrev16(x & 0xffff) << 16) | bitrev16(x >> 16);
}
