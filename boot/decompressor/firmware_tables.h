// Firmware tables read by physical address: the ACPI root pointer (RSDP)
// for the kernel, the SRAT's memory ranges that cannot be unplugged (for
// the placement), and the UEFI configuration table of an EFI road.
#pragma once

#include "arch/x86/types.h"
#include "decompressor/boot_params.h"

namespace boot {

// ---- ACPI ----------------------------------------------------------------

// The page's acpi_root_address when set; else, on an EFI road, the ACPI 2.0
// or 1.0 configuration table; else a scan of the EBDA's first KiB and of
// 0xE0000-0xFFFFF. 0 when none is found. Halts when the page claims an EFI
// road whose system or configuration table is missing.
u64 acpi_rsdp_locate();

struct memory_range {
    u64 base;
    u64 length;
};
inline constexpr usize FIXED_MEMORY_RANGE_CAPACITY = 2048;
extern memory_range fixed_memory_ranges[FIXED_MEMORY_RANGE_CAPACITY];

// Fills fixed_memory_ranges from index 0 with the SRAT's memory-affinity
// ranges that are not hot-pluggable; returns how many. 0 for "acpi=off",
// no RSDP, no SRAT, malformed tables, or 2048 ranges or more (the table
// cannot hold them all, and a partial list would be taken for the whole).
s32 srat_collect_fixed_ranges();

// ---- UEFI ------------------------------------------------------------------

enum efi_loader : u32 {
    EFI_LOADER_64 = 0,   // "EL64": 64-bit firmware, 24-byte configuration entries
    EFI_LOADER_32 = 1,   // "EL32": 32-bit firmware, 20-byte configuration entries
    EFI_LOADER_NONE = 2, // the page carries no firmware information
};

inline constexpr s32 FIRMWARE_TABLE_INVALID = -22;

// Configuration-table GUIDs as two little-endian u64 (standard UEFI byte
// order: the first three groups little-endian).
struct efi_guid_value {
    u64 low, high;
};
inline constexpr efi_guid_value ACPI_20_TABLE_GUID = {0x11D3E4F18868E871, 0x81883CC7800022BC};
inline constexpr efi_guid_value ACPI_10_TABLE_GUID = {0x11D32D88EB9D2D30, 0x4DC13F279000169A};

u32 efi_loader_kind(const boot_parameter_page* page);
u64 efi_system_table_address(const boot_parameter_page* page);
// Address and entry count of the configuration table: 0, or
// FIRMWARE_TABLE_INVALID (null out pointer, no system table, no EFI road).
// On "EL64" the first type-4 boot-data record may name another table.
s32 efi_config_table_span(const boot_parameter_page* page, u64* table, u32* count);
// Vendor-table address of the first entry with the GUID, or 0.
u64 efi_vendor_table_by_guid(const boot_parameter_page* page, u64 table, u32 count, u64 guid_low, u64 guid_high);

} // namespace boot
