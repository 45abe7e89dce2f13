// Lays out bootimage from its parts and fills every header value derived
// from them.
#pragma once

#include "elf64.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

// What the build derived from the kernel it packs (zero while the image
// carries no kernel).
struct kernel_facts {
    std::uint64_t memory_footprint = 0;
    std::uint64_t text_length = 0;
    std::uint32_t unpacked_length = 0;
};

struct inputs {
    const tools::elf::file* protected_part; // linked at image offset 0
    std::vector<unsigned char> setup_code;  // 16-bit setup program, from 0x26C (may be empty)
    std::string version_text;
    kernel_facts kernel;
};

// The whole file, trailer included; empty and error set on failure.
std::vector<unsigned char> write_bootimage(const inputs& in, std::string& error);

} // namespace mkimage
