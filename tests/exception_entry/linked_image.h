// The linked protected-mode part (protected.elf), read once per test
// program: its allocated sections up to image_end and its symbols.
#pragma once

#include "elf64.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

struct linked_image {
    struct section {
        std::string name;
        std::uint64_t address;
        std::vector<unsigned char> bytes;
    };
    std::vector<section> sections; // what a loader places
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> symbols; // value, size
    std::uint64_t end = 0;
    std::string error;

    static const linked_image& get()
    {
        static linked_image image;
        return image;
    }

    // The loaded bytes at an image address (empty when nothing is loaded there).
    std::vector<unsigned char> bytes_at(std::uint64_t address, std::uint64_t n) const
    {
        for (auto& s : sections)
            if (address >= s.address && address + n <= s.address + s.bytes.size())
                return {s.bytes.begin() + (address - s.address), s.bytes.begin() + (address - s.address + n)};
        return {};
    }

    std::uint64_t symbol(const std::string& name) const
    {
        auto it = symbols.find(name);
        return it == symbols.end() ? 0 : it->second.first;
    }

    const section* find(const std::string& name) const
    {
        for (auto& s : sections)
            if (s.name == name)
                return &s;
        return nullptr;
    }

private:
    linked_image()
    {
        std::ifstream in(PROTECTED_ELF_PATH, std::ios::binary);
        std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), {});
        auto elf = tools::elf::file::parse(std::move(raw), error);
        if (!elf)
            return;
        for (auto& sym : elf->symbols())
            symbols.emplace(std::string(elf->symbol_name(sym)), std::make_pair(sym.st_value, sym.st_size));
        auto image_end = symbols.find("image_end");
        if (image_end == symbols.end()) {
            error = "no symbol image_end";
            return;
        }
        end = image_end->second.first;
        // The link's own bookkeeping lies beyond image_end and is never loaded.
        for (auto& s : elf->sections())
            if ((s.sh_flags & tools::elf::SHF_ALLOC) && s.sh_type != tools::elf::SHT_NOBITS && s.sh_size &&
                s.sh_addr + s.sh_size <= end) {
                auto first = elf->bytes().begin() + s.sh_offset;
                sections.push_back({std::string(elf->section_name(s)), s.sh_addr, {first, first + s.sh_size}});
            }
    }
};
