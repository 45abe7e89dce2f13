#include "elf64.h"

#include "hex.h"

#include <cstring>

namespace tools::elf {

bool in_file(std::uint64_t size, std::uint64_t offset, std::uint64_t length)
{
    return offset <= size && length <= size - offset;
}

std::string past_end(std::string_view what, std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return std::string(what) + " (" + hex(length) + " bytes at " + hex(offset) + ") runs past the end of the file at " +
           hex(size);
}

namespace {

constexpr unsigned char ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};

std::string truncated(std::string_view what, std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return "truncated ELF file: " + past_end(what, offset, length, size);
}

// A table of count entries of entry_size bytes at offset, each read as a
// record of record_size bytes.
bool check_table(std::string_view name, const std::vector<unsigned char>& b, std::uint64_t offset,
                 std::uint16_t count, std::uint16_t entry_size, std::size_t record_size, std::string& error)
{
    if (count == 0)
        return true;
    if (entry_size != record_size) {
        error = std::string(name) + " entry size " + std::to_string(entry_size) + " is not " +
                std::to_string(record_size);
        return false;
    }
    const std::uint64_t size = std::uint64_t(count) * record_size;
    if (!in_file(b.size(), offset, size)) {
        error = truncated("the " + std::string(name) + " table", offset, size, b.size());
        return false;
    }
    return true;
}

template <class T> T read_at(const std::vector<unsigned char>& b, std::uint64_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

} // namespace

std::optional<file> file::parse(std::vector<unsigned char> bytes, std::string& error)
{
    file f;
    f.bytes_ = std::move(bytes);
    const auto& b = f.bytes_;
    if (b.size() < sizeof ELF_MAGIC || std::memcmp(b.data(), ELF_MAGIC, sizeof ELF_MAGIC) != 0) {
        error = "not an ELF file";
        return std::nullopt;
    }
    if (!in_file(b.size(), 0, sizeof(file_header))) {
        error = truncated("the ELF header", 0, sizeof(file_header), b.size());
        return std::nullopt;
    }
    f.header_ = read_at<file_header>(b, 0);
    const auto& h = f.header_;
    if (h.e_ident[4] != 2 || h.e_ident[5] != 1) {
        error = "not a 64-bit little-endian ELF file";
        return std::nullopt;
    }
    if (!check_table("program header", b, h.e_phoff, h.e_phnum, h.e_phentsize, sizeof(program_header), error))
        return std::nullopt;
    for (unsigned i = 0; i < h.e_phnum; ++i)
        f.segments_.push_back(read_at<program_header>(b, h.e_phoff + i * sizeof(program_header)));
    if (!check_table("section header", b, h.e_shoff, h.e_shnum, h.e_shentsize, sizeof(section_header), error))
        return std::nullopt;
    for (unsigned i = 0; i < h.e_shnum; ++i) {
        auto s = read_at<section_header>(b, h.e_shoff + i * sizeof(section_header));
        if (s.sh_type != SHT_NOBITS && !in_file(b.size(), s.sh_offset, s.sh_size)) {
            error = "section outside the file";
            return std::nullopt;
        }
        f.sections_.push_back(s);
    }
    if (h.e_shnum && h.e_shstrndx >= h.e_shnum) {
        error = "bad section name table index";
        return std::nullopt;
    }
    return f;
}

static std::string_view string_at(const std::vector<unsigned char>& b, const section_header& table,
                                  std::uint32_t offset)
{
    if (offset >= table.sh_size)
        return {};
    auto start = reinterpret_cast<const char*>(b.data() + table.sh_offset + offset);
    return {start, strnlen(start, table.sh_size - offset)};
}

std::string_view file::section_name(const section_header& s) const
{
    if (sections_.empty())
        return {};
    return string_at(bytes_, sections_[header_.e_shstrndx], s.sh_name);
}

const section_header* file::section(std::string_view name) const
{
    for (auto& s : sections_)
        if (section_name(s) == name)
            return &s;
    return nullptr;
}

std::vector<symbol> file::symbols() const
{
    std::vector<symbol> out;
    for (auto& s : sections_)
        if (s.sh_type == SHT_SYMTAB)
            for (std::uint64_t o = 0; o + sizeof(symbol) <= s.sh_size; o += sizeof(symbol))
                out.push_back(read_at<symbol>(bytes_, s.sh_offset + o));
    return out;
}

std::string_view file::symbol_name(const symbol& sym) const
{
    for (auto& s : sections_)
        if (s.sh_type == SHT_SYMTAB && s.sh_link < sections_.size())
            return string_at(bytes_, sections_[s.sh_link], sym.st_name);
    return {};
}

std::optional<std::uint64_t> file::symbol_value(std::string_view name) const
{
    for (auto& sym : symbols())
        if (symbol_name(sym) == name)
            return sym.st_value;
    return std::nullopt;
}

std::vector<rela> file::relocations(const section_header& s) const
{
    std::vector<rela> out;
    for (std::uint64_t o = 0; o + sizeof(rela) <= s.sh_size; o += sizeof(rela))
        out.push_back(read_at<rela>(bytes_, s.sh_offset + o));
    return out;
}

std::optional<symbol> file::relocation_symbol(const section_header& s, const rela& r) const
{
    if (s.sh_link >= sections_.size())
        return std::nullopt;
    const auto& table = sections_[s.sh_link];
    std::uint64_t at = std::uint64_t(r.symbol_index()) * sizeof(symbol);
    if (table.sh_type != SHT_SYMTAB || at + sizeof(symbol) > table.sh_size)
        return std::nullopt;
    return read_at<symbol>(bytes_, table.sh_offset + at);
}

} // namespace tools::elf
