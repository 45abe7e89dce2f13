/* The frame of every module: the record through which the loader finds the
 * module's entries, parameters, export records and debug descriptors.
 * Compiled into each module with its KBUILD_MODNAME. */
#include "olvek/dynamic_debug.h"
#include "olvek/module.h"

#define SECTION_BOUNDS(type, section)                                               \
    extern type __start_##section[] __attribute__((weak, visibility("hidden")));    \
    extern type __stop_##section[] __attribute__((weak, visibility("hidden")))

SECTION_BOUNDS(const struct kernel_param, __param);
SECTION_BOUNDS(const struct kernel_symbol, __ksymtab);
SECTION_BOUNDS(struct _ddebug, __dyndbg);

void cleanup_module(void) __attribute__((weak));

struct module __this_module = {
    KBUILD_MODNAME,
    init_module,
    cleanup_module,
    __start___param,
    __stop___param,
    __start___ksymtab,
    __stop___ksymtab,
    __start___dyndbg,
    __stop___dyndbg,
};
