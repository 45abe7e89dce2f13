// Stub-option and Secure Boot checks of the EFI test application: the
// command line converted from the load options the firmware really passed
// (reported in hex, so the runner can compare it byte for byte with what it
// put there), the stub's options read from it, the Secure Boot state the
// firmware's variables give, and the memory-overwrite request written only
// where the firmware has that variable.
#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "efi/command_line.h"
#include "efi/loaded_image.h"
#include "efi/secure_boot.h"
#include "efi/stub_console.h"
#include "efi/stub_format.h"

using namespace boot;

namespace {

// The command line in hex, 64 bytes per line.
void log_hex(const char* line, s32 length)
{
    static const char digits[] = "0123456789abcdef";
    for (s32 at = 0; at == 0 || at < length; at += 64) {
        char hex[129];
        s32 n = length - at < 64 ? length - at : 64;
        for (s32 i = 0; i < n; i++) {
            hex[2 * i] = digits[u8(line[at + i]) >> 4];
            hex[2 * i + 1] = digits[u8(line[at + i]) & 15];
        }
        hex[2 * n] = 0;
        stub_log(STUB_LOG_INFO "efi-app: options: cmdline hex %s\n", hex);
    }
}

bool command_line_check(u64 image_handle)
{
    efi_guid guid = efi::LOADED_IMAGE_PROTOCOL_GUID;
    u64 image = 0;
    if (efi_failed(efi::handle_protocol(image_handle, &guid, &image)))
        return false;
    s32 size = 0;
    char* line = load_options_to_cmdline(image, &size);
    if (!line)
        return false;
    s32 length = s32(string_length(line));
    stub_log(STUB_LOG_INFO "efi-app: options: load options %u bytes, command line %d bytes, size %d\n",
             efi::loaded_image_options_size(image), length, size);
    log_hex(line, length);

    // The options as the stub reads them; the app's own state comes back
    // afterwards, so that later checks see the defaults.
    s32 threshold = stub_log_threshold;
    video_request_record video = video_request;
    u8 saved[] = {opt_nokaslr, opt_noinitrd, opt_no_five_level, opt_nochunk, opt_nosoftreserve,
                  opt_disable_early_pci_dma};
    efi_status s = parse_stub_options(line);
    stub_log(STUB_LOG_INFO "efi-app: options: flags %u%u%u%u%u%u threshold %d video %u %u %u %d %u\n", opt_nokaslr,
             opt_noinitrd, opt_no_five_level, opt_nochunk, opt_nosoftreserve, opt_disable_early_pci_dma,
             stub_log_threshold, video_request.request_kind, video_request.mode_or_width, video_request.height,
             video_request.pixel_format, video_request.depth);
    stub_log_threshold = threshold;
    video_request = video;
    opt_nokaslr = saved[0];
    opt_noinitrd = saved[1];
    opt_no_five_level = saved[2];
    opt_nochunk = saved[3];
    opt_nosoftreserve = saved[4];
    opt_disable_early_pci_dma = saved[5];
    efi::free_pool(phys::address_of(line));
    return s == EFI_SUCCESS && size == length + 1;
}

// Whether the firmware holds the variable, and its first byte.
bool overwrite_control(u8* value)
{
    efi_guid control = MEMORY_OVERWRITE_CONTROL_GUID;
    const char16_t name[] = u"MemoryOverwriteRequestControl";
    u64 size = 1;
    *value = 0;
    efi_status s = read_firmware_variable(reinterpret_cast<const u16*>(name), &control, nullptr, &size, value);
    return s != EFI_NOT_FOUND;
}

// With Secure Boot in force: the shim's state variable set to 1 turns the
// answer to disabled only while it is volatile. The variable is removed again.
bool shim_state_check()
{
    efi_guid shim = SHIM_LOCK_GUID;
    const char16_t name[] = u"MokSBStateRT";
    auto n = reinterpret_cast<const u16*>(name);
    const u8 validation_off = 1;
    u8 state[2] = {};
    const u32 attributes[2] = {EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS};
    for (int i = 0; i < 2; i++) {
        if (efi_failed(efi::set_variable(n, &shim, attributes[i], 1, &validation_off)))
            return false;
        state[i] = query_secure_boot_state();
        efi::set_variable(n, &shim, attributes[i], 0, nullptr);
    }
    stub_log(STUB_LOG_INFO "efi-app: shim state 1: volatile %u, non-volatile %u\n", state[0], state[1]);
    return state[0] == SECURE_BOOT_DISABLED && state[1] == SECURE_BOOT_ENABLED;
}

bool secure_boot_check()
{
    u8 state = query_secure_boot_state();
    stub_log(STUB_LOG_INFO "efi-app: secure boot state %u\n", state);
    if (state == SECURE_BOOT_ENABLED && !shim_state_check())
        return false;

    u8 before = 0, after = 0;
    bool present = overwrite_control(&before);
    request_memory_clear_on_reset();
    bool still = overwrite_control(&after);
    stub_log(STUB_LOG_INFO "efi-app: memory overwrite request: %s\n",
             !present ? (still ? "created" : "absent") : after == 1 ? "set" : "not set");
    return (state == SECURE_BOOT_DISABLED || state == SECURE_BOOT_ENABLED) && present == still &&
           (!present || after == 1);
}

} // namespace

bool options_checks(u64 image_handle)
{
    bool ok = command_line_check(image_handle);
    return secure_boot_check() && ok;
}
