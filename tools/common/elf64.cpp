/*
 * Reads an ELF64 file held in memory and answers queries about its sections, symbols and
 * relocations. file::parse takes over the bytes, copies the header and both tables out of them,
 * and checks ranges and string tables in an order where each step relies on the ones before. The
 * query methods then read section contents and names straight from the bytes without repeating
 * those range checks, so a check dropped from parse would turn into a read outside the buffer
 * later. Names come back as views into the stored bytes and are valid only as long as those are.
 */
#include "elf64.h"

#include "hex.h"

#include <cstdio>
#include <cstring>

namespace tools::elf {

bool in_file(std::uint64_t size, std::uint64_t offset, std::uint64_t length)
{
    // The first test keeps the subtraction from wrapping. With size 100, offset 90 and length 20,
    // only 10 bytes remain, so the answer is false.
    return offset <= size && length <= size - offset;
}

std::string past_end(std::string_view what, std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return std::string(what) + " (" + hex(length) + " bytes at " + hex(offset) + ") runs past the end of the file at " +
           hex(size);
}

std::string printable(std::string_view name)
{
    std::string out;
    for (unsigned char c : name) {
        // The backslash is escaped as well, so that a name holding the four characters \x0a cannot
        // be mistaken for one holding a newline.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
            continue;
        }
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        out += code;
    }
    return out;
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
    // With no entries the offset and entry size mean nothing, so they are not looked at.
    if (count == 0)
        return true;
    // Demanding the exact size lets parse step through the table by sizeof the record.
    if (entry_size != record_size) {
        error = std::string(name) + " entry size " + std::to_string(entry_size) + " is not " +
                std::to_string(record_size);
        return false;
    }
    // Cannot overflow: a 16-bit count times a record of at most 64 bytes stays below 4 MiB.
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
    // memcpy because the offset need not be aligned for T. There is no range check here; the
    // caller must have made sure that sizeof(T) bytes lie at offset.
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// A table names are read from: in the file, and ending in a NUL byte, so
// that every name that starts inside it ends inside it.
bool check_string_table(const std::string& what, const std::vector<unsigned char>& b,
                        const std::vector<section_header>& sections, std::uint32_t index, std::string& error)
{
    if (index >= sections.size()) {
        error = what + ": section index " + std::to_string(index) + " is not in the section header table of " +
                std::to_string(sections.size()) + " entries";
        return false;
    }
    const section_header& t = sections[index];
    const std::string name = what + " (section " + std::to_string(index) + ")";
    // parse skips the range check for SHT_NOBITS sections, so this test must come before the read
    // of the last byte below.
    if (t.sh_type == SHT_NOBITS) {
        error = name + " is SHT_NOBITS, with no bytes in the file";
        return false;
    }
    // An empty table has no last byte to test and passes; string_at returns an empty name for
    // every offset into it.
    if (t.sh_size != 0 && b[t.sh_offset + t.sh_size - 1] != 0) {
        error = name + " does not end in a NUL byte";
        return false;
    }
    return true;
}

bool check_string_tables(const file_header& h, const std::vector<unsigned char>& b,
                         const std::vector<section_header>& sections, std::string& error)
{
    // SHN_UNDEF means that the file has no section name table; section_name then returns an empty
    // name for every section.
    if (!sections.empty() && h.e_shstrndx != SHN_UNDEF) {
        if (!check_string_table("the section name table", b, sections, h.e_shstrndx, error))
            return false;
        const std::uint64_t size = sections[h.e_shstrndx].sh_size;
        for (std::size_t i = 0; i < sections.size(); ++i)
            if (sections[i].sh_name >= size) {
                error = "section " + std::to_string(i) + ": its name at " + hex(sections[i].sh_name) +
                        " lies outside the section name table of " + hex(size) + " bytes";
                return false;
            }
    }
    // Only the linked table is checked here, not each symbol's st_name; string_at deals with an
    // offset outside the table.
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (sections[i].sh_type == SHT_SYMTAB &&
            !check_string_table("the string table of section " + std::to_string(i), b, sections,
                                sections[i].sh_link, error))
            return false;
    return true;
}

} // namespace

std::optional<file> file::parse(std::vector<unsigned char> bytes, std::string& error)
{
    file f;
    f.bytes_ = std::move(bytes);
    // Bound to the member after the move, since the parameter no longer holds the data.
    const auto& b = f.bytes_;
    if (b.size() < sizeof ELF_MAGIC || std::memcmp(b.data(), ELF_MAGIC, sizeof ELF_MAGIC) != 0) {
        error = "not an ELF file";
        return std::nullopt;
    }
    if (!in_file(b.size(), 0, sizeof(file_header))) {
        error = truncated("the ELF header", 0, sizeof(file_header), b.size());
        return std::nullopt;
    }
    // The record is copied as raw bytes, so its fields read correctly only on a little-endian
    // host.
    f.header_ = read_at<file_header>(b, 0);
    const auto& h = f.header_;
    if (h.e_ident[4] != 2 || h.e_ident[5] != 1) {
        error = "not a 64-bit little-endian ELF file";
        return std::nullopt;
    }
    if (!check_table("program header", b, h.e_phoff, h.e_phnum, h.e_phentsize, sizeof(program_header), error))
        return std::nullopt;
    // Segments are stored as read: p_offset and p_filesz are not compared with the file size, so
    // code that uses them has to do so itself, for example with in_file.
    for (unsigned i = 0; i < h.e_phnum; ++i)
        f.segments_.push_back(read_at<program_header>(b, h.e_phoff + i * sizeof(program_header)));
    if (!check_table("section header", b, h.e_shoff, h.e_shnum, h.e_shentsize, sizeof(section_header), error))
        return std::nullopt;
    for (unsigned i = 0; i < h.e_shnum; ++i) {
        auto s = read_at<section_header>(b, h.e_shoff + i * sizeof(section_header));
        // A SHT_NOBITS section such as .bss takes no space in the file, so its size may rightly
        // exceed what the file holds.
        if (s.sh_type != SHT_NOBITS && !in_file(b.size(), s.sh_offset, s.sh_size)) {
            error = truncated("the contents of section " + std::to_string(i), s.sh_offset, s.sh_size, b.size());
            return std::nullopt;
        }
        f.sections_.push_back(s);
    }
    // Must follow the loop above, because it reads the last byte of each string table through
    // offsets that the loop has checked.
    if (!check_string_tables(h, b, f.sections_, error))
        return std::nullopt;
    return f;
}

static std::string_view string_at(const std::vector<unsigned char>& b, const section_header& table,
                                  std::uint32_t offset)
{
    // An offset outside the table gives an empty view, which a caller cannot tell from a name that
    // is really empty.
    if (offset >= table.sh_size)
        return {};
    auto start = reinterpret_cast<const char*>(b.data() + table.sh_offset + offset);
    // strnlen stops at the table's end, so the view stays inside it even if no NUL is found.
    return {start, strnlen(start, table.sh_size - offset)};
}

std::string_view file::section_name(const section_header& s) const
{
    if (sections_.empty() || header_.e_shstrndx == SHN_UNDEF)
        return {};
    return string_at(bytes_, sections_[header_.e_shstrndx], s.sh_name);
}

// A linear search in table order: the first of several sections with the same name wins. The
// pointer leads into this object's own section list.
const section_header* file::section(std::string_view name) const
{
    for (auto& s : sections_)
        if (section_name(s) == name)
            return &s;
    return nullptr;
}

// Joins the entries of every SHT_SYMTAB section in file order. A partial entry at the end is left
// out: 50 bytes give two 24-byte symbols.
std::vector<symbol> file::symbols() const
{
    std::vector<symbol> out;
    for (auto& s : sections_)
        if (s.sh_type == SHT_SYMTAB)
            for (std::uint64_t o = 0; o + sizeof(symbol) <= s.sh_size; o += sizeof(symbol))
                out.push_back(read_at<symbol>(bytes_, s.sh_offset + o));
    return out;
}

// A symbol does not record which table it came from, so its name is looked up through the link of
// the first symbol table.
std::string_view file::symbol_name(const symbol& sym) const
{
    for (auto& s : sections_)
        if (s.sh_type == SHT_SYMTAB && s.sh_link < sections_.size())
            return string_at(bytes_, sections_[s.sh_link], sym.st_name);
    return {};
}

// Builds the whole symbol list anew on each call and takes the first match, so many lookups are
// better served by one call to symbols(). st_shndx is not consulted; a symbol with value 0 still
// differs from nullopt.
std::optional<std::uint64_t> file::symbol_value(std::string_view name) const
{
    for (auto& sym : symbols())
        if (symbol_name(sym) == name)
            return sym.st_value;
    return std::nullopt;
}

// Does not test the section type. s must be a section of this file with its contents in the file,
// because the reads rely on the range check in parse.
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
    // Widened to 64 bits first, so that no 32-bit index can overflow the product. Index 3 starts
    // at byte 72 and needs a table of at least 96 bytes.
    std::uint64_t at = std::uint64_t(r.symbol_index()) * sizeof(symbol);
    // The type test also guarantees that the table's bytes are in the file, as parse has
    // range-checked every SHT_SYMTAB section.
    if (table.sh_type != SHT_SYMTAB || at + sizeof(symbol) > table.sh_size)
        return std::nullopt;
    return read_at<symbol>(bytes_, table.sh_offset + at);
}

} // namespace tools::elf
