// ELF64 records (System V ABI, x86-64 supplement) and a small reader over a
// whole file in memory. Host tools only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::elf {

constexpr std::uint16_t ET_EXEC = 2;
constexpr std::uint16_t ET_DYN = 3;
constexpr std::uint16_t EM_X86_64 = 62;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_NOTE = 4;
constexpr std::uint32_t PF_X = 1;
constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_RELA = 4;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHT_REL = 9;
constexpr std::uint64_t SHF_ALLOC = 2;
constexpr std::uint16_t SHN_UNDEF = 0;
constexpr std::uint16_t SHN_LORESERVE = 0xFF00;
constexpr std::uint16_t SHN_ABS = 0xFFF1;

struct file_header {
    unsigned char e_ident[16];
    std::uint16_t e_type, e_machine;
    std::uint32_t e_version;
    std::uint64_t e_entry, e_phoff, e_shoff;
    std::uint32_t e_flags;
    std::uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(file_header) == 64);

struct program_header {
    std::uint32_t p_type, p_flags;
    std::uint64_t p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
static_assert(sizeof(program_header) == 56);

struct section_header {
    std::uint32_t sh_name, sh_type;
    std::uint64_t sh_flags, sh_addr, sh_offset, sh_size;
    std::uint32_t sh_link, sh_info;
    std::uint64_t sh_addralign, sh_entsize;
};
static_assert(sizeof(section_header) == 64);

struct symbol {
    std::uint32_t st_name;
    unsigned char st_info, st_other;
    std::uint16_t st_shndx;
    std::uint64_t st_value, st_size;
};
static_assert(sizeof(symbol) == 24);

struct rela {
    std::uint64_t r_offset;
    std::uint64_t r_info;
    std::int64_t r_addend;
    std::uint32_t type() const { return std::uint32_t(r_info); }
    std::uint32_t symbol_index() const { return std::uint32_t(r_info >> 32); }
};
static_assert(sizeof(rela) == 24);

// Whether length bytes at offset lie inside a file of size bytes, for any
// values (no sum that could wrap).
bool in_file(std::uint64_t size, std::uint64_t offset, std::uint64_t length);
// The message for a range that does not: "WHAT (LENGTH bytes at OFFSET)
// runs past the end of the file at SIZE".
std::string past_end(std::string_view what, std::uint64_t offset, std::uint64_t length, std::uint64_t size);

// A name from the file as a message shows it: every byte outside printable
// ASCII, and the backslash, as \xNN, so that no name can break the line.
std::string printable(std::string_view name);

// A parsed ELF64 little-endian x86-64 file; every table is bounds-checked
// against the file when it is read. The string tables that names are read from
// (the section name table, each symbol table's linked one) lie in the file
// and end in a NUL byte, and every section name starts inside its table, so
// that each name ends inside its table.
class file {
public:
    // Empty optional and a message in error on anything malformed.
    static std::optional<file> parse(std::vector<unsigned char> bytes, std::string& error);

    const file_header& header() const { return header_; }
    const std::vector<program_header>& segments() const { return segments_; }
    const std::vector<section_header>& sections() const { return sections_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

    std::string_view section_name(const section_header& s) const;
    const section_header* section(std::string_view name) const;
    // Value of a symbol of the symbol table, if present.
    std::optional<std::uint64_t> symbol_value(std::string_view name) const;
    std::vector<symbol> symbols() const;
    std::string_view symbol_name(const symbol& s) const;

    // Entries of an SHT_RELA section, and the symbol an entry names in the
    // section's linked symbol table (empty when the index is out of range).
    std::vector<rela> relocations(const section_header& s) const;
    std::optional<symbol> relocation_symbol(const section_header& s, const rela& r) const;

private:
    std::vector<unsigned char> bytes_;
    file_header header_{};
    std::vector<program_header> segments_;
    std::vector<section_header> sections_;
};

} // namespace tools::elf
