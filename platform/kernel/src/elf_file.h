// Reading the parts of an ELF64 shared object that the loader checks: the
// dynamic symbol table and the module's record sections.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kernel::detail {

struct elf_symbol {
    std::string name;
    bool defined;
    bool weak;
};

struct elf_file {
    std::vector<elf_symbol> dynamic_symbols;
    // Contents of the sections the loader reads ("olvek_module_info",
    // "olvek_import_checksums", "olvek_export_checksums"), by name; a
    // section that is absent has no entry.
    std::map<std::string, std::vector<std::uint8_t>> sections;
};

bool read_elf(const std::string& path, elf_file& out, std::string& error);
bool defines_symbol(const std::string& path, const std::string& name);

} // namespace kernel::detail
