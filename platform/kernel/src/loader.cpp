// The module loader.
//
// A module's imports are checked before it is opened: each must be a
// platform service (a symbol that the dynamic linker would bind to an
// object marked with __kernel_services), a C-library routine the platform
// lends to modules, a sanitizer hook, or an export of a module loaded
// earlier, whose interface checksum the importer recorded as the exporter
// publishes it. A weak import may instead stay unresolved, but only when
// nothing in the host defines it: the dynamic linker would bind it to
// whatever does. Only then is the object opened, so the dynamic linker
// binds exactly what was checked.
#include "elf_file.h"
#include "internal.h"
#include "kernel/loader.h"

#include <dlfcn.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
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
// Used when OLVEK_MODULE_DIR is unset. The dot makes module paths relative to the working
// directory of the process.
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

// File name of a module: its name and this suffix.
constexpr const char* module_suffix = ".module";

// Symbols the loader itself looks up or expects in a module. load_module leaves them out before it
// compares the dynamic symbols with the export records, because they belong to the module's frame
// and not to its interface.
const std::set<std::string> frame_symbols = {"init_module", "cleanup_module", "olvek_module_frame"};

// One entry per module whose init has succeeded. A module that is still initialising is not in the
// table, so find() does not report it yet.
struct loaded_module {
    std::string name;
    void* handle;
    module* frame;
    void (*exit)(); // null when the module has no exit entry
    std::set<std::string> exports;
    std::map<std::string, std::uint32_t> export_checksums;
    // Filled by check_imports. unload_module refuses to remove a module while its name stands in
    // another entry's set, since that other module's code is bound to addresses in it.
    std::set<std::string> uses; // modules whose exports it imports
};

// Guards the three variables below. It must be recursive because locked functions call each other:
// request_module calls load_module, which calls module_path and so module_dir, and each takes the
// mutex again on the same thread.
std::recursive_mutex module_mutex;
std::vector<loaded_module> modules; // in load order
// The environment is read once, during static initialisation; after that only set_module_dir
// changes the directory.
std::string directory = std::getenv("OLVEK_MODULE_DIR") ? std::getenv("OLVEK_MODULE_DIR") : KERNEL_MODULE_DIR;
std::string last_error;

// Records and prints the message, then hands the code back so that callers can write "return
// fail(...)". The caller must hold module_mutex. A later success does not clear last_error, so the
// text is meaningful only after a call that failed.
int fail(int err, const std::string& message)
{
    last_error = message;
    _printk(KERN_WARNING "%s\n", message.c_str());
    return err;
}

// The result points into the vector, so any push_back or erase on modules may invalidate it. The
// caller must hold module_mutex for as long as it uses the pointer.
loaded_module* find(const std::string& name)
{
    for (auto& m : modules)
        if (m.name == name)
            return &m;
    return nullptr;
}

// Works in two steps: dlsym finds the address the name has in this process and dladdr names the
// object file that contains it. The file is then searched for the marker symbol. A name with no
// definition, or one whose object cannot be identified, is not a service.
bool platform_service(const std::string& name)
{
    void* address = dlsym(RTLD_DEFAULT, name.c_str());
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fname)
        return false;
    return detail::defines_symbol(info.dli_fname, "__kernel_services");
}

// Whether the dynamic linker would find a definition anywhere in the
// process (the host program, its libraries, loaded modules).
bool host_defines(const std::string& name)
{
    return dlsym(RTLD_DEFAULT, name.c_str()) != nullptr;
}

std::string hex32(std::uint32_t v)
{
    // Ten characters and the terminator: 0x1f prints as 0x0000001f.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// An import that binds to another module's export must have been built
// against the interface that module publishes now.
int check_interface(const std::string& name, const std::string& symbol, const module_file_info& info,
                    const loaded_module& supplier)
{
    auto published = supplier.export_checksums.find(symbol);
    auto recorded = info.import_checksums.find(symbol);
    // A missing record is reported apart from a mismatch, because it means the importer was built
    // without the supplier's interface and not against an older one.
    if (recorded == info.import_checksums.end())
        return fail(-ENOEXEC, name + ": import " + symbol + " from " + supplier.name +
                                  " carries no interface checksum; the module was not built against " +
                                  supplier.name + "'s interface");
    // The first half of the test must come first: published may be dereferenced only when the
    // supplier has a checksum for the symbol.
    if (published == supplier.export_checksums.end() || published->second != recorded->second)
        return fail(-ENOEXEC, name + ": import " + symbol + " was built against another interface than " +
                                  supplier.name + " exports (checksum " + hex32(recorded->second) + ", " +
                                  supplier.name + " has " +
                                  (published == supplier.export_checksums.end() ? std::string("none")
                                                                                 : hex32(published->second)) +
                                  "); rebuild it against " + supplier.name);
    return 0;
}

// Splits at white space and then at the first equals sign, so "a=1 b=x=y c" gives (a, 1), (b, x=y)
// and (c, empty). There is no quoting: a value cannot contain a space.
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

// Checks every import and notes the modules that supply some. A weak
// import resolves against exactly what a strong one may, or stays null.
int check_imports(const std::string& name, const module_file_info& info, std::set<std::string>& uses)
{
    const std::set<std::string> weak(info.weak_imports.begin(), info.weak_imports.end());
    for (auto& symbol : info.imports) {
        if (sanitizer_hook(symbol) || lent_routines.count(symbol))
            continue;
        // Modules are searched in load order, so if two export the same name the earlier one is
        // taken as the supplier and its checksum is the one compared.
        auto supplier = std::find_if(modules.begin(), modules.end(),
                                     [&](const loaded_module& m) { return m.exports.count(symbol); });
        if (supplier != modules.end()) {
            if (int err = check_interface(name, symbol, info, *supplier))
                return err;
            // A set, so a supplier of several symbols is noted once. On a later failure the set is
            // left partly filled, and load_module discards it.
            uses.insert(supplier->name);
            continue;
        }
        if (platform_service(symbol))
            continue;
        // From here the symbol has no permitted supplier. A strong import fails at once; a weak
        // one passes only if the next test finds no definition either.
        if (!weak.count(symbol))
            return fail(-ENOENT, name + ": import " + symbol +
                                     " is neither a platform service nor an export of a loaded module");
        if (host_defines(symbol))
            return fail(-ENOENT, name + ": weak import " + symbol +
                                     " would bind to a host routine that is not lent to modules");
    }
    return 0;
}

// Every export the module lists must publish its interface checksum.
int check_export_checksums(const std::string& name, const std::set<std::string>& exports,
                           const module_file_info& info)
{
    for (auto& symbol : exports)
        if (!info.export_checksums.count(symbol))
            return fail(-ENOEXEC, name + ": export " + symbol + " publishes no interface checksum");
    return 0;
}

std::map<std::string, std::uint32_t> read_checksums(const std::vector<std::uint8_t>& section)
{
    std::map<std::string, std::uint32_t> out;
    // Walks whole records only; a shorter remainder at the end of the section is ignored. The copy
    // into a local record avoids reading through a pointer that may not be aligned.
    for (std::size_t at = 0; at + sizeof(interface_checksum) <= section.size(); at += sizeof(interface_checksum)) {
        interface_checksum record;
        std::memcpy(&record, section.data() + at, sizeof record);
        // The name may fill its field without a terminator, hence the bounded length.
        const std::string symbol(record.symbol, strnlen(record.symbol, sizeof record.symbol));
        // With two records for one symbol the later one wins; records with an empty name are
        // skipped.
        if (!symbol.empty())
            out[symbol] = record.checksum;
    }
    return out;
}

// Runs after dlopen and before init, so init already sees the settings. Settings are applied one
// by one; when one is refused the earlier ones have been stored, but load_module then closes the
// module.
int apply_params(const std::string& name, module* frame, const std::string& text)
{
    for (auto& [param, value] : split_params(text)) {
        // Linear search through the half-open range of parameter records; reaching params_end
        // means that the name is unknown.
        const module_parameter* p = frame->params_begin;
        while (p != frame->params_end && param != p->name)
            ++p;
        // An unknown parameter is only warned about and does not stop the load, unlike a known
        // parameter that refuses its value.
        if (p == frame->params_end) {
            _printk(KERN_WARNING "%s: has no parameter '%s'; the setting is left out\n", name.c_str(),
                    param.c_str());
            continue;
        }
        // The parameter's own set routine parses the text. A bare word such as "debug" arrives
        // here with an empty string as its value.
        if (int err = p->ops->set(value.c_str(), p))
            return fail(err, name + ": parameter '" + param + "' does not take the value '" + value + "'");
    }
    return 0;
}

// Names from the records inside the opened module. load_module compares them with the symbols read
// from the file, so a symbol missing on either side refuses the module.
std::set<std::string> export_record_names(const module* frame)
{
    std::set<std::string> names;
    for (const module_export* s = frame->exports_begin; s != frame->exports_end; ++s)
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
    // The path contains a slash, so dlopen takes it as a file path and does not search the library
    // directories for it.
    return module_dir() + "/" + name + module_suffix;
}

bool sanitizer_hook(const std::string& name)
{
    // rfind with position 0 tests for a prefix. The form with three underscores needs its own
    // entry because "__asan_" does not match it at position 0.
    for (const char* prefix : {"__asan_", "___asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__lsan_"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::string last_load_error()
{
    std::lock_guard guard(module_mutex);
    return last_error;
}

// Reads the file without opening it as a library, so none of its code runs. On failure out keeps
// its old contents and error holds the reason.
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
    out.export_checksums = read_checksums(f.sections["olvek_export_checksums"]);
    out.import_checksums = read_checksums(f.sections["olvek_import_checksums"]);
    // The section is a run of key=value strings, each ended by a zero byte. For "alias=x", zero,
    // "depends=a,b", zero, the loop stores two pairs.
    const std::vector<std::uint8_t>& text = f.sections["olvek_module_info"];
    const auto* p = reinterpret_cast<const char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::string entry(p, strnlen(p, static_cast<std::size_t>(end - p)));
        // Steps over the text and its terminator. Extra zero bytes give empty entries, which have
        // no equals sign and are dropped below.
        p += entry.size() + 1;
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            out.information.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return true;
}

// Under one hold of the mutex: read the file, check dependencies and imports, open, check the
// frame, apply parameters, run init, and only then add the module to the table. Each failure
// undoes what was done before it.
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

    // A declared dependency must be loaded already; it is not loaded on demand. Each value is a
    // comma-separated list, and empty items, as in "a,,b", are passed over.
    auto deps = info.information.equal_range("depends");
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

    // RTLD_NOW makes an unresolved strong symbol fail here and not at its first call. RTLD_GLOBAL
    // lets modules loaded later bind to this one's exports.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle)
        return fail(-ENOEXEC, name + ": " + dlerror());
    auto* frame = static_cast<module*>(dlsym(handle, "olvek_module_frame"));
    std::set<std::string> exports;
    for (auto& s : info.exports)
        if (!frame_symbols.count(s))
            exports.insert(s);
    int err = 0;
    // The frame is tested first because the branches below read through it. Its name must equal
    // the requested one, so a module file that was renamed is refused.
    if (!frame || !frame->init || name != frame->name)
        err = fail(-ENOEXEC, name + ": no module frame for this name");
    else if (export_record_names(frame) != exports)
        err = fail(-ENOEXEC, name + ": export list and export records differ");
    else if ((err = check_export_checksums(name, exports, info)) == 0)
        err = apply_params(name, frame, params);
    if (err) {
        dlclose(handle);
        return err;
    }

    // Registered before init runs, so every path that gives up after this point must unregister
    // them before dlclose unmaps the records.
    detail::register_debug_sites(frame->debug_sites_begin, frame->debug_sites_end);
    int ret = frame->init();
    if (ret < 0) {
        detail::unregister_debug_sites(frame->debug_sites_begin, frame->debug_sites_end);
        dlclose(handle);
        // Set directly and not through fail(), so the text is available from last_load_error but
        // is not printed.
        last_error = name + ": init_module returned " + std::to_string(ret);
        return ret;
    }
    if (ret > 0)
        _printk(KERN_WARNING "%s: init_module returned %d, which is neither 0 nor an error number; "
                             "the module stays loaded\n",
                name.c_str(), ret);
    // Looked up in the module alone: without an exit entry of its own, a
    // global search could find another module's.
    auto* exit = reinterpret_cast<void (*)()>(dlsym(handle, "cleanup_module"));
    modules.push_back({name, handle, frame, exit, exports, info.export_checksums, uses});
    return 0;
}

// The order matters: exit runs while the module is still mapped and registered, its debug sites go
// next, then the mapping, and the table entry last because m is read until then.
int unload_module(const std::string& name)
{
    std::lock_guard guard(module_mutex);
    loaded_module* m = find(name);
    if (!m)
        return -ENOENT;
    for (auto& other : modules)
        if (other.uses.count(name))
            return fail(-EBUSY, name + ": in use by " + other.name);
    // Without an exit entry the module could not undo what its init set up, so it stays loaded.
    if (!m->exit)
        return fail(-EBUSY, name + ": has no exit entry");
    m->exit();
    detail::unregister_debug_sites(m->frame->debug_sites_begin, m->frame->debug_sites_end);
    dlclose(m->handle);
    // Turns the pointer from find() into an index and then into an iterator. Later entries move
    // down, and m must not be used afterwards.
    modules.erase(modules.begin() + (m - modules.data()));
    return 0;
}

bool module_loaded(const std::string& name)
{
    std::lock_guard guard(module_mutex);
    return find(name) != nullptr;
}

// Null when the module is not loaded or the symbol is not found. The address is valid only until
// the module is unloaded.
void* module_symbol(const std::string& module, const std::string& symbol)
{
    std::lock_guard guard(module_mutex);
    loaded_module* m = find(module);
    return m ? dlsym(m->handle, symbol.c_str()) : nullptr;
}

// Reads the information of the module files in the directory until one carries exactly this alias,
// then loads it, or returns 0 if it is loaded already. Only the first match counts: if its load
// fails, that error is returned and no other candidate is tried.
int request_module(const std::string& alias)
{
    std::lock_guard guard(module_mutex);
    DIR* dir = opendir(module_dir().c_str());
    if (!dir)
        return -ENOENT;
    std::vector<std::string> candidates;
    while (dirent* e = readdir(dir)) {
        std::string file = e->d_name;
        const std::size_t n = std::strlen(module_suffix);
        // The strict comparison leaves out a file named just ".module", whose module name would be
        // empty.
        if (file.size() > n && file.compare(file.size() - n, n, module_suffix) == 0)
            candidates.push_back(file.substr(0, file.size() - n));
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the choice between two modules with the same
    // alias repeatable.
    std::sort(candidates.begin(), candidates.end());
    for (auto& name : candidates) {
        module_file_info info;
        std::string error;
        // A file that cannot be parsed is skipped, so one bad file does not hide the others.
        if (!read_module_file(module_path(name), info, error))
            continue;
        auto range = info.information.equal_range("alias");
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == alias)
                return find(name) ? 0 : load_module(name);
    }
    return -ENOENT;
}

} // namespace kernel
