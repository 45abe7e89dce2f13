/*
 * Loads a shared object into memory and extracts its dynamic symbols and the loader's record
 * sections. Offsets and sizes taken from the section table are checked against the file's size
 * before the bytes behind them are copied. read_elf does the parsing and reports failures as text;
 * defines_symbol builds on it and keeps the defined names of each path in a cache shared by all
 * threads.
 */
#include "elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace kernel::detail {
namespace {

// Comparing the space left, rather than offset plus size, avoids wrap-around for huge offsets. In
// a 100-byte file, a 16-byte read at 90 fails because only 10 bytes remain. The copy also makes
// unaligned offsets harmless.
template <typename T>
bool read_at(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, T& out)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

bool section_bytes(const std::vector<std::uint8_t>& bytes, const Elf64_Shdr& s,
                   std::vector<std::uint8_t>& out)
{
    // A NOBITS section takes up no bytes in the file, so its offset and size describe nothing that
    // could be copied.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > bytes.size() || bytes.size() - s.sh_offset < s.sh_size)
        return false;
    out.assign(bytes.begin() + static_cast<long>(s.sh_offset),
               bytes.begin() + static_cast<long>(s.sh_offset + s.sh_size));
    return true;
}

// An offset outside the table gives an empty string, and strnlen stops at the table's end when the
// last string has no terminator.
std::string string_at(const std::vector<std::uint8_t>& table, std::uint32_t offset)
{
    if (offset >= table.size())
        return {};
    const char* p = reinterpret_cast<const char*>(table.data()) + offset;
    return std::string(p, strnlen(p, table.size() - offset));
}

} // namespace

bool read_elf(const std::string& path, elf_file& out, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Elf64_Ehdr eh;
    // Later code indexes the section table as Elf64_Shdr records, so the entry size must match
    // that type exactly.
    if (!read_at(bytes, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_type != ET_DYN || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        error = path + " is not an ELF64 shared object";
        return false;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i)
        if (!read_at(bytes, eh.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) {
            error = path + ": section table out of the file";
            return false;
        }
    std::vector<std::uint8_t> names;
    if (eh.e_shstrndx >= sections.size() || !section_bytes(bytes, sections[eh.e_shstrndx], names)) {
        error = path + ": no section names";
        return false;
    }
    // Cleared only once the headers and section names are good: earlier failures leave the
    // caller's record untouched, while a bad symbol table below leaves it partly filled.
    out = {};
    for (auto& s : sections) {
        const std::string name = string_at(names, s.sh_name);
        if (name == "olvek_module_info" || name == "olvek_import_checksums" || name == "olvek_export_checksums")
            section_bytes(bytes, s, out.sections[name]);
        if (s.sh_type != SHT_DYNSYM)
            continue;
        std::vector<std::uint8_t> symbols, strings;
        // For a dynamic symbol table, sh_link is the index of the string table that holds its
        // names.
        if (s.sh_link >= sections.size() || !section_bytes(bytes, s, symbols) ||
            !section_bytes(bytes, sections[s.sh_link], strings)) {
            error = path + ": bad dynamic symbol table";
            return false;
        }
        // Starts at the second entry, because ELF reserves symbol 0 as a null entry. The bound
        // drops an incomplete entry at the end.
        for (std::size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= symbols.size(); off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, symbols.data() + off, sizeof sym);
            std::string name = string_at(strings, sym.st_name);
            int bind = ELF64_ST_BIND(sym.st_info);
            // Local symbols take no part in binding between libraries, so only global and weak
            // ones are kept.
            if (name.empty() || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            // An undefined section index marks an import; any other index counts as a definition.
            out.dynamic_symbols.push_back({name, sym.st_shndx != SHN_UNDEF, bind == STB_WEAK});
        }
    }
    return true;
}

// Each path is parsed once per process, so a file replaced later under the same path still gives
// the old answer. A file that cannot be read is cached with an empty set and then defines nothing.
bool defines_symbol(const std::string& path, const std::string& name)
{
    static std::mutex lock;
    static std::map<std::string, std::set<std::string>> defined_by_path;
    // Held during parsing as well, so two threads asking for the same path do not both read it.
    std::lock_guard guard(lock);
    auto it = defined_by_path.find(path);
    if (it == defined_by_path.end()) {
        std::set<std::string> defined;
        elf_file f;
        std::string error;
        if (read_elf(path, f, error))
            for (auto& s : f.dynamic_symbols)
                if (s.defined)
                    defined.insert(s.name);
        it = defined_by_path.emplace(path, std::move(defined)).first;
    }
    return it->second.count(name) != 0;
}

} // namespace kernel::detail
