// The module loader (test side).
//
// load_module("dummy", "numdummies=3") opens NAME.module from the module
// directory, checks that every symbol it imports is a platform service, a
// lent C-library routine or an export of a module loaded before it (an
// import of a module export must carry the interface checksum that module
// publishes; a weak import may also stay unresolved, but never binds to
// anything else of the host), applies the name=value parameters through
// their parameter_ops (an unknown name is reported and ignored, a bad
// value fails the load), calls init_module, and keeps the module when it
// returns 0. The result is 0 or a negated error. unload_module calls
// cleanup_module and closes it; it refuses (-16) while a later module uses
// its exports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kernel {

int load_module(const std::string& name, const std::string& params = "");
int unload_module(const std::string& name);
bool module_loaded(const std::string& name);
// Address of a symbol of a loaded module (null when absent), for tests
// that call a module's exports.
void* module_symbol(const std::string& module, const std::string& symbol);

// Loads the module whose information has "alias=<alias>" (the platform's
// on-demand loading); 0 or a negated error.
int request_module(const std::string& alias);

void set_module_dir(const std::string& dir);
std::string module_dir();
std::string module_path(const std::string& name);

// Reading a module file without loading it.
struct module_file_info {
    std::multimap<std::string, std::string> information; // tag -> value
    std::vector<std::string> imports; // undefined dynamic symbols
    std::vector<std::string> weak_imports; // those of them that may stay unresolved
    std::vector<std::string> exports; // defined dynamic symbols, frame included
    // Interface checksums by symbol: those the module publishes for its
    // exports, and those it recorded for what it imports from modules.
    std::map<std::string, std::uint32_t> export_checksums;
    std::map<std::string, std::uint32_t> import_checksums;
};
bool read_module_file(const std::string& path, module_file_info& out, std::string& error);

// Whether an imported name is a hook of the sanitizer a module was built
// with (AddressSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer): the
// loader lets those bind to the host's runtime, and tests that list a
// module's imports leave them out.
bool sanitizer_hook(const std::string& name);

// The message of the last failed load (also logged).
std::string last_load_error();

} // namespace kernel
