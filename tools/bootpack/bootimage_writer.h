// Lays out bootimage from its parts and fills every header value derived
// from them.
#pragma once

#include "elf64.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bootpack {

// What the build derived from the kernel it packs (zero while the image
// carries no kernel).
struct kernel_facts {
    std::uint64_t memory_footprint = 0;
    std::uint64_t text_length = 0;
    std::uint32_t unpacked_length = 0;
    std::uint32_t packed_length = 0;   // the payload, its trailing length word included
    std::uint64_t relocation_span = 0; // largest offset from the load address a relocation target may have
    // How far the in-place decode's output may run ahead of the payload's
    // start (see xz_pack.h); the buffer size keeps it behind the unread input.
    std::uint64_t output_lead = 0;
    std::uint64_t relocation_counts[3] = {}; // lists A, B, C
    std::string version_text;
};

// Distance the in-place decode always keeps between its output and the
// payload bytes it has not read yet.
inline constexpr std::uint64_t IN_PLACE_SAFETY = 0x1000;

struct buffer_plan {
    std::uint32_t image_buffer_size;
    std::uint64_t moved_image_offset; // where the moved image starts in the buffer
    std::int64_t in_place_margin;     // unread input minus furthest output, at the closest point
};

// The decompression buffer: the kernel's memory below the moved image,
// and the payload far enough up in it that the decode never overtakes it.
// Exact for any values (the offset and the margin saturate); the caller
// checks that moved_image_offset + image_end fits image_buffer_size.
buffer_plan plan_buffer(const kernel_facts& kernel, std::uint64_t payload_start, std::uint64_t image_end);

struct inputs {
    const tools::elf::file* protected_part; // linked at image offset 0
    std::vector<unsigned char> setup_code;  // 16-bit setup program as linked, from 0x26C (may be empty)
    std::string version_text;
    kernel_facts kernel;
};

// The whole file, trailer included; empty and error set on failure.
std::vector<unsigned char> write_bootimage(const inputs& in, std::string& error);

} // namespace bootpack
