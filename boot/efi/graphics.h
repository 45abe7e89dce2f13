// The screen description for the kernel: the firmware's graphics output
// protocol (one device chosen, its mode switched as "video=efifb:" asks,
// the mode list on request), else the older UGA draw protocol for the
// size alone. Everything here degrades the description, never the boot.
#pragma once

#include "arch/x86/types.h"
#include "decompressor/boot_params.h"
#include "efi/firmware_calls.h"

namespace boot {

// 9042a9de-23dc-4a38-96fb-7aded080516a
inline constexpr efi_guid GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    {0xde, 0xa9, 0x42, 0x90, 0xdc, 0x23, 0x38, 0x4a, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// 982c298b-f4fa-41cb-b838-77aa688fb839
inline constexpr efi_guid UGA_DRAW_PROTOCOL_GUID = {
    {0x8b, 0x29, 0x2c, 0x98, 0xfa, 0xf4, 0xcb, 0x41, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
// d3b36f2c-d551-11d4-9a46-0090273fc14d
inline constexpr efi_guid CONSOLE_OUT_DEVICE_GUID = {
    {0x2c, 0x6f, 0xb3, 0xd3, 0x51, 0xd5, 0xd4, 0x11, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Pixel formats of the graphics output protocol's mode information.
inline constexpr u32 PIXEL_RGB_RESERVED_8 = 0;
inline constexpr u32 PIXEL_BGR_RESERVED_8 = 1;
inline constexpr u32 PIXEL_BIT_MASK = 2;
inline constexpr u32 PIXEL_BLT_ONLY = 3;

// display_kind of a frame buffer the firmware set up.
inline constexpr u8 DISPLAY_FIRMWARE_FRAME_BUFFER = 0x70;
// fb_capability_bits
inline constexpr u32 FB_CAPABILITY_GOP = 1u << 0;
inline constexpr u32 FB_CAPABILITY_ABOVE_4G = 1u << 1;

// The key stroke record of the text-input protocol.
struct input_key {
    u16 scan_code;
    u16 unicode_char;
};
static_assert(sizeof(input_key) == 4);

// The graphics step of the stub main: clears display_info and fills it from
// a graphics output device, else from a UGA device; nothing when neither.
void setup_graphics(boot_parameter_page* page);

// Picks one graphics output device among the handle_buffer_size bytes of
// handles carrying protocol, sets the requested mode and describes the mode
// then current. 0 when display_info was filled; EFI_NOT_FOUND without a
// usable device; the failing allocation's or handle search's status.
efi_status configure_graphics_output(boot_parameter_page* page, const efi_guid* protocol, u64 handle_buffer_size);

// Waits for a key or for microseconds to pass: 0 with *key filled when a key
// came first, EFI_TIMEOUT when the time ran out, EFI_UNSUPPORTED without a
// text input, otherwise the failing service's status.
efi_status wait_key_or_timeout(u64 microseconds, input_key* key);

// Bits per pixel of a mode: 32 unless the format is bit masks; then the span
// from the lowest to the highest bit set in any mask (0 when none is).
u8 mode_pixel_depth(u32 pixel_format, u32 red_mask, u32 green_mask, u32 blue_mask, u32 reserved_mask);

// Position of a mask's lowest set bit and its span up to the highest; both 0
// for a mask of 0.
void mask_to_shift_width(u32 mask, u8* shift, u8* width);

} // namespace boot
