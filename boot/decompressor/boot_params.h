// The boot parameter page: the 4096-byte record that every road into the
// kernel carries, and the boot-data records chained from it.
#pragma once

#include "arch/x86/types.h"
#include "setup/setup_header.h"

namespace boot {

struct [[gnu::packed]] display_info {
    u8 cursor_column;         // 0x00
    u8 cursor_row;            // 0x01
    u16 extended_memory_kb;   // 0x02
    u16 display_page;         // 0x04
    u8 video_mode;            // 0x06
    u8 text_columns;          // 0x07
    u8 display_flags;         // 0x08
    u8 unused_09;             // 0x09
    u16 ega_info;             // 0x0A
    u8 unused_0c[2];          // 0x0C
    u8 text_rows;             // 0x0E
    u8 display_kind;          // 0x0F
    u16 char_height;          // 0x10
    u16 fb_width;             // 0x12
    u16 fb_height;            // 0x14
    u16 fb_depth;             // 0x16
    u32 fb_base_low;          // 0x18
    u32 fb_size;              // 0x1C
    u8 unused_20[4];          // 0x20
    u16 fb_line_length;       // 0x24
    u8 red_width, red_shift;  // 0x26
    u8 green_width, green_shift;
    u8 blue_width, blue_shift;
    u8 reserved_width, reserved_shift;
    u16 pm_interface_segment; // 0x2E
    u16 pm_interface_offset;  // 0x30
    u16 fb_page_count;        // 0x32
    u16 mode_attributes;      // 0x34
    u32 fb_capability_bits;   // 0x36
    u32 fb_base_high;         // 0x3A
    u8 unused_3e[2];          // 0x3E
};
static_assert(sizeof(display_info) == 0x40);
static_assert(offsetof(display_info, text_rows) == 0x0E);
static_assert(offsetof(display_info, fb_line_length) == 0x24);
static_assert(offsetof(display_info, fb_base_high) == 0x3A);

struct [[gnu::packed]] firmware_info {
    u8 loader_signature[4]; // "EL64" or "EL32"
    u32 system_table_low;
    u32 firmware_map_descriptor_size;
    u32 firmware_map_descriptor_version;
    u32 firmware_map_address_low;
    u32 firmware_map_size;
    u32 system_table_high;
    u32 firmware_map_address_high;
};
static_assert(sizeof(firmware_info) == 0x20);

struct [[gnu::packed]] memory_range_entry {
    u64 address;
    u64 length;
    u32 type;
};
static_assert(sizeof(memory_range_entry) == 20);

enum memory_type : u32 {
    MEMORY_USABLE = 1,
    MEMORY_RESERVED = 2,
    MEMORY_ACPI_RECLAIMABLE = 3,
    MEMORY_ACPI_NVS = 4,
    MEMORY_UNUSABLE = 5,
    MEMORY_PERSISTENT = 7,
    MEMORY_SOFT_RESERVED = 0xEFFFFFFF,
};

inline constexpr usize BOOT_MEMORY_MAP_ENTRIES = 128;
inline constexpr usize DISK_INFO_RECORDS = 6;
inline constexpr usize DISK_INFO_RECORD_SIZE = 82;
inline constexpr usize DISK_SIGNATURES = 16;

struct [[gnu::packed]] boot_parameter_page {
    display_info display;                  // 0x000
    u8 passthrough_block_040[20];          // 0x040
    u8 unused_054[4];                      // 0x054
    u8 passthrough_block_058[8];           // 0x058
    u32 speedstep_info[4];                 // 0x060
    u64 acpi_root_address;                 // 0x070
    u8 unused_078[8];                      // 0x078
    u8 passthrough_block_080[16];          // 0x080
    u8 passthrough_block_090[16];          // 0x090
    u8 passthrough_block_0A0[16];          // 0x0A0
    u8 passthrough_block_0B0[16];          // 0x0B0
    u32 ramdisk_address_high;              // 0x0C0
    u32 ramdisk_length_high;               // 0x0C4
    u32 cmdline_address_high;              // 0x0C8
    u8 unused_0cc[112];                    // 0x0CC
    u32 cc_blob_location;                  // 0x13C
    u8 display_edid[128];                  // 0x140
    firmware_info firmware;                // 0x1C0
    u32 extended_memory_kb_alt;            // 0x1E0
    u32 scratch_word;                      // 0x1E4
    u8 boot_memory_map_count;              // 0x1E8
    u8 disk_info_count;                    // 0x1E9
    u8 disk_signature_count;               // 0x1EA
    u8 keyboard_flags;                     // 0x1EB
    u8 secure_boot_state;                  // 0x1EC
    u8 unused_1ed[2];                      // 0x1ED
    u8 clear_sentinel;                     // 0x1EF
    u8 unused_1f0;                         // 0x1F0
    setup_header header;                   // 0x1F1
    u8 unused_26c[36];                     // 0x26C
    u32 disk_signatures[DISK_SIGNATURES];  // 0x290
    memory_range_entry boot_memory_map[BOOT_MEMORY_MAP_ENTRIES]; // 0x2D0
    u8 unused_cd0[48];                     // 0xCD0
    u8 disk_info[DISK_INFO_RECORDS * DISK_INFO_RECORD_SIZE];     // 0xD00
    u8 unused_eec[276];                    // 0xEEC
};

#define PAGE_FIELD_AT(field, offset) static_assert(offsetof(boot_parameter_page, field) == (offset))
PAGE_FIELD_AT(display, 0x000);
PAGE_FIELD_AT(passthrough_block_040, 0x040);
PAGE_FIELD_AT(passthrough_block_058, 0x058);
PAGE_FIELD_AT(speedstep_info, 0x060);
PAGE_FIELD_AT(acpi_root_address, 0x070);
PAGE_FIELD_AT(passthrough_block_080, 0x080);
PAGE_FIELD_AT(passthrough_block_0B0, 0x0B0);
PAGE_FIELD_AT(ramdisk_address_high, 0x0C0);
PAGE_FIELD_AT(ramdisk_length_high, 0x0C4);
PAGE_FIELD_AT(cmdline_address_high, 0x0C8);
PAGE_FIELD_AT(cc_blob_location, 0x13C);
PAGE_FIELD_AT(display_edid, 0x140);
PAGE_FIELD_AT(firmware, 0x1C0);
PAGE_FIELD_AT(extended_memory_kb_alt, 0x1E0);
PAGE_FIELD_AT(scratch_word, 0x1E4);
PAGE_FIELD_AT(boot_memory_map_count, 0x1E8);
PAGE_FIELD_AT(disk_info_count, 0x1E9);
PAGE_FIELD_AT(disk_signature_count, 0x1EA);
PAGE_FIELD_AT(keyboard_flags, 0x1EB);
PAGE_FIELD_AT(secure_boot_state, 0x1EC);
PAGE_FIELD_AT(clear_sentinel, 0x1EF);
PAGE_FIELD_AT(header, SETUP_HEADER_OFFSET);
PAGE_FIELD_AT(disk_signatures, 0x290);
PAGE_FIELD_AT(boot_memory_map, 0x2D0);
PAGE_FIELD_AT(disk_info, 0xD00);
#undef PAGE_FIELD_AT
static_assert(sizeof(boot_parameter_page) == 4096);

// Composite addresses (high half × 2^32 + low half; 0 means none).
inline u64 cmdline_address(const boot_parameter_page& p)
{
    return (u64(p.cmdline_address_high) << 32) | p.header.cmdline_address_low;
}
inline u64 ramdisk_address(const boot_parameter_page& p)
{
    return (u64(p.ramdisk_address_high) << 32) | p.header.ramdisk_address_low;
}
inline u64 ramdisk_length(const boot_parameter_page& p)
{
    return (u64(p.ramdisk_length_high) << 32) | p.header.ramdisk_length_low;
}
inline u64 system_table_address(const boot_parameter_page& p)
{
    return (u64(p.firmware.system_table_high) << 32) | p.firmware.system_table_low;
}

// The page ranges that sanitising keeps; everything else is cleared.
struct page_range {
    u32 offset;
    u32 length;
};
inline constexpr usize PRESERVED_RANGE_COUNT = 20;
extern const page_range preserved_ranges[PRESERVED_RANGE_COUNT];

// Clears every byte outside preserved_ranges when clear_sentinel says the
// loader did not clear the page; a page with clear_sentinel 0 is untouched.
void sanitise_boot_page(boot_parameter_page& page);

// The decompressor's active page (set by decompressor main and by the other
// roads' entry code).
extern boot_parameter_page* boot_page;

// ---- boot-data records ------------------------------------------------------

struct [[gnu::packed]] boot_data_header {
    u64 next;
    u32 type;
    u32 length;
};
static_assert(sizeof(boot_data_header) == 16);

enum boot_data_type : u32 {
    BOOT_DATA_MEMORY_MAP_EXT = 1,
    BOOT_DATA_PCI_ROM = 3,
    BOOT_DATA_FIRMWARE_HANDOVER = 4,
    BOOT_DATA_DEVICE_PROPERTIES = 5,
    BOOT_DATA_CC_BLOB = 7,
    BOOT_DATA_INDIRECT = 0x80000000,
};
inline constexpr u32 MAX_BOOT_DATA_TYPE = 0x80000009;

// Most records a chain may hold; no loader builds a longer one, so a
// longer chain is a cycle.
inline constexpr u32 BOOT_DATA_CHAIN_LIMIT = 4096;

// A record as a walker sees it.
struct boot_data_view {
    u64 address; // of the header
    u32 type;
    u32 length;
    u64 data() const { return address + sizeof(boot_data_header); }
};

// The one walker of the chain: calls visit(record) for each record from
// boot_data_head until next is 0 or visit returns false. Ends in boot_fatal
// when a record beyond the first BOOT_DATA_CHAIN_LIMIT would follow.
template <class Visit> void for_each_boot_data(const boot_parameter_page& page, Visit visit);

// Where a record would be linked: the chain's last record (0 when it is
// empty) and how many records it holds.
struct boot_data_tail {
    u64 last;
    u32 count;
};
boot_data_tail find_boot_data_tail(const boot_parameter_page& page);

// Links the record at address (its header already filled, next ignored)
// behind tail, or makes it the head of an empty chain, and makes it the
// tail. Refuses, linking nothing, when the chain already holds
// BOOT_DATA_CHAIN_LIMIT records: the walkers would halt on one more.
bool link_boot_data(boot_parameter_page& page, boot_data_tail& tail, u64 address);

// link_boot_data at the end of the chain as it stands.
bool append_boot_data(boot_parameter_page& page, u64 address);

// Implementation detail of for_each_boot_data.
u64 boot_data_step(u64 address, u32& steps);
boot_data_view boot_data_at(u64 address);

template <class Visit> void for_each_boot_data(const boot_parameter_page& page, Visit visit)
{
    u32 steps = 0;
    for (u64 a = page.header.boot_data_head; a != 0; a = boot_data_step(a, steps))
        if (!visit(boot_data_at(a)))
            return;
}

} // namespace boot
