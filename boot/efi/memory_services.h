// The stub's page and memory-map services, the configuration-table lookup
// and the exit from boot services with the conversion of the firmware's
// memory map into the boot parameter page.
#pragma once

#include "arch/x86/types.h"
#include "decompressor/boot_params.h"
#include "decompressor/efi_memory.h"
#include "efi/firmware_calls.h"

namespace boot {

// 800f683f-d08b-423a-a293-965c3c6fe2b4: the memory map handed to the kernel.
inline constexpr efi_guid MEMORY_MAP_TABLE_GUID = {
    {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// One pool allocation: this header and the firmware's descriptors. The
// layout is the same on both firmware widths (the kernel reads it).
struct memory_map_record {
    u64 map_size;       // capacity before a fill, bytes returned after it
    u64 descriptor_size;
    u32 descriptor_version;
    u32 unused;
    u64 map_key;
    u64 buffer_size;    // capacity of the descriptor area
    // descriptors follow
};
static_assert(sizeof(memory_map_record) == 0x28);
inline constexpr u64 MEMORY_MAP_DESCRIPTORS = 0x28;

// The largest descriptor size the stub takes from a firmware (descriptors
// grow by fields, not by pages; efi_memory.h has the record).
inline constexpr u64 DESCRIPTOR_MAX_SIZE = 0x1000;
// The largest record, header included: its sizes must fit the 32-bit fields
// of firmware_info and a 32-bit firmware's UINTN.
inline constexpr u64 MEMORY_MAP_RECORD_MAX = 0xFFFFFFFF;

struct exit_priv {
    u64 page;          // boot_parameter_page address
    u64 firmware_info; // that page's firmware_info block
};

// Called after each fill of the record and before each ExitBootServices.
using exit_map_callback = efi_status (*)(u64 map, exit_priv* priv);

// ceil(size / 4096) pages of loader data whose last byte is at or below
// highest. Fails (EFI_INVALID_PARAMETER) when highest lies below the first
// whole page.
efi_status alloc_pages_below(u64 size, u64* address, u64 highest);
void free_page_span(u64 size, u64 address);
// A new memory_map_record (address in *map); with install it is also
// published under MEMORY_MAP_TABLE_GUID.
efi_status fetch_memory_map(u64* map, bool install);
// Vendor table of the first configuration-table entry with guid, or 0.
u64 stub_find_config_table(efi_guid guid);
// Returns a failure only before its first ExitBootServices call: from that
// call on the firmware takes nothing but GetMemoryMap and ExitBootServices,
// so a failed retry halts.
efi_status leave_boot_services(u64 image_handle, exit_priv* priv, exit_map_callback callback);
efi_status record_firmware_memmap(u64 map, exit_priv* priv);
// Leaves boot services and fills the page's memory map. A failure before the
// first ExitBootServices call is returned; one after it halts without
// output. Map sizes no firmware can mean are refused (EFI_UNSUPPORTED)
// before that call.
efi_status exit_boot(boot_parameter_page* page, u64 image_handle, exit_priv* priv);

// The type a firmware descriptor gets in boot_memory_map; 0 for types the
// conversion leaves out.
u32 convert_firmware_type(u32 firmware_type, u64 attribute);

} // namespace boot
