// The module loader.
//
// A module's imports are checked before it is opened: each must be a
// platform service (a symbol that the dynamic linker would bind to an
// object marked with __kernel_services), a C-library routine the platform
// lends to modules, a sanitizer hook, or an export of a module loaded
// earlier. Only then is the object opened, so the dynamic linker binds
// exactly what was checked.
#include "elf_file.h"
#include "internal.h"
#include "kernel/loader.h"

#include <dlfcn.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "olvek/dynamic_debug.h"
#include "olvek/errno.h"
#include "olvek/module.h"
#include "olvek/printk.h"

#ifndef KERNEL_MODULE_DIR
#define KERNEL_MODULE_DIR "."
#endif

namespace kernel {
namespace {

#define ENOEXEC 8

// Routines of the host C library that the platform lends to modules as
// its own memory and text services.
const std::set<std::string> lent_routines = {
    "memcpy", "memmove", "memset", "memcmp", "strlen", "strnlen", "strcmp", "strncmp",
    "strchr", "strncpy", "sprintf", "snprintf", "sscanf",
};

const std::set<std::string> frame_symbols = {"init_module", "cleanup_module", "__this_module"};

bool sanitizer_hook(const std::string& name)
{
    for (const char* prefix : {"__asan_", "___asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__lsan_"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

struct loaded_module {
    std::string name;
    void* handle;
    module* frame;
    std::set<std::string> exports;
    std::set<std::string> uses; // modules whose exports it imports
};

std::recursive_mutex module_mutex;
std::vector<loaded_module> modules; // in load order
std::string directory = std::getenv("OLVEK_MODULE_DIR") ? std::getenv("OLVEK_MODULE_DIR") : KERNEL_MODULE_DIR;
std::string last_error;

int fail(int err, const std::string& message)
{
    last_error = message;
    _printk(KERN_WARNING "%s\n", message.c_str());
    return err;
}

loaded_module* find(const std::string& name)
{
    for (auto& m : modules)
        if (m.name == name)
            return &m;
    return nullptr;
}

bool platform_service(const std::string& name)
{
    void* address = dlsym(RTLD_DEFAULT, name.c_str());
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fname)
        return false;
    return detail::defines_symbol(info.dli_fname, "__kernel_services");
}

std::vector<std::pair<std::string, std::string>> split_params(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos)
            out.emplace_back(word, "");
        else
            out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return out;
}

// Checks every import and notes the modules that supply some.
int check_imports(const std::string& name, const module_file_info& info, std::set<std::string>& uses)
{
    const std::set<std::string> weak(info.weak_imports.begin(), info.weak_imports.end());
    for (auto& symbol : info.imports) {
        if (sanitizer_hook(symbol) || lent_routines.count(symbol))
            continue;
        auto supplier = std::find_if(modules.begin(), modules.end(),
                                     [&](const loaded_module& m) { return m.exports.count(symbol); });
        if (supplier != modules.end()) {
            uses.insert(supplier->name);
            continue;
        }
        if (platform_service(symbol) || weak.count(symbol))
            continue;
        return fail(-ENOENT, name + ": Unknown symbol " + symbol + " (err -2)");
    }
    return 0;
}

int apply_params(const std::string& name, module* frame, const std::string& text)
{
    for (auto& [param, value] : split_params(text)) {
        const kernel_param* kp = frame->params_begin;
        while (kp != frame->params_end && param != kp->name)
            ++kp;
        if (kp == frame->params_end) {
            _printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", name.c_str(), param.c_str());
            continue;
        }
        if (int err = kp->ops->set(value.c_str(), kp))
            return fail(err, name + ": '" + value + "' invalid for parameter '" + param + "'");
    }
    return 0;
}

std::set<std::string> symtab_names(const module* frame)
{
    std::set<std::string> names;
    for (const kernel_symbol* s = frame->syms_begin; s != frame->syms_end; ++s)
        names.insert(s->name);
    return names;
}

} // namespace

void set_module_dir(const std::string& dir)
{
    std::lock_guard guard(module_mutex);
    directory = dir;
}

std::string module_dir()
{
    std::lock_guard guard(module_mutex);
    return directory;
}

std::string module_path(const std::string& name)
{
    return module_dir() + "/" + name + ".ko";
}

std::string last_load_error()
{
    std::lock_guard guard(module_mutex);
    return last_error;
}

bool read_module_file(const std::string& path, module_file_info& out, std::string& error)
{
    detail::elf_file f;
    if (!detail::read_elf(path, f, error))
        return false;
    out = {};
    for (auto& s : f.dynamic_symbols) {
        (s.defined ? out.exports : out.imports).push_back(s.name);
        if (!s.defined && s.weak)
            out.weak_imports.push_back(s.name);
    }
    const auto* p = reinterpret_cast<const char*>(f.modinfo.data());
    const auto* end = p + f.modinfo.size();
    while (p < end) {
        std::string entry(p, strnlen(p, static_cast<std::size_t>(end - p)));
        p += entry.size() + 1;
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            out.modinfo.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return true;
}

int load_module(const std::string& name, const std::string& params)
{
    std::lock_guard guard(module_mutex);
    if (find(name))
        return fail(-EEXIST, name + ": already loaded");
    std::string path = module_path(name);
    module_file_info info;
    std::string error;
    if (!read_module_file(path, info, error))
        return fail(-ENOENT, name + ": " + error);

    auto deps = info.modinfo.equal_range("depends");
    for (auto it = deps.first; it != deps.second; ++it) {
        std::istringstream list(it->second);
        std::string dep;
        while (std::getline(list, dep, ','))
            if (!dep.empty() && !find(dep))
                return fail(-ENOENT, name + ": depends on " + dep + ", which is not loaded");
    }
    std::set<std::string> uses;
    if (int err = check_imports(name, info, uses))
        return err;

    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle)
        return fail(-ENOEXEC, name + ": " + dlerror());
    auto* frame = static_cast<module*>(dlsym(handle, "__this_module"));
    std::set<std::string> exports;
    for (auto& s : info.exports)
        if (!frame_symbols.count(s))
            exports.insert(s);
    int err = 0;
    if (!frame || !frame->init || name != frame->name)
        err = fail(-ENOEXEC, name + ": no module frame for this name");
    else if (symtab_names(frame) != exports)
        err = fail(-ENOEXEC, name + ": export list and export records differ");
    else
        err = apply_params(name, frame, params);
    if (err) {
        dlclose(handle);
        return err;
    }

    detail::register_dyndbg(frame->dyndbg_begin, frame->dyndbg_end);
    int ret = frame->init();
    if (ret < 0) {
        detail::unregister_dyndbg(frame->dyndbg_begin, frame->dyndbg_end);
        dlclose(handle);
        last_error = name + ": init_module returned " + std::to_string(ret);
        return ret;
    }
    if (ret > 0)
        _printk(KERN_WARNING "%s: 'init'->init suspiciously returned %d, it should follow 0/-E convention\n",
                name.c_str(), ret);
    modules.push_back({name, handle, frame, exports, uses});
    return 0;
}

int unload_module(const std::string& name)
{
    std::lock_guard guard(module_mutex);
    loaded_module* m = find(name);
    if (!m)
        return -ENOENT;
    for (auto& other : modules)
        if (other.uses.count(name))
            return fail(-EBUSY, name + ": in use by " + other.name);
    if (!m->frame->exit)
        return fail(-EBUSY, name + ": has no exit entry");
    m->frame->exit();
    detail::unregister_dyndbg(m->frame->dyndbg_begin, m->frame->dyndbg_end);
    dlclose(m->handle);
    modules.erase(modules.begin() + (m - modules.data()));
    return 0;
}

bool module_loaded(const std::string& name)
{
    std::lock_guard guard(module_mutex);
    return find(name) != nullptr;
}

void* module_symbol(const std::string& module, const std::string& symbol)
{
    std::lock_guard guard(module_mutex);
    loaded_module* m = find(module);
    return m ? dlsym(m->handle, symbol.c_str()) : nullptr;
}

int request_module(const std::string& alias)
{
    std::lock_guard guard(module_mutex);
    DIR* dir = opendir(module_dir().c_str());
    if (!dir)
        return -ENOENT;
    std::vector<std::string> candidates;
    while (dirent* e = readdir(dir)) {
        std::string file = e->d_name;
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".ko") == 0)
            candidates.push_back(file.substr(0, file.size() - 3));
    }
    closedir(dir);
    std::sort(candidates.begin(), candidates.end());
    for (auto& name : candidates) {
        module_file_info info;
        std::string error;
        if (!read_module_file(module_path(name), info, error))
            continue;
        auto range = info.modinfo.equal_range("alias");
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == alias)
                return find(name) ? 0 : load_module(name);
    }
    return -ENOENT;
}

} // namespace kernel
