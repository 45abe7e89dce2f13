// The protected-mode part as linked (build/.../protected.elf): symbols
// through nm, bytes through the ELF section headers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace linked_image {

inline std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

inline std::uint64_t symbol(const std::string& name)
{
    static const std::string table = run("nm " PROTECTED_ELF_PATH);
    std::istringstream lines(table);
    std::string address, kind, n;
    while (lines >> address >> kind >> n)
        if (n == name)
            return std::stoull(address, nullptr, 16);
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

// The linked bytes at [address, address + n), through the ELF section
// headers (64-bit little-endian ELF: e_shoff at 0x28, e_shentsize 0x3A,
// e_shnum 0x3C; section sh_addr at 0x10, sh_offset 0x18, sh_size 0x20).
inline std::vector<std::uint8_t> bytes_at(std::uint64_t address, std::size_t n)
{
    std::ifstream f(PROTECTED_ELF_PATH, std::ios::binary);
    std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto le = [&](std::size_t at, int width) {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v << 8 | elf.at(at + i);
        return v;
    };
    std::uint64_t shoff = le(0x28, 8), shentsize = le(0x3A, 2), shnum = le(0x3C, 2);
    for (std::uint64_t i = 0; i < shnum; ++i) {
        std::size_t sh = shoff + i * shentsize;
        std::uint64_t type = le(sh + 4, 4), addr = le(sh + 0x10, 8), offset = le(sh + 0x18, 8),
                      size = le(sh + 0x20, 8);
        if (type == 1 && address >= addr && address + n <= addr + size)
            return {elf.begin() + (offset + address - addr), elf.begin() + (offset + address - addr + n)};
    }
    ADD_FAILURE() << "no loaded section holds " << std::hex << address;
    return std::vector<std::uint8_t>(n);
}

} // namespace linked_image
