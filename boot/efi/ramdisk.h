// The initial RAM disk under firmware. Preferred road: a loader (or the
// firmware) offers it through the load-file-2 protocol on a device path
// that ends in the vendor node below; the data lands in pages the stub
// allocates and is measured into the TPM. Fallback, 64-bit firmware and a
// PE start only: every "initrd=" file of the load options, read from the
// image's own volume into one contiguous area. Either way the result is
// published as a configuration table for the kernel.
#pragma once

#include "arch/x86/types.h"
#include "efi/firmware_calls.h"

namespace boot {

// 5568e427-68fc-4f3d-ac74-ca555231cc68: the vendor node of the RAM-disk
// device path and the configuration-table GUID of ramdisk_location.
inline constexpr efi_guid OLVEK_EFI_INITRD_MEDIA_GUID = {
    {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
inline constexpr efi_guid LOAD_FILE2_PROTOCOL_GUID = {
    {0xc1, 0xc0, 0x06, 0x40, 0xb3, 0xfc, 0x3e, 0x40, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

// Media/vendor node with the GUID above, then the end of the whole path.
inline constexpr u32 RAMDISK_DEVICE_PATH_SIZE = 24;
extern const u8 ramdisk_device_path[RAMDISK_DEVICE_PATH_SIZE];

// Handed to the kernel in loader-data pool memory; never freed.
struct ramdisk_location {
    u64 base; // physical address
    u64 size; // bytes
};
static_assert(sizeof(ramdisk_location) == 16);

// image: the stub's loaded-image protocol, 0 on the hand-over roads. The
// RAM disk's pages lie at or below hard_limit (the file road tries
// soft_limit first). On success *out holds the published record, or is left
// as it was when there is no RAM disk. A failure has been reported.
efi_status load_initial_ramdisk(u64 image, u64 soft_limit, u64 hard_limit, ramdisk_location** out);

// Reads every file named by option_name (UTF-16, option_name_bytes long) in
// image's load options from image's volume, concatenated into one area of
// pages (64-bit firmware only). EFI_NOT_READY when nothing was read.
efi_status load_files_from_option(u64 image, const u16* option_name, u64 option_name_bytes, u64 soft_limit,
                                  u64 hard_limit, u64* out_base, u64* out_size);

} // namespace boot
