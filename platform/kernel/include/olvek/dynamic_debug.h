/* Debug records that print only once switched on at run time. Each call
 * site owns a descriptor in the module's "olvek_debug_sites" section; the
 * loader registers them, and the platform's control switches their print
 * flag. */
#pragma once

#include "olvek/types.h"

struct debug_site {
    const char *module;
    const char *function;
    const char *source; /* source path without its extension */
    const char *format;
    unsigned int line;
    unsigned char flags; /* switched by the platform while the module runs */
} __aligned(8);

#define DEBUG_SITE_PRINT 0x01

#ifndef OLVEK_MODULE_NAME
#define OLVEK_MODULE_NAME "platform"
#endif
#ifndef OLVEK_MODULE_SOURCE
#define OLVEK_MODULE_SOURCE __FILE__
#endif

/* The alignment on the variable keeps the compiler from raising it, which
 * would leave gaps in the section's array. */
#define DEFINE_DEBUG_SITE(name, fmt)                                                 \
    static struct debug_site __used __section("olvek_debug_sites") __aligned(8) name = { \
        OLVEK_MODULE_NAME, __func__, OLVEK_MODULE_SOURCE, (fmt), __LINE__, 0 }

#define DEBUG_SITE_ENABLED(descriptor) \
    unlikely(__atomic_load_n(&(descriptor).flags, __ATOMIC_RELAXED) & DEBUG_SITE_PRINT)
