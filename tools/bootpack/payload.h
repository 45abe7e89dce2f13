// The payload pipeline: kernel ELF -> checked layout -> unpacked image
// with its relocation lists -> .xz stream + u32 unpacked length, and the
// kernel facts that the final layout step writes into bootimage.
#pragma once

#include "bootimage_writer.h"
#include "kernel_image.h"

#include <string>
#include <vector>

namespace bootpack {

struct payload {
    std::vector<unsigned char> unpacked; // ELF + relocation area
    std::vector<unsigned char> packed;   // .xz stream + u32 unpacked length
    kernel_facts facts;
};

// Whether the facts can carry the kernel's version text: one line of
// printable bytes that the image's version-text slot holds with its NUL.
bool check_version_text(const std::string& text, std::string& error);

// Empty packed and error set when the kernel is refused or xz fails.
payload build_payload(const tools::elf::file& kernel, const std::string& scratch_dir, std::string& error);

// The facts as key=value lines, and back; reading takes only what writing
// makes: every key once, each value in its written form and field width,
// no other line.
std::string format_facts(const kernel_facts& facts);
bool parse_facts(const std::string& text, kernel_facts& facts, std::string& error);

} // namespace bootpack
