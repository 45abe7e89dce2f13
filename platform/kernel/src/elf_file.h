// Reading the parts of an ELF64 shared object that the loader checks: the
// dynamic symbol table and one named section.
#pragma once

#include <cstdint>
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
    std::vector<std::uint8_t> modinfo; // contents of ".modinfo", empty when absent
};

bool read_elf(const std::string& path, elf_file& out, std::string& error);
bool defines_symbol(const std::string& path, const std::string& name);

} // namespace kernel::detail
