/*
 * Carries the 64-bit PE road from the firmware's hand-over to efi_stub_entry. The system-table
 * address is stored before anything else because each firmware call, the exit on failure included,
 * finds its function through it. A zeroed boot page is then given its header defaults and the
 * address of the converted command line. Each failure ends in exit_to_firmware with a status, so
 * control never comes back to the caller.
 */
#include "efi/entry_points.h"

#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/string.h"
#include "efi/command_line.h"
#include "efi/firmware_calls.h"
#include "efi/loaded_image.h"
#include "efi/memory_services.h"
#include "efi/stub_console.h"
#include "efi/stub_main.h"

namespace boot {

u64 stub_loaded_image;

namespace {

inline constexpr u8 EFI_STUB_LOADER_ID = 0x21;

} // namespace

void pe_image_entry_body(u64 image_handle, u64 system_table)
{
    firmware_system_table = system_table;
    if (phys::read<u64>(system_table) != SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

    // Through locals, on the stack that 32-bit firmware reaches too (it
    // writes only the low half of the result).
    efi_guid protocol = efi::LOADED_IMAGE_PROTOCOL_GUID;
    u64 loaded_image = 0;
    efi_status s = efi::handle_protocol(image_handle, &protocol, &loaded_image);
    stub_loaded_image = loaded_image;
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        exit_to_firmware(image_handle, s);
    }

    u64 address = 0;
    s = alloc_pages_below(sizeof(boot_parameter_page), &address, ~u64(0));
    if (efi_failed(s))
        exit_to_firmware(image_handle, s);
    auto* page = phys::ptr<boot_parameter_page>(address);
    mem_fill(page, 0, sizeof *page);
    page->header.loader_id = EFI_STUB_LOADER_ID;
    page->header.root_readonly = 1;
    page->header.requested_video_mode = 0xFFFF;
    page->header.ramdisk_max_address = 0x7FFFFFFF;

    s32 length = 0;
    char* cmdline = load_options_to_cmdline(stub_loaded_image, &length);
    if (!cmdline) {
        // Size and address must be those of the allocation above; the page has no other owner yet.
        free_page_span(sizeof *page, address);
        exit_to_firmware(image_handle, EFI_OUT_OF_RESOURCES);
    }
    u64 text = phys::address_of(cmdline);
    // The pointer is split over two 32-bit fields: 0x123456000 is stored as 0x23456000 here and 1
    // in the high field.
    page->header.cmdline_address_low = u32(text);
    page->cmdline_address_high = u32(text >> 32);

    efi_stub_entry(image_handle, system_table, page);
}

} // namespace boot
