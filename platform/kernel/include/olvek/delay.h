/* Busy waits. The argument of __const_udelay is microseconds times
 * 2^32 / 10^6 (rounded up to 0x10C7), as the delay loops count; on this
 * platform a wait advances the virtual clock instead of spinning. */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
void __const_udelay(unsigned long xloops);
OLVEK_END_DECLS

#define udelay(n) __const_udelay((unsigned long)(n) * 0x10C7UL)
#define ndelay(n) __const_udelay(((unsigned long)(n) * 0x10C7UL + 999) / 1000)
#define mdelay(n)                                   \
    do {                                            \
        unsigned long __ms = (n);                   \
        while (__ms--)                              \
            udelay(1000);                           \
    } while (0)
