// Making the memory that the kernel will run from executable under firmware
// with a strict memory-protection policy: through the firmware's
// memory-attribute protocol, or on older firmware through the DXE services'
// memory-space attributes.
#pragma once

#include "arch/x86/types.h"
#include "decompressor/efi_memory.h"
#include "efi/firmware_calls.h"

namespace boot {

// f4560cf6-40ec-4b4a-a192-bf1d57d0b189: the memory-attribute protocol.
inline constexpr efi_guid MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    {0xf6, 0x0c, 0x56, 0xf4, 0xec, 0x40, 0x4a, 0x4b, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// 05ad34ba-6f02-4214-952e-4da0398e2bb9: the DXE services table.
inline constexpr efi_guid DXE_SERVICES_TABLE_GUID = {
    {0xba, 0x34, 0xad, 0x05, 0x02, 0x6f, 0x14, 0x42, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
// First 8 bytes of the DXE services table: "DXE_SERV".
inline constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;

// Found by the stub main before anything here runs; 0 when the firmware has
// none (or, for the DXE table, a bad signature).
extern u64 memory_attribute_protocol;
extern u64 dxe_services_table;

// Makes [start, start + size), widened to whole pages, executable (and
// read-only with the protocol). Firmware with neither interface: nothing
// changes and EFI_SUCCESS. Only failures of the protocol's calls are
// returned; the DXE walk ends with EFI_SUCCESS whatever happens.
efi_status make_range_executable(u64 start, u64 size);

} // namespace boot
