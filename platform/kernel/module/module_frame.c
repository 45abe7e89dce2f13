/* The frame of every module: the record through which the loader finds the
 * module's init entry, parameters, export records and debug descriptors.
 * Compiled into each module with its OLVEK_MODULE_NAME. The exit entry is
 * looked up in the module itself: a reference to it here would be a weak
 * import when the module has none, and could bind to another module's. */
#include "olvek/dynamic_debug.h"
#include "olvek/module.h"

#define SECTION_BOUNDS(type, section)                                               \
    extern type __start_##section[] __attribute__((weak, visibility("hidden")));    \
    extern type __stop_##section[] __attribute__((weak, visibility("hidden")))

SECTION_BOUNDS(const struct module_parameter, olvek_params);
SECTION_BOUNDS(const struct module_export, olvek_exports);
SECTION_BOUNDS(struct debug_site, olvek_debug_sites);

struct module olvek_module_frame = {
    OLVEK_MODULE_NAME,
    init_module,
    __start_olvek_params,
    __stop_olvek_params,
    __start_olvek_exports,
    __stop_olvek_exports,
    __start_olvek_debug_sites,
    __stop_olvek_debug_sites,
};
