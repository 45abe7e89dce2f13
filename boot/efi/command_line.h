// The stub's command line and options: the firmware's UTF-16 load options
// turned into the UTF-8 command line (with the workaround for firmware that
// hands over a whole boot-option record), and the stub's own options read
// from that line into the option flags, the log threshold and the graphics
// request. Every other word is left to the kernel.
#pragma once

#include "arch/x86/types.h"
#include "efi/firmware_calls.h"

namespace boot {

// The longest command line, as the setup header's cmdline_max_length.
inline constexpr u32 STUB_CMDLINE_MAX = 2047;

enum video_request_kind : u32 {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,       // mode_or_width is the mode number
    VIDEO_REQUEST_RESOLUTION = 2, // width, height, pixel format and depth
    VIDEO_REQUEST_AUTO = 3,       // the largest mode
    VIDEO_REQUEST_LIST = 4,       // list the modes and wait for a key
};

// What "video=efifb:" asked of the graphics set-up; zero when nothing.
struct video_request_record {
    u32 request_kind;
    u32 mode_or_width;
    u32 height;
    s32 pixel_format; // -1 any, 0 red-green-blue, 1 blue-green-red
    u8 depth;         // bits per pixel, 0 any
};
extern video_request_record video_request;

// Keep each firmware-bug warning of the record workaround to one per start.
extern u8 load_option_warned_descriptor;
extern u8 load_option_warned_workaround;

// The loaded image's load options as a NUL-terminated UTF-8 command line
// in loader-data pool memory (the caller owns it), at most 2047 bytes, cut
// at a line feed or a zero unit. *cmdline_size receives the allocated size
// (length + 1). Null when the allocation fails.
char* load_options_to_cmdline(u64 loaded_image, s32* cmdline_size);

// When *options (a physical address) and *size hold a whole boot-option
// record that is consistent to its last byte, both are replaced by its
// optional data (null and 0 when it has none); otherwise nothing changes.
void unwrap_load_option(u64* options, u32* size);

// Reads the stub's options out of (a copy of the first 2047 bytes of) the
// command line. Success also for a null line; the pool status when the copy
// cannot be allocated.
efi_status parse_stub_options(const char* cmdline);

// The items after "video=efifb:"; the last recognised one wins.
void parse_video_option(const char* text);

bool text_starts_with(const char* text, const char* prefix);

} // namespace boot
