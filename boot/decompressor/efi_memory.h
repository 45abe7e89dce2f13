// The firmware's memory map as both readers see it: the EFI stub, which
// fetches it and converts it for the kernel, and the placement, which walks
// the copy a loader left in the boot parameter page. One descriptor record,
// the memory types and the attribute bits they test.
#pragma once

#include "arch/x86/types.h"

#include <cstddef>

namespace boot {

// One descriptor. Firmware hands them out at a stride of its own, at least
// this record's size, so readers step by that stride and read the fields at
// the offsets below.
struct efi_memory_descriptor {
    u32 type;
    u32 unused;
    u64 physical_start;
    u64 virtual_start; // the stub keeps a count of its own here between passes
    u64 page_count;
    u64 attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 0x28);

inline constexpr u32 DESCRIPTOR_TYPE = offsetof(efi_memory_descriptor, type);
inline constexpr u32 DESCRIPTOR_START = offsetof(efi_memory_descriptor, physical_start);
inline constexpr u32 DESCRIPTOR_VIRTUAL_START = offsetof(efi_memory_descriptor, virtual_start);
inline constexpr u32 DESCRIPTOR_PAGES = offsetof(efi_memory_descriptor, page_count);
inline constexpr u32 DESCRIPTOR_ATTRIBUTE = offsetof(efi_memory_descriptor, attribute);
// A shorter stride cannot be read as a descriptor.
inline constexpr u64 DESCRIPTOR_MIN_SIZE = sizeof(efi_memory_descriptor);
static_assert(DESCRIPTOR_TYPE == 0x00 && DESCRIPTOR_START == 0x08 && DESCRIPTOR_VIRTUAL_START == 0x10 &&
              DESCRIPTOR_PAGES == 0x18 && DESCRIPTOR_ATTRIBUTE == 0x20);

// The firmware allocates, frees and describes memory in pages of this size.
inline constexpr u64 EFI_PAGE_SIZE = 4096;

// Memory types the boot code allocates with or looks for.
inline constexpr u32 EFI_LOADER_CODE = 1;
inline constexpr u32 EFI_LOADER_DATA = 2;
inline constexpr u32 EFI_CONVENTIONAL_MEMORY = 7;
inline constexpr u32 EFI_ACPI_RECLAIM_MEMORY = 9;

// Attribute bits: caching and protection, then what the memory is for.
inline constexpr u64 EFI_MEMORY_WB = 0x8;
inline constexpr u64 EFI_MEMORY_XP = 0x4000;
inline constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr u64 EFI_MEMORY_RO = 0x20000;
inline constexpr u64 EFI_MEMORY_SPECIFIC_PURPOSE = 0x40000; // soft-reserved
inline constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

} // namespace boot
