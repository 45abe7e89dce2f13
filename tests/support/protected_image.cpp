/*
 * Reads the linked image on the first get() and answers later queries from memory. An unreadable
 * file, a wrong header or a missing image_end is recorded in error_ and ends loading early, so a
 * test should look at error() first. Symbols are loaded before sections because image_end decides
 * which sections are kept. Failed lookups by symbol or address add a test failure and return
 * zeros, so the test runs on.
 */
#include "support/protected_image.h"

#include "support/payload_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>

namespace image_test {
namespace {

constexpr u64 PAGE = 0x1000;
constexpr std::uint32_t SHT_NOBITS = 8, PT_LOAD = 1;
constexpr u64 SHF_ALLOC = 2;

} // namespace

const protected_image& protected_image::get()
{
    static const protected_image image;
    return image;
}

const char* protected_image::path() { return PROTECTED_ELF_PATH; }

protected_image::protected_image()
{
    bytes elf;
    try {
        elf = payload_testing::read_file(path());
    } catch (const std::exception& e) {
        error_ = e.what();
        return;
    }
    // The size test comes first so that the indexing and the later header reads stay within the
    // buffer. Byte 4 is the ELF class, 2 meaning 64-bit.
    if (elf.size() < 64 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F' || elf[4] != 2) {
        error_ = std::string(path()) + ": not a 64-bit ELF file";
        return;
    }
    for (auto& s : payload_testing::symbols(elf))
        if (!s.name.empty())
            symbols_.emplace(s.name, symbol_entry{s.value, s.size}); // the first of a name
    auto image_end = symbols_.find("image_end");
    if (image_end == symbols_.end()) {
        error_ = std::string(path()) + ": no symbol image_end";
        return;
    }
    end_ = image_end->second.value;
    for (auto& s : payload_testing::sections(elf))
        if ((s.flags & SHF_ALLOC) && s.type != SHT_NOBITS && s.size && s.addr + s.size <= end_)
            sections_.push_back({s.name, s.addr, {elf.begin() + long(s.offset), elf.begin() + long(s.offset + s.size)}});
    for (auto& s : payload_testing::segments(elf))
        if (s.type == PT_LOAD)
            segments_.push_back(
                {s.vaddr, {elf.begin() + long(s.offset), elf.begin() + long(s.offset + s.filesz)}, s.memsz});
}

const protected_image::section* protected_image::find(std::string_view name) const
{
    for (auto& s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

u64 protected_image::span() const
{
    u64 top = end_;
    for (auto& s : segments_)
        top = std::max(top, s.address + s.memory_size);
    // Rounds up to a page: 0x5001 becomes 0x6000, while 0x5000 stays.
    return (top + PAGE - 1) & ~(PAGE - 1);
}

protected_image::symbol_entry protected_image::find_symbol(std::string_view name) const
{
    auto it = symbols_.find(name);
    if (it != symbols_.end())
        return it->second;
    // After a failed load the symbol map may be empty, so the load error is added to the message.
    ADD_FAILURE() << path() << " has no symbol " << name << (error_.empty() ? "" : " (") << error_
                  << (error_.empty() ? "" : ")");
    return {0, 0};
}

u64 protected_image::symbol(std::string_view name) const { return find_symbol(name).value; }

u64 protected_image::symbol_size(std::string_view name) const { return find_symbol(name).size; }

bytes protected_image::bytes_at(u64 address, u64 n) const
{
    // The whole range must lie in one section; a range running from one section into the next is
    // not joined and counts as not found.
    for (auto& s : sections_)
        if (address >= s.address && address + n <= s.address + s.contents.size())
            return {s.contents.begin() + long(address - s.address), s.contents.begin() + long(address - s.address + n)};
    ADD_FAILURE() << "no loaded section of " << path() << " holds 0x" << std::hex << address << "+0x" << n;
    return bytes(n);
}

std::string protected_image::disassembly(const std::string& options)
{
    return payload_testing::run("objdump " + options + " " + path()).output;
}

} // namespace image_test
