/*
 * Gives tests two independent views of an ELF64 file, one decoded from its bytes and one taken
 * from the text of binutils tools. On the byte side, segments() and sections() walk the header
 * tables at fixed offsets, and symbols() builds on sections(); they expect a complete, well-formed
 * little-endian image. On the tool side, nm_symbol() and lists_from_readelf() parse what run()
 * captured, and the latter also uses sections() to pick the relocations that count. The facts
 * functions stand apart and work on key=value text.
 */
#include "support/payload_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace payload_testing {

bytes read_file(const std::string& path)
{
    // Opening at the end lets tellg() give the size, so the buffer is allocated once before the
    // seek back to 0.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        throw std::runtime_error("cannot open " + path);
    bytes b(std::size_t(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
}

void write_file(const std::string& path, const bytes& b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    // One check covers both steps: a stream that failed to open is still failed after write().
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::vector<segment_view> segments(const bytes& elf)
{
    std::vector<segment_view> out;
    uint64_t phoff = le<uint64_t>(elf, E_PHOFF);
    for (unsigned i = 0; i < le<uint16_t>(elf, E_PHNUM); ++i) {
        // With a table at 64, the second header lies at 64 + 56 = 120. The entry size is the fixed
        // ELF64 one; e_phentsize is not consulted.
        uint64_t at = phoff + PROGRAM_HEADER_SIZE * i;
        out.push_back({at, le<uint32_t>(elf, at + P_TYPE), le<uint32_t>(elf, at + P_FLAGS),
                       le<uint64_t>(elf, at + P_OFFSET), le<uint64_t>(elf, at + P_VADDR),
                       le<uint64_t>(elf, at + P_PADDR), le<uint64_t>(elf, at + P_FILESZ),
                       le<uint64_t>(elf, at + P_MEMSZ), le<uint64_t>(elf, at + P_ALIGN)});
    }
    return out;
}

std::vector<section_view> sections(const bytes& elf)
{
    std::vector<section_view> out;
    uint64_t shoff = le<uint64_t>(elf, E_SHOFF);
    unsigned count = le<uint16_t>(elf, E_SHNUM), names = le<uint16_t>(elf, E_SHSTRNDX);
    // Section names are offsets into one string table, itself a section whose index is e_shstrndx.
    // With shoff 0x1000 and index 5, its header is at 0x1140 and its file offset is read at
    // 0x1158.
    uint64_t strtab = le<uint64_t>(elf, shoff + SECTION_HEADER_SIZE * names + SH_OFFSET);
    for (unsigned i = 0; i < count; ++i) {
        uint64_t at = shoff + SECTION_HEADER_SIZE * i;
        std::string name(reinterpret_cast<const char*>(elf.data() + strtab + le<uint32_t>(elf, at + SH_NAME)));
        out.push_back({at, name, le<uint32_t>(elf, at + SH_TYPE), le<uint64_t>(elf, at + SH_FLAGS),
                       le<uint64_t>(elf, at + SH_ADDR), le<uint64_t>(elf, at + SH_OFFSET),
                       le<uint64_t>(elf, at + SH_SIZE)});
    }
    return out;
}

// The result points into the caller's vector, so that vector must outlive it and stay unmodified;
// of equal names the first is found.
const section_view* find_section(const std::vector<section_view>& all, const std::string& name)
{
    for (auto& s : all)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::vector<symbol_view> symbols(const bytes& elf)
{
    std::vector<symbol_view> out;
    auto all = sections(elf);
    for (auto& table : all) {
        if (table.type != SHT_SYMTAB)
            continue;
        // sh_link of a symbol table is the section index of its string table; at() throws if that
        // index is out of range.
        const section_view& names = all.at(le<uint32_t>(elf, table.header_at + SH_LINK));
        // Only whole entries are read: a table of 50 bytes yields two and leaves the last 2 bytes.
        // Entry 0, the nameless null symbol, is included.
        for (uint64_t at = table.offset; at + SYMBOL_SIZE <= table.offset + table.size; at += SYMBOL_SIZE) {
            std::string name(
                reinterpret_cast<const char*>(elf.data() + names.offset + le<uint32_t>(elf, at + ST_NAME)));
            out.push_back({at, name, le<uint64_t>(elf, at + ST_VALUE), le<uint64_t>(elf, at + ST_SIZE)});
        }
    }
    return out;
}

command_result run(const std::string& command)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buffer;
    // The pipe is drained to its end before pclose(), otherwise a child with much output could
    // block on a full pipe while its parent waits.
    for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), p)) > 0;)
        out.append(buffer.data(), n);
    int status = pclose(p);
    // A child ended by a signal has no exit code and gives -1; a command the shell cannot find
    // gives 127, with the shell's message in the output.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

uint64_t nm_symbol(const std::string& elf_path, const std::string& name)
{
    std::istringstream lines(run("nm " + elf_path).output);
    std::string value, kind, symbol;
    while (lines >> value >> kind >> symbol)
        if (symbol == name)
            return std::stoull(value, nullptr, 16);
    return ~uint64_t(0);
}

lists lists_from_readelf(const std::string& elf_path)
{
    // Section index of every named symbol: ABS ones do not move.
    std::map<std::string, std::string> index_of;
    std::istringstream symbols(run("readelf -sW " + elf_path).output);
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // A symbol row has eight fields and starts with a number such as "12:". Nameless rows fail
        // the last extraction; for a repeated name the last row wins.
        if (f >> num >> value >> size >> type >> bind >> vis >> ndx >> name && num.back() == ':')
            index_of[name] = ndx;
    }
    bytes elf = read_file(elf_path);
    auto all = sections(elf);
    lists out;
    bool applies = false;
    std::istringstream relocs(run("readelf -rW " + elf_path).output);
    for (std::string line; std::getline(relocs, line);) {
        if (line.rfind("Relocation section '", 0) == 0) {
            // The prefix is 20 characters long, so the text up to the next quote is the name:
            // ".rela.text" here becomes ".text" below. The verdict in applies then holds for the
            // rows until the next heading.
            std::string section = line.substr(20, line.find('\'', 20) - 20);
            const section_view* target = find_section(all, section.substr(5)); // behind ".rela"
            applies = target && (target->flags & 2); // SHF_ALLOC
            continue;
        }
        std::istringstream f(line);
        std::string offset, info, type, value, symbol;
        // A row is offset, info, type, symbol value and symbol name. Rows with only an addend lack
        // the fifth field, and the column headings fail the type prefix.
        if (!applies || !(f >> offset >> info >> type >> value >> symbol) || type.rfind("R_X86_64_", 0) != 0)
            continue;
        // Names starting with a dot count as section symbols, which move with the kernel. A name
        // missing from the map reads as empty, so it counts as moving too.
        bool moves = symbol[0] == '.' || index_of[symbol] != "ABS";
        // Keeps the low 32 bits: ffffffff81000100 becomes 0x81000100.
        auto entry = uint32_t(std::stoull(offset, nullptr, 16));
        // Absolute fields (32S, 64) change when their target moves. A PC-relative field is target
        // minus place, so it stays right when both move and changes only when the target is
        // absolute.
        if (type == "R_X86_64_32S" && moves)
            out.a.push_back(entry);
        else if ((type == "R_X86_64_PC32" || type == "R_X86_64_PLT32") && !moves)
            out.b.push_back(entry);
        else if (type == "R_X86_64_64" && moves)
            out.c.push_back(entry);
    }
    for (auto* l : {&out.a, &out.b, &out.c})
        std::sort(l->begin(), l->end());
    return out;
}

std::map<std::string, std::string> read_facts(const std::string& path)
{
    std::map<std::string, std::string> facts;
    std::ifstream f(path);
    // Splits at the first '=', so a=b=c gives key a and value b=c. Lines without one are skipped,
    // and a repeated key keeps its last value.
    for (std::string line; std::getline(f, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            facts[line.substr(0, eq)] = line.substr(eq + 1);
    return facts;
}

uint64_t fact(const std::map<std::string, std::string>& facts, const std::string& key)
{
    auto it = facts.find(key);
    if (it == facts.end())
        throw std::runtime_error("no kernel fact " + key);
    // Base 0 lets the prefix decide: 0x10 is 16, 10 is ten and 010 is 8.
    return std::stoull(it->second, nullptr, 0);
}

std::string with_fact(std::string facts, const std::string& key, const std::string& value)
{
    auto at = facts.find(key + "=");
    if (at == std::string::npos || (at != 0 && facts[at - 1] != '\n'))
        throw std::runtime_error("no kernel fact " + key);
    // On a last line without a newline, find() gives npos; the count is then larger than what
    // remains, and replace() stops at the end of the text.
    return facts.replace(at, facts.find('\n', at) - at, key + "=" + value);
}

} // namespace payload_testing
