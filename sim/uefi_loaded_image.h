// The loaded-image protocol of a simulated image: the record at the
// firmware's width (64-bit or 32-bit layout of the published format), its
// load options in a region of their own that ends flush against an
// inaccessible page (so a read past the options fails the test), the device
// handle and the file path. Also builders for what firmware puts there: UTF-16
// text, device-path nodes and whole boot-option records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/uefi.h"

namespace sim::uefi {

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b in its binary layout.
inline constexpr guid LOADED_IMAGE_PROTOCOL = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                                               0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};

struct loaded_image_config {
    std::vector<u8> load_options;    // copied into their own region
    std::optional<u32> options_size; // LoadOptionsSize, when it should differ from the bytes' count
    bool null_options = false;       // LoadOptions null whatever the size
    u64 device_handle = 0;
    std::vector<u8> file_path;       // device-path bytes; empty: FilePath null
    u64 parent_handle = 0;
    u64 image_base = 0x100000, image_size = 0x10000;
};

// Where install_loaded_image put things.
struct loaded_image {
    u64 handle = 0;    // carries the protocol
    u64 record = 0;    // the protocol record (what HandleProtocol hands out)
    u64 options = 0;   // LoadOptions as stored
    u32 options_size = 0;
    u64 file_path = 0; // FilePath as stored
};

// Installs the protocol on handle (the firmware's image handle when 0).
loaded_image install_loaded_image(firmware& fw, const loaded_image_config& c, u64 handle = 0);

// The record's fields as the firmware laid them out (for checks).
inline constexpr u32 LOADED_IMAGE_SIZE_64 = 0x60;
inline constexpr u32 LOADED_IMAGE_SIZE_32 = 0x40;

// ---- builders --------------------------------------------------------------
// The UTF-16 units of text, little-endian, with a zero unit when terminate.
std::vector<u8> utf16_bytes(const std::u16string& text, bool terminate = false);
std::vector<u8> utf16_bytes(const std::vector<u16>& units);
// One device-path node: type, subtype, 16-bit length (header included), body.
std::vector<u8> device_path_node(u8 type, u8 subtype, const std::vector<u8>& body);
// The end-of-entire-path node (0x7F, 0xFF, length 4).
std::vector<u8> device_path_end();
// A media file-path node (type 4, subtype 4) with the NUL-terminated path.
std::vector<u8> file_path_node(const std::u16string& path);
// A boot-option record: attributes, the length of the device-path list,
// the NUL-terminated description, the list, then the optional data.
// list_length overrides the length field (to build inconsistent records).
std::vector<u8> load_option_record(u32 attributes, const std::u16string& description,
                                   const std::vector<u8>& device_paths, const std::vector<u8>& optional_data,
                                   std::optional<u16> list_length = std::nullopt);

} // namespace sim::uefi
