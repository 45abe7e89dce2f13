/* Debug records that print only once switched on at run time. Each call
 * site owns a descriptor in the module's "__dyndbg" section; the loader
 * registers them, and the platform's control switches their print flag. */
#pragma once

#include "olvek/types.h"

struct _ddebug {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    unsigned int lineno;
    unsigned char flags; /* switched by the platform while the module runs */
} __aligned(8);

#define _DPRINTK_FLAGS_PRINT 0x01

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "platform"
#endif
#ifndef KBUILD_MODFILE
#define KBUILD_MODFILE __FILE__
#endif

/* The alignment on the variable keeps the compiler from raising it, which
 * would leave gaps in the section's array. */
#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                                        \
    static struct _ddebug __used __section("__dyndbg") __aligned(8) name = {            \
        KBUILD_MODNAME, __func__, KBUILD_MODFILE, (fmt), __LINE__, 0 }

#define DYNAMIC_DEBUG_BRANCH(descriptor) \
    unlikely(__atomic_load_n(&(descriptor).flags, __ATOMIC_RELAXED) & _DPRINTK_FLAGS_PRINT)
