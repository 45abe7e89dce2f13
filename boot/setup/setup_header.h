// The boot-protocol header at file offset 0x1F1 of bootimage. The boot
// parameter page carries a copy of it at the same offsets, so the record is
// laid out from 0x1F1 and placed there by boot_parameter_page.
#pragma once

#include "arch/x86/types.h"
#include "setup/layout.h"

namespace boot {

struct [[gnu::packed]] setup_header {
    u8 setup_sector_count;      // 0x1F1
    u16 root_readonly;          // 0x1F2
    u32 protected_size_paras;   // 0x1F4
    u16 legacy_ramdisk_word;    // 0x1F8
    u16 requested_video_mode;   // 0x1FA
    u16 root_device_number;     // 0x1FC
    u16 boot_sector_magic;      // 0x1FE
    u8 setup_jump[2];           // 0x200
    u8 header_magic[4];         // 0x202 "HdrS"
    u16 protocol_version;       // 0x206
    u32 realmode_hook;          // 0x208
    u16 legacy_load_segment;    // 0x20C
    u16 version_string_offset;  // 0x20E
    u8 loader_id;               // 0x210
    u8 loader_flags;            // 0x211
    u16 legacy_move_size;       // 0x212
    u32 entry32_address;        // 0x214
    u32 ramdisk_address_low;    // 0x218
    u32 ramdisk_length_low;     // 0x21C
    u32 legacy_bootsect_hook;   // 0x220
    u16 setup_heap_end;         // 0x224
    u8 loader_version_ext;      // 0x226
    u8 loader_id_ext;           // 0x227
    u32 cmdline_address_low;    // 0x228
    u32 ramdisk_max_address;    // 0x22C
    u32 image_alignment;        // 0x230
    u8 is_relocatable;          // 0x234
    u8 alignment_floor_log2;    // 0x235
    u16 loader_flags_ext;       // 0x236
    u32 cmdline_max_length;     // 0x238
    u32 platform_kind;          // 0x23C
    u64 platform_kind_data;     // 0x240
    u32 payload_start_offset;   // 0x248
    u32 payload_byte_count;     // 0x24C
    u64 boot_data_head;         // 0x250
    u64 preferred_load_address; // 0x258
    u32 image_buffer_size;      // 0x260
    u32 handover_entry_offset;  // 0x264
    u32 info_record_offset;     // 0x268
};

inline constexpr usize SETUP_HEADER_OFFSET = 0x1F1;
inline constexpr usize SETUP_HEADER_SIZE = 0x7B;
static_assert(sizeof(setup_header) == SETUP_HEADER_SIZE);

// File offset of a setup header field (the image builder writes through it too).
#define SETUP_HEADER_FIELD_OFFSET(field) (::boot::SETUP_HEADER_OFFSET + offsetof(::boot::setup_header, field))

#define SETUP_FIELD_AT(field, offset) static_assert(SETUP_HEADER_FIELD_OFFSET(field) == (offset))
SETUP_FIELD_AT(setup_sector_count, 0x1F1);
SETUP_FIELD_AT(protected_size_paras, 0x1F4);
SETUP_FIELD_AT(boot_sector_magic, 0x1FE);
SETUP_FIELD_AT(header_magic, 0x202);
SETUP_FIELD_AT(version_string_offset, 0x20E);
// The entry code reads these two by number.
SETUP_FIELD_AT(loader_flags, RM_HEADER_LOADER_FLAGS);
SETUP_FIELD_AT(entry32_address, 0x214);
SETUP_FIELD_AT(setup_heap_end, RM_HEADER_SETUP_HEAP_END);
SETUP_FIELD_AT(cmdline_address_low, 0x228);
SETUP_FIELD_AT(image_alignment, 0x230);
SETUP_FIELD_AT(loader_flags_ext, 0x236);
SETUP_FIELD_AT(platform_kind_data, 0x240);
SETUP_FIELD_AT(payload_start_offset, 0x248);
SETUP_FIELD_AT(boot_data_head, 0x250);
SETUP_FIELD_AT(image_buffer_size, 0x260);
SETUP_FIELD_AT(info_record_offset, 0x268);
#undef SETUP_FIELD_AT

// loader_flags bits
inline constexpr u8 LOADER_FLAG_RANDOMIZED = 0x02;
inline constexpr u8 LOADER_FLAG_CAN_USE_HEAP = 0x80;

// The entry code tests this bit by number.
static_assert(RM_LOADER_FLAG_CAN_USE_HEAP == LOADER_FLAG_CAN_USE_HEAP);
static_assert(SETUP_HEADER_OFFSET + sizeof(setup_header) == RM_ENTRY_OFFSET, "the program starts behind the header");

// The info record that loaders find at info_record_offset.
struct info_record {
    u8 info_magic[4]; // "KyBa"
    u32 info_header_size;
    u32 info_total_size;
    u32 max_boot_data_type;
};
static_assert(sizeof(info_record) == 16);

} // namespace boot
