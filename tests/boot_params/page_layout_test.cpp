// The page record against the literal offsets of the boot protocol: each
// field is written through raw bytes at its offset and read through the
// record.
#include "decompressor/boot_params.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using boot::boot_parameter_page;

// One row of the layout table. The offset and width describe the raw bytes, and read fetches the
// same field through the typed record, so the two views can be compared.
struct field_case {
    const char* name;
    std::size_t offset;
    int width;
    std::uint64_t (*read)(const boot_parameter_page&);
};

// expr is written in terms of p, the lambda's parameter. The lambda captures nothing, which is
// what lets it convert to the plain function pointer in field_case.
#define FIELD(name, offset, width, expr)                                                           \
    field_case { name, offset, width, [](const boot_parameter_page& p) -> std::uint64_t { return expr; } }

// Where an array is listed by a first and a later element, the pair fixes the element size too.
// Signatures are 4 bytes: 0x290 + 15 * 4 = 0x2CC. Memory map entries are 20 bytes with no padding:
// entry 1 starts at 0x2D0 + 20 = 0x2E4, and the type of entry 127 is at 0x2D0 + 127 * 20 + 16 =
// 0xCCC.
const field_case fields[] = {
    FIELD("cursor_column", 0x000, 1, p.display.cursor_column),
    FIELD("cursor_row", 0x001, 1, p.display.cursor_row),
    FIELD("video_mode", 0x006, 1, p.display.video_mode),
    FIELD("text_columns", 0x007, 1, p.display.text_columns),
    FIELD("text_rows", 0x00E, 1, p.display.text_rows),
    FIELD("display_kind", 0x00F, 1, p.display.display_kind),
    FIELD("fb_base_low", 0x018, 4, p.display.fb_base_low),
    FIELD("fb_line_length", 0x024, 2, p.display.fb_line_length),
    FIELD("fb_capability_bits", 0x036, 4, p.display.fb_capability_bits),
    FIELD("fb_base_high", 0x03A, 4, p.display.fb_base_high),
    FIELD("speedstep_info[0]", 0x060, 4, p.speedstep_info[0]),
    FIELD("acpi_root_address", 0x070, 8, p.acpi_root_address),
    FIELD("ramdisk_address_high", 0x0C0, 4, p.ramdisk_address_high),
    FIELD("ramdisk_length_high", 0x0C4, 4, p.ramdisk_length_high),
    FIELD("cmdline_address_high", 0x0C8, 4, p.cmdline_address_high),
    FIELD("cc_blob_location", 0x13C, 4, p.cc_blob_location),
    FIELD("display_edid[0]", 0x140, 1, p.display_edid[0]),
    FIELD("system_table_low", 0x1C4, 4, p.firmware.system_table_low),
    FIELD("firmware_map_size", 0x1D4, 4, p.firmware.firmware_map_size),
    FIELD("system_table_high", 0x1D8, 4, p.firmware.system_table_high),
    FIELD("firmware_map_address_high", 0x1DC, 4, p.firmware.firmware_map_address_high),
    FIELD("extended_memory_kb_alt", 0x1E0, 4, p.extended_memory_kb_alt),
    FIELD("scratch_word", 0x1E4, 4, p.scratch_word),
    FIELD("boot_memory_map_count", 0x1E8, 1, p.boot_memory_map_count),
    FIELD("disk_info_count", 0x1E9, 1, p.disk_info_count),
    FIELD("disk_signature_count", 0x1EA, 1, p.disk_signature_count),
    FIELD("keyboard_flags", 0x1EB, 1, p.keyboard_flags),
    FIELD("secure_boot_state", 0x1EC, 1, p.secure_boot_state),
    FIELD("clear_sentinel", 0x1EF, 1, p.clear_sentinel),
    FIELD("root_readonly", 0x1F2, 2, p.header.root_readonly),
    FIELD("requested_video_mode", 0x1FA, 2, p.header.requested_video_mode),
    FIELD("realmode_hook", 0x208, 4, p.header.realmode_hook),
    FIELD("loader_id", 0x210, 1, p.header.loader_id),
    FIELD("loader_flags", 0x211, 1, p.header.loader_flags),
    FIELD("legacy_move_size", 0x212, 2, p.header.legacy_move_size),
    FIELD("entry32_address", 0x214, 4, p.header.entry32_address),
    FIELD("ramdisk_address_low", 0x218, 4, p.header.ramdisk_address_low),
    FIELD("ramdisk_length_low", 0x21C, 4, p.header.ramdisk_length_low),
    FIELD("setup_heap_end", 0x224, 2, p.header.setup_heap_end),
    FIELD("cmdline_address_low", 0x228, 4, p.header.cmdline_address_low),
    FIELD("ramdisk_max_address", 0x22C, 4, p.header.ramdisk_max_address),
    FIELD("image_alignment", 0x230, 4, p.header.image_alignment),
    FIELD("boot_data_head", 0x250, 8, p.header.boot_data_head),
    FIELD("image_buffer_size", 0x260, 4, p.header.image_buffer_size),
    FIELD("disk_signatures[0]", 0x290, 4, p.disk_signatures[0]),
    FIELD("disk_signatures[15]", 0x2CC, 4, p.disk_signatures[15]),
    FIELD("boot_memory_map[0].address", 0x2D0, 8, p.boot_memory_map[0].address),
    FIELD("boot_memory_map[0].length", 0x2D8, 8, p.boot_memory_map[0].length),
    FIELD("boot_memory_map[0].type", 0x2E0, 4, p.boot_memory_map[0].type),
    FIELD("boot_memory_map[1].address", 0x2E4, 8, p.boot_memory_map[1].address),
    FIELD("boot_memory_map[127].type", 0xCCC, 4, p.boot_memory_map[127].type),
    FIELD("disk_info[0]", 0xD00, 1, p.disk_info[0]),
    FIELD("disk_info[491]", 0xEEB, 1, p.disk_info[491]),
};

TEST(page_layout, every_field_at_its_literal_offset)
{
    for (auto& f : fields) {
        // A fresh zeroed page for each field, so the bytes of the field under test are the only
        // non-zero ones and a read from a wrong offset cannot pick up an earlier pattern.
        alignas(8) unsigned char raw[4096] = {};
        // All eight bytes differ and none is 0, so a field that sits even one byte off reads a
        // different value.
        std::uint64_t pattern = 0x8877665544332211ull;
        // Copies the first width bytes of the pattern. On a little-endian host these are its low
        // bytes, so a 2-byte field receives 0x11 0x22 and reads as 0x2211.
        std::memcpy(raw + f.offset, &pattern, f.width);
        boot_parameter_page page;
        // Copies the full 4096 bytes into the record, so the record must be at least that large;
        // memcpy also avoids reading the raw array through another type.
        std::memcpy(&page, raw, sizeof raw);
        // Keeps the low width bytes: width 4 gives the mask 0xFFFFFFFF and expects 0x44332211.
        // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
        std::uint64_t expected = f.width == 8 ? pattern : pattern & ((1ull << (8 * f.width)) - 1);
        EXPECT_EQ(f.read(page), expected) << f.name;
    }
}

TEST(page_layout, composite_addresses_join_high_and_low_halves)
{
    alignas(8) unsigned char raw[4096] = {};
    // Writes by literal offset instead of by member name, so a misplaced member cannot cancel
    // itself out on both sides of the comparison.
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(raw + at, &v, 4); };
    // The low half has its top bit set. If it were sign-extended before being joined, the upper
    // half would come out as all ones instead of 1.
    put32(0x228, 0x89ABCDEF);
    put32(0x0C8, 0x01);
    // The halves of each pair differ and the high halves are 1, 2, 4 and 6, so a swapped half or
    // one taken from another field changes the result. Here 0x2 << 32 | 0x1000 gives 0x200001000.
    put32(0x218, 0x1000);
    put32(0x0C0, 0x2);
    put32(0x21C, 0x300);
    put32(0x0C4, 0x4);
    put32(0x1C4, 0x5000);
    put32(0x1D8, 0x6);
    boot_parameter_page page;
    std::memcpy(&page, raw, sizeof raw);
    EXPECT_EQ(boot::cmdline_address(page), 0x189ABCDEFull);
    EXPECT_EQ(boot::ramdisk_address(page), 0x200001000ull);
    EXPECT_EQ(boot::ramdisk_length(page), 0x400000300ull);
    EXPECT_EQ(boot::system_table_address(page), 0x600005000ull);
}

} // namespace
