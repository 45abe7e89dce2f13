// The initial RAM disk under real firmware: whatever road it takes (the
// load-file-2 protocol that OVMF installs for QEMU's -initrd, or the
// "initrd=" files the shell passes in the load options), the application
// reports its size and CRC-32 for the runner to compare with the files.
#include "ramdisk_checks.h"

#include "efi/memory_services.h"
#include "efi/ramdisk.h"
#include "efi/stub_console.h"
#include "xz/xz.h"

namespace boot {
namespace {

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
constexpr efi_guid LOADED_IMAGE_GUID = {
    {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

} // namespace

bool ramdisk_checks(u64 image_handle)
{
    efi_guid guid = LOADED_IMAGE_GUID;
    u64 image = 0;
    efi_status s = efi::handle_protocol(image_handle, &guid, &image);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "efi-app: no loaded image: %#lx\n", s);
        return false;
    }
    ramdisk_location* location = nullptr;
    // The soft limit of a page whose loader set none above 2 GiB.
    s = load_initial_ramdisk(image, 0x7FFFFFFF, ~0ull, &location);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "efi-app: ramdisk: failed %#lx\n", s);
        return false;
    }
    if (!location) {
        stub_log(STUB_LOG_INFO "efi-app: ramdisk: none\n");
        return true;
    }
    crc32_table_fill();
    u32 crc = crc32_update(reinterpret_cast<const u8*>(location->base), location->size, 0);
    bool published = stub_find_config_table(OLVEK_EFI_INITRD_MEDIA_GUID) == reinterpret_cast<u64>(location);
    stub_log(STUB_LOG_INFO "efi-app: ramdisk: %lu bytes crc32 %08x table %s\n", location->size, crc,
             published ? "yes" : "no");
    return published;
}

} // namespace boot
