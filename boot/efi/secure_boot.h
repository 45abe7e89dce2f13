// Firmware state the stub reads for the kernel before leaving boot
// services (whether Secure Boot is in force) and the one variable it sets
// (the request to clear memory at the next reset).
#pragma once

#include "arch/x86/types.h"
#include "efi/firmware_calls.h"

namespace boot {

// 8be4df61-93ca-11d2-aa0d-00e098032b8c: the firmware's global variables.
inline constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID = {
    {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// 605dab50-e046-4300-abb6-3dd810dd8b23: the shim's variables ("MokSBStateRT").
inline constexpr efi_guid SHIM_LOCK_GUID = {
    {0x50, 0xab, 0x5d, 0x60, 0x46, 0xe0, 0x00, 0x43, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
// e20939be-32d4-41be-a150-897f85d49829: "MemoryOverwriteRequestControl".
inline constexpr efi_guid MEMORY_OVERWRITE_CONTROL_GUID = {
    {0xbe, 0x39, 0x09, 0xe2, 0xd4, 0x32, 0xbe, 0x41, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};

inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// Values of the page's secure_boot_state; 0 means not determined yet.
enum secure_boot_state_value : u8 {
    SECURE_BOOT_UNSET = 0,
    SECURE_BOOT_UNKNOWN = 1,
    SECURE_BOOT_DISABLED = 2,
    SECURE_BOOT_ENABLED = 3,
};

// GetVariable with exactly these arguments (attributes and data may be null).
efi_status read_firmware_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* size, void* data);

// Whether Secure Boot is in force: enabled, disabled (also in setup mode
// or when the shim's volatile state says validation is off) or unknown.
u8 query_secure_boot_state();

// Sets the memory-overwrite request when the firmware offers it; a failure
// goes unnoticed.
void request_memory_clear_on_reset();

} // namespace boot
