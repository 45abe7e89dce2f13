#include "efi/secure_boot.h"

#include "efi/stub_console.h"

namespace boot {
namespace {

// A variable name as the firmware takes it. Names and GUIDs are local
// copies on the stack: 32-bit firmware reaches only what lies below 4 GiB,
// as the stack does there.
const u16* units(const char16_t* text) { return reinterpret_cast<const u16*>(text); }

} // namespace

efi_status read_firmware_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* size, void* data)
{
    return efi::get_variable(name, vendor, attributes, size, data);
}

u8 query_secure_boot_state()
{
    efi_guid global = EFI_GLOBAL_VARIABLE_GUID;
    const char16_t secure_boot[] = u"SecureBoot";
    u64 size = 1;
    u8 enabled = 0;
    efi_status s = read_firmware_variable(units(secure_boot), &global, nullptr, &size, &enabled);
    if (s == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }

    // Unreadable counts as not in setup mode.
    const char16_t setup_mode[] = u"SetupMode";
    size = 1;
    u8 mode = 0;
    read_firmware_variable(units(setup_mode), &global, nullptr, &size, &mode);
    if (enabled == 0 || mode == 1)
        return SECURE_BOOT_DISABLED;

    // The shim's run-time copy of its own state counts only when volatile:
    // a non-volatile one could have been planted before this boot.
    efi_guid shim = SHIM_LOCK_GUID;
    const char16_t shim_state[] = u"MokSBStateRT";
    u32 attributes = 0;
    u8 validation_off = mode;
    size = 1;
    s = read_firmware_variable(units(shim_state), &shim, &attributes, &size, &validation_off);
    if (!efi_failed(s) && !(attributes & EFI_VARIABLE_NON_VOLATILE) && validation_off == 1)
        return SECURE_BOOT_DISABLED;

    stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

void request_memory_clear_on_reset()
{
    efi_guid control = MEMORY_OVERWRITE_CONTROL_GUID;
    const char16_t name[] = u"MemoryOverwriteRequestControl";
    u64 size = 0;
    if (read_firmware_variable(units(name), &control, nullptr, &size, nullptr) == EFI_NOT_FOUND)
        return;
    const u8 clear_memory = 1;
    efi::set_variable(units(name), &control,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1,
                      &clear_memory);
}

} // namespace boot
