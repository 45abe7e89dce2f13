/* Busy waits of at least the given time. __const_udelay takes whole
 * microseconds, as drivers may call it directly; on this platform a wait
 * advances the virtual clock instead of spinning. */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
void __const_udelay(unsigned long usecs);
OLVEK_END_DECLS

#define udelay(n) __const_udelay((unsigned long)(n))
#define ndelay(n) __const_udelay(((unsigned long)(n) + 999) / 1000)
#define mdelay(n)                                   \
    do {                                            \
        unsigned long __ms = (n);                   \
        while (__ms--)                              \
            udelay(1000);                           \
    } while (0)
