/*
 * Writes a loaded-image protocol record into the simulated firmware's memory, and builds the byte
 * strings that such a record or a boot option points at. install_loaded_image first places the
 * load options and the file path, because the record stores their addresses, then fills the record
 * at the firmware's width and attaches it to a handle. The builders work without a firmware: text
 * becomes UTF-16 bytes, bytes become device-path nodes, and load_option_record joins these into a
 * whole record.
 */
#include "sim/uefi_loaded_image.h"

#include <cstring>

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace sim::uefi {
namespace {

// Each installed image's load options get a 16 MiB window of their own
// below 4 GiB, apart from the firmware's heap and records.
constexpr u64 OPTIONS_BASE = 0x6C000000;
constexpr u64 OPTIONS_WINDOW = 0x01000000;

void append(std::vector<u8>& to, const std::vector<u8>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Emits the low byte first, as many bytes as T is wide: a u16 of 0x1234 appends 34 12. The
// argument's type therefore decides the field's width, which is why callers cast lengths to u16.
template <class T> void append_le(std::vector<u8>& to, T v)
{
    for (size_t i = 0; i < sizeof v; i++)
        to.push_back(u8(u64(v) >> (8 * i)));
}

} // namespace

loaded_image install_loaded_image(firmware& fw, const loaded_image_config& c, u64 handle)
{
    loaded_image li;
    li.handle = handle ? handle : fw.image_handle();
    // Presence decides, not value: an explicit 0 is reported as 0 even when there are bytes.
    // null_options does not alter the size, so a null pointer can come with a nonzero
    // LoadOptionsSize.
    li.options_size = c.options_size ? *c.options_size : u32(c.load_options.size());
    if (!c.null_options && !c.load_options.empty()) {
        if (c.load_options.size() > OPTIONS_WINDOW)
            ADD_FAILURE() << "load options larger than their window";
        // Every firmware starts from a fresh machine: the first free window.
        u64 window = OPTIONS_BASE;
        // Only the first byte of a window is probed, which is enough while options start at the
        // window's base and fit inside it. A second image gets 0x6D000000.
        while (sim::is_mapped(window, 1))
            window += OPTIONS_WINDOW;
        sim::map_region(window, c.load_options.size());
        std::memcpy(sim::host(window, c.load_options.size()), c.load_options.data(), c.load_options.size());
        li.options = window;
    }
    if (!c.file_path.empty()) {
        li.file_path = fw.firmware_pool(c.file_path.size());
        std::memcpy(sim::host(li.file_path, c.file_path.size()), c.file_path.data(), c.file_path.size());
    }

    // EFI_LOADED_IMAGE_PROTOCOL: Revision (u32), ParentHandle, SystemTable,
    // DeviceHandle, FilePath, Reserved, LoadOptionsSize (u32), LoadOptions,
    // ImageBase, ImageSize (u64), ImageCodeType, ImageDataType (u32 each),
    // Unload; natural alignment at either width.
    bool wide = fw.is64();
    u64 r = li.record = fw.firmware_pool(wide ? LOADED_IMAGE_SIZE_64 : LOADED_IMAGE_SIZE_32);
    std::memset(sim::host(r, wide ? LOADED_IMAGE_SIZE_64 : LOADED_IMAGE_SIZE_32), 0,
                wide ? LOADED_IMAGE_SIZE_64 : LOADED_IMAGE_SIZE_32);
    u32 p = fw.pointer_size();
    put<u32>(r, 0x1000);
    fw.put_pointer(r + 1 * p, c.parent_handle);
    fw.put_pointer(r + 2 * p, fw.system_table());
    fw.put_pointer(r + 3 * p, c.device_handle);
    fw.put_pointer(r + 4 * p, li.file_path);
    // Reserved stays 0.
    u64 size_field = wide ? 0x30 : 0x18;
    // Six pointer-sized slots come before this field, counting the padded Revision: 6 * 8 = 0x30
    // or 6 * 4 = 0x18.
    put<u32>(size_field + r, li.options_size);
    if (wide) {
        // The padding after LoadOptionsSize is not part of the size.
        put<u32>(r + 0x34, 0xDEADBEEF);
        put<u64>(r + 0x38, li.options);
        put<u64>(r + 0x40, c.image_base);
        put<u64>(r + 0x48, c.image_size);
        put<u32>(r + 0x50, 1); // EfiLoaderCode
        put<u32>(r + 0x54, 2); // EfiLoaderData
    } else {
        put<u32>(r + 0x1C, u32(li.options));
        put<u32>(r + 0x20, u32(c.image_base));
        // ImageBase ends at 0x24, but the 64-bit ImageSize is aligned to 8 and so starts at 0x28.
        // The gap keeps the zeros from the memset.
        put<u64>(r + 0x28, c.image_size);
        put<u32>(r + 0x30, 1);
        put<u32>(r + 0x34, 2);
    }
    fw.install_protocol(li.handle, LOADED_IMAGE_PROTOCOL, r);
    return li;
}

std::vector<u8> utf16_bytes(const std::u16string& text, bool terminate)
{
    std::vector<u16> units(text.begin(), text.end());
    if (terminate)
        units.push_back(0);
    return utf16_bytes(units);
}

std::vector<u8> utf16_bytes(const std::vector<u16>& units)
{
    std::vector<u8> out;
    for (u16 u : units)
        append_le(out, u);
    return out;
}

std::vector<u8> device_path_node(u8 type, u8 subtype, const std::vector<u8>& body)
{
    std::vector<u8> node = {type, subtype};
    // The length counts the four header bytes: a body of 6 bytes gives 10, stored as 0A 00. The
    // field has 16 bits, so a body may hold at most 65531 bytes.
    append_le(node, u16(4 + body.size()));
    append(node, body);
    return node;
}

std::vector<u8> device_path_end() { return {0x7F, 0xFF, 0x04, 0x00}; }

std::vector<u8> file_path_node(const std::u16string& path) { return device_path_node(4, 4, utf16_bytes(path, true)); }

std::vector<u8> load_option_record(u32 attributes, const std::u16string& description,
                                   const std::vector<u8>& device_paths, const std::vector<u8>& optional_data,
                                   std::optional<u16> list_length)
{
    std::vector<u8> r;
    append_le(r, attributes);
    // The override changes this field alone; the device paths are still appended whole. The
    // description starts at offset 6, so with the text "A" and its terminator the list starts at
    // offset 10.
    append_le(r, list_length ? *list_length : u16(device_paths.size()));
    append(r, utf16_bytes(description, true));
    append(r, device_paths);
    append(r, optional_data);
    return r;
}

} // namespace sim::uefi
