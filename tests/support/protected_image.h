// The protected-mode part as linked (protected.elf), read once per test
// program at the ELF64 tables' literal offsets: its symbols, the sections
// and segments a loader places, and objdump's view of its code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace image_test {

using u64 = std::uint64_t;
using bytes = std::vector<unsigned char>;

class protected_image {
public:
    struct section {
        std::string name;
        u64 address;
        bytes contents;
    };
    // A loadable segment: its file bytes at its link address, and the
    // memory it occupies (the zero-initialised rest included).
    struct segment {
        u64 address;
        bytes contents;
        u64 memory_size;
    };

    static const protected_image& get();
    static const char* path();

    const std::vector<segment>& segments() const { return segments_; }
    // An allocated section with file bytes up to image_end, by name.
    const section* find(std::string_view name) const;
    // Bytes from 0 to the end of the last segment or image_end, whichever
    // is further, in whole pages: the memory a run of the image needs.
    u64 span() const;

    // A symbol's value (size); fails the test and answers 0 when absent.
    u64 symbol(std::string_view name) const;
    u64 symbol_size(std::string_view name) const;

    // The linked bytes at [address, address + n) from the section holding
    // them; fails the test and answers n zero bytes when none does.
    bytes bytes_at(u64 address, u64 n) const;

    // objdump's output on the file for the given options.
    static std::string disassembly(const std::string& options);

    // Why the file could not be read (empty when it was).
    const std::string& error() const { return error_; }

private:
    struct symbol_entry {
        u64 value, size;
    };

    protected_image();
    // The symbol's entry; fails the test and answers zeros when absent.
    symbol_entry find_symbol(std::string_view name) const;

    // Allocated sections with file bytes up to image_end: the link's own
    // bookkeeping lies beyond it and is never loaded.
    std::vector<section> sections_;
    std::vector<segment> segments_;
    std::map<std::string, symbol_entry, std::less<>> symbols_;
    u64 end_ = 0; // image_end, the size a loader places
    std::string error_;
};

} // namespace image_test
