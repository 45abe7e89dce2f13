// Independent readers, first written for the payload tests: ELF64 tables
// (segments, sections, the symbol table) at their literal offsets, symbols
// through nm, relocations through readelf, the kernel facts file, and
// commands run with their output.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace payload_testing {

using bytes = std::vector<unsigned char>;
using std::uint32_t;
using std::uint64_t;

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& b);

// ELF64 fields at their literal offsets (System V ABI): in the file header,
// a program header, a section header, a symbol and a relocation entry.
constexpr uint64_t E_TYPE = 0x10, E_MACHINE = 0x12, E_ENTRY = 0x18, E_PHOFF = 0x20, E_SHOFF = 0x28;
constexpr uint64_t E_PHENTSIZE = 0x36, E_PHNUM = 0x38, E_SHNUM = 0x3C, E_SHSTRNDX = 0x3E;
constexpr uint64_t ELF_HEADER_SIZE = 64, PROGRAM_HEADER_SIZE = 56, SECTION_HEADER_SIZE = 64;
constexpr uint64_t P_TYPE = 0, P_FLAGS = 4, P_OFFSET = 0x08, P_VADDR = 0x10, P_PADDR = 0x18, P_FILESZ = 0x20,
                   P_MEMSZ = 0x28, P_ALIGN = 0x30;
constexpr uint64_t SH_NAME = 0, SH_TYPE = 4, SH_FLAGS = 8, SH_ADDR = 0x10, SH_OFFSET = 0x18, SH_SIZE = 0x20,
                   SH_LINK = 0x28;
constexpr uint64_t SYMBOL_SIZE = 24, ST_NAME = 0, ST_SHNDX = 6, ST_VALUE = 8, ST_SIZE = 0x10;
constexpr uint64_t RELA_SIZE = 24, R_INFO = 8; // in a relocation entry, after r_offset
constexpr uint32_t PT_LOAD = 1, PT_NOTE = 4, PF_W = 2;
constexpr uint32_t SHT_SYMTAB = 2, SHT_NOBITS = 8;

template <class T> T le(const bytes& b, uint64_t at)
{
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
template <class T> void set_le(bytes& b, uint64_t at, T v) { std::memcpy(b.data() + at, &v, sizeof v); }

struct segment_view {
    uint64_t header_at; // file offset of the program header
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
std::vector<segment_view> segments(const bytes& elf);

struct section_view {
    uint64_t header_at;
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
};
std::vector<section_view> sections(const bytes& elf);
const section_view* find_section(const std::vector<section_view>& all, const std::string& name);

// The entries of the symbol table (SHT_SYMTAB), named through its linked
// string table, in table order.
struct symbol_view {
    uint64_t entry_at; // file offset of the symbol table entry
    std::string name;
    uint64_t value, size;
};
std::vector<symbol_view> symbols(const bytes& elf);

struct command_result {
    int status;
    std::string output; // stdout and stderr
};
command_result run(const std::string& command);

// Value of a symbol as nm prints it; ~0 when absent.
uint64_t nm_symbol(const std::string& elf_path, const std::string& name);

// The three lists as readelf -r and -s describe the kernel: 32S against a
// moving symbol (A), PC32/PLT32 against an absolute one (B), 64 against a
// moving one (C); entries are the low 32 bits of the target, ascending.
struct lists {
    std::vector<uint32_t> a, b, c;
};
lists lists_from_readelf(const std::string& elf_path);

std::map<std::string, std::string> read_facts(const std::string& path);
uint64_t fact(const std::map<std::string, std::string>& facts, const std::string& key);
// The text of a facts file with key's line set to key=value.
std::string with_fact(std::string facts, const std::string& key, const std::string& value);

} // namespace payload_testing
