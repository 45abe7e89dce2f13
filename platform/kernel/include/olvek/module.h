/* The module frame.
 *
 * A module is a shared object (NAME.module) built by add_kernel_module().
 * Its information lives in the "olvek_module_info" section as "tag=value"
 * strings, its parameters in "olvek_params", its export records in
 * "olvek_exports" and its debug descriptors in "olvek_debug_sites". The
 * frame file that add_kernel_module() adds to every module defines
 * olvek_module_frame, which points at those sections and at the init and
 * exit entries.
 *
 * Interface checksums: an exporting module publishes, in
 * "olvek_export_checksums", a checksum of each export's declared type, and
 * a module that imports from it records, in "olvek_import_checksums", the
 * checksums of the interface it was built against (see
 * olvek/interface_checksum.h). The loader refuses an import whose two
 * checksums differ. */
#pragma once

#include "olvek/types.h"

struct module_parameter;

/* How a parameter of one type is set from its text and shown. */
struct parameter_ops {
    int (*set)(const char *text, const struct module_parameter *param);
    int (*get)(char *buffer, const struct module_parameter *param);
};

/* One parameter of a module: its name, its type's operations, the file
 * permission bits it is published with, and the variable it sets. */
struct module_parameter {
    const char *name;
    const struct parameter_ops *ops;
    u16 mode;
    void *value;
};

struct module_export {
    const void *value;
    const char *name;
};

/* One checksum record: plain bytes, so the loader reads it from the file
 * before the module is opened. */
#define INTERFACE_SYMBOL_MAX 60
struct interface_checksum {
    char symbol[INTERFACE_SYMBOL_MAX]; /* NUL-terminated */
    u32 checksum;
};

struct debug_site;

struct module {
    const char *name;
    int (*init)(void);
    const struct module_parameter *params_begin, *params_end;
    const struct module_export *exports_begin, *exports_end;
    struct debug_site *debug_sites_begin, *debug_sites_end;
};

OLVEK_BEGIN_DECLS
extern const struct parameter_ops param_ops_int;
extern struct module olvek_module_frame;
int init_module(void);
void cleanup_module(void);
OLVEK_END_DECLS

#define THIS_MODULE (&olvek_module_frame)

#define MODULE_INFO_ID2(a, b) a##b
#define MODULE_INFO_ID(a, b) MODULE_INFO_ID2(a, b)
#define MODULE_INFO(tag, info)                                                \
    static const char MODULE_INFO_ID(olvek_info_, __LINE__)[] __used          \
        __section("olvek_module_info") __aligned(1) = #tag "=" info

#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
/* Comma-separated modules that must be loaded first. */
#define MODULE_DEPENDS(list) MODULE_INFO(depends, list)
#define MODULE_PARM_DESC(name, text) MODULE_INFO(parameter, #name ":" text)

#define module_param_named(name, value, type, perm)                                   \
    MODULE_INFO(parameter_type, #name ":" #type);                                     \
    static const struct module_parameter olvek_param_##name __used                    \
        __section("olvek_params") __aligned(sizeof(void *)) = {                       \
            #name, &param_ops_##type, (perm), &(value) }
#define module_param(name, type, perm) module_param_named(name, name, type, perm)

/* An export: the record names the symbol; the module's EXPORTS file gives
 * the linker the same list, and the loader refuses a module where the two
 * differ. */
#define EXPORT_SYMBOL(sym)                                                    \
    static const struct module_export olvek_export_##sym __used               \
        __section("olvek_exports") __aligned(sizeof(void *)) = {              \
            (const void *)&(sym), #sym }
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

#define __init
#define __exit

#ifdef __cplusplus
#define module_init(fn) extern "C" int init_module(void) { return fn(); }
#define module_exit(fn) extern "C" void cleanup_module(void) { fn(); }
#else
#define module_init(fn) int init_module(void) { return fn(); }
#define module_exit(fn) void cleanup_module(void) { fn(); }
#endif
