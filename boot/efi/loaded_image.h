// The fields of the firmware's loaded-image protocol that the stub reads,
// at their offsets in the 64-bit and the 32-bit layout.
#pragma once

#include "arch/x86/physmem.h"
#include "efi/firmware_calls.h"

namespace boot::efi {

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
inline constexpr efi_guid LOADED_IMAGE_PROTOCOL_GUID = {
    {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

inline constexpr table_slot LI_DEVICE_HANDLE{0x18, 0x0C};
inline constexpr table_slot LI_FILE_PATH{0x20, 0x10};
inline constexpr table_slot LI_LOAD_OPTIONS{0x38, 0x1C};
// LoadOptionsSize is a UINT32 at either width (padded to 8 bytes on x64).
inline constexpr table_slot LI_LOAD_OPTIONS_SIZE{0x30, 0x18};

inline u32 loaded_image_options_size(u64 image)
{
    return phys::read<u32>(image + (native_firmware() ? LI_LOAD_OPTIONS_SIZE.off64 : LI_LOAD_OPTIONS_SIZE.off32));
}
inline u64 loaded_image_options(u64 image) { return read_field(image, LI_LOAD_OPTIONS); }
inline u64 loaded_image_device_handle(u64 image) { return read_field(image, LI_DEVICE_HANDLE); }
inline u64 loaded_image_file_path(u64 image) { return read_field(image, LI_FILE_PATH); }

} // namespace boot::efi
