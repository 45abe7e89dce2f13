/* The tick counter of the virtual clock. */
#pragma once

#include "olvek/types.h"

#define HZ 250

OLVEK_BEGIN_DECLS
extern volatile unsigned long jiffies;
OLVEK_END_DECLS

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
