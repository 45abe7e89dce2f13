// The kernel side of the payload: checks that the image can run a kernel
// ELF, sorts its relocations into the three lists the image applies, and
// writes the unpacked image (the ELF followed by the relocation area).
#pragma once

#include "arch/x86/layout.h"
#include "elf64.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bootpack {

// The kernel is linked at KERNEL_VIRT_BASE for KERNEL_DEFAULT_BASE
// (arch/x86/layout.h), and the image places its physical base at the start
// of the output buffer.
inline constexpr std::uint64_t KERNEL_VIRT_BASE = 0xFFFFFFFF81000000;
inline constexpr std::uint64_t KERNEL_SEGMENT_ALIGN = 0x200000;

// Owner and type of the ELF note that carries the kernel's version text.
inline constexpr char VERSION_NOTE_OWNER[] = "Olvek";
inline constexpr std::uint32_t VERSION_NOTE_TYPE = 1;

// Entries: the low 32 bits of the link-time virtual address of the field to
// patch, ascending.
struct relocation_lists {
    std::vector<std::uint32_t> a; // 32-bit sign-extended absolute: add delta
    std::vector<std::uint32_t> b; // 32-bit PC-relative to a fixed symbol: subtract delta
    std::vector<std::uint32_t> c; // 64-bit absolute: add delta
};

struct kernel_layout {
    std::uint64_t memory_footprint; // from the load address to the end of the last segment's memory
    std::uint64_t text_length;      // from the load address to the end of the executable segments
    std::uint64_t relocation_span;  // largest offset from the load address a relocation target may have
    std::uint64_t elf_end;          // end of the ELF's last table or segment data
    std::string version_text;       // empty when the kernel carries no version note
    relocation_lists relocations;
};

// Empty optional and a message in error for a kernel the image cannot run.
std::optional<kernel_layout> examine_kernel(const tools::elf::file& elf, std::string& error);

// The ELF bytes, then: 0, list C, 0, list B, 0, list A (u32 each).
std::uint64_t unpacked_length(const tools::elf::file& elf, const relocation_lists& lists);
// Whether the image's reservation for a kernel of this unpacked length and
// memory footprint fits the kernel's mapping area; a message in error when
// not. A length that breaks it needs a file of about 1 GiB, so the check
// stands on its own for its tests.
bool check_unpacked_length(std::uint64_t unpacked, std::uint64_t memory_footprint, std::string& error);
std::vector<unsigned char> unpacked_image(const tools::elf::file& elf, const relocation_lists& lists);

} // namespace bootpack
