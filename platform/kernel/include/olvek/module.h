/* The module frame.
 *
 * A module is a shared object (NAME.ko) built by add_kernel_module(). Its
 * information lives in the ".modinfo" section as "tag=value" strings, its
 * parameters in "__param", its export records in "__ksymtab" and its
 * debug descriptors in "__dyndbg". The frame file that add_kernel_module()
 * adds to every module defines __this_module, which points at those
 * sections and at the init and exit entries. */
#pragma once

#include "olvek/types.h"

struct kernel_param;

struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *val, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
};

struct kernel_param {
    const char *name;
    struct module *mod;
    const struct kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    void *arg;
};

struct kernel_symbol {
    const void *value;
    const char *name;
};

struct _ddebug;

struct module {
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    const struct kernel_param *params_begin, *params_end;
    const struct kernel_symbol *syms_begin, *syms_end;
    struct _ddebug *dyndbg_begin, *dyndbg_end;
};

OLVEK_BEGIN_DECLS
extern const struct kernel_param_ops param_ops_int;
extern struct module __this_module;
int init_module(void);
void cleanup_module(void);
OLVEK_END_DECLS

#define THIS_MODULE (&__this_module)

#define __MODULE_INFO_ID2(a, b) a##b
#define __MODULE_INFO_ID(a, b) __MODULE_INFO_ID2(a, b)
#define MODULE_INFO(tag, info)                                                   \
    static const char __MODULE_INFO_ID(__modinfo_, __LINE__)[] __used           \
        __section(".modinfo") __aligned(1) = #tag "=" info

#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
/* Comma-separated modules that must be loaded first. */
#define MODULE_DEPENDS(list) MODULE_INFO(depends, list)
#define MODULE_PARM_DESC(name, text) MODULE_INFO(parm, #name ":" text)

#define module_param_named(name, value, type, perm)                              \
    MODULE_INFO(parmtype, #name ":" #type);                                      \
    static const struct kernel_param __param_##name __used __section("__param")  \
        __aligned(sizeof(void *)) = { #name, THIS_MODULE, &param_ops_##type, (perm), -1, 0, &(value) }
#define module_param(name, type, perm) module_param_named(name, name, type, perm)

/* An export: the record names the symbol; the module's EXPORTS file gives
 * the linker the same list, and the loader refuses a module where the two
 * differ. */
#define EXPORT_SYMBOL(sym)                                                        \
    static const struct kernel_symbol __ksymtab_##sym __used __section("__ksymtab") \
        __aligned(sizeof(void *)) = { (const void *)&(sym), #sym }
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
