/*
 * Finds firmware tables in physical memory, reading them through phys::map and phys::read. The
 * RSDP search goes from the page's own address to the EFI configuration table and then to the BIOS
 * areas, and takes the first hit. The SRAT search starts from an RSDP, follows the XSDT or RSDT to
 * the table and copies its fixed ranges into fixed_memory_ranges. boot_page must be set before
 * either search, and the SRAT one relies on acpi_root_address being filled in unless the command
 * line names an RSDP.
 */
#include "decompressor/firmware_tables.h"

#include "arch/x86/physmem.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/string.h"

namespace boot {

memory_range fixed_memory_ranges[FIXED_MEMORY_RANGE_CAPACITY];

namespace {

// ---- RSDP ------------------------------------------------------------------

enum rsdp_field : u64 {
    RSDP_REVISION = 15,
    RSDP_RSDT_ADDRESS = 16,
    RSDP_XSDT_ADDRESS = 24,
};
constexpr u64 RSDP_V1_LENGTH = 20;
constexpr u64 RSDP_V2_LENGTH = 36;

constexpr u64 BDA_EBDA_SEGMENT = 0x40E;
constexpr u64 EBDA_SEARCH_BYTES = 0x400;
constexpr u64 BIOS_AREA_START = 0xE0000;
constexpr u64 BIOS_AREA_END = 0x100000;
constexpr u64 RSDP_ALIGNMENT = 16;

// The sum wraps at 256; an ACPI checksum holds when the covered bytes, the checksum byte included,
// add up to 0.
u8 byte_sum(u64 address, u64 length)
{
    const u8* p = static_cast<const u8*>(phys::map(address, length));
    u8 sum = 0;
    for (u64 i = 0; i < length; ++i)
        sum = u8(sum + p[i]);
    return sum;
}

bool is_rsdp(u64 address)
{
    if (bytes_differ(phys::map(address, 8), "RSD PTR ", 8) || byte_sum(address, RSDP_V1_LENGTH) != 0)
        return false;
    // Revisions 0 and 1 end after 20 bytes. Later ones must also sum to 0 over all 36, which
    // covers the XSDT address.
    return phys::read<u8>(address + RSDP_REVISION) <= 1 || byte_sum(address, RSDP_V2_LENGTH) == 0;
}

u64 scan_for_rsdp(u64 start, u64 end)
{
    for (u64 a = start; a < end; a += RSDP_ALIGNMENT)
        if (is_rsdp(a))
            return a;
    return 0;
}

u64 bios_rsdp()
{
    u64 segment = phys::read<u16>(BDA_EBDA_SEGMENT);
    // The word holds a real-mode segment: 0x9FC0 means address 0x9FC00. Values up to 0x40 would
    // point into the interrupt vectors or the start of the BIOS data, so the EBDA scan is skipped
    // for them.
    if (segment > 0x40) {
        u64 ebda = segment * 16;
        if (u64 found = scan_for_rsdp(ebda, ebda + EBDA_SEARCH_BYTES))
            return found;
    }
    return scan_for_rsdp(BIOS_AREA_START, BIOS_AREA_END);
}

u64 efi_rsdp(const boot_parameter_page* page)
{
    if (efi_system_table_address(page) == 0)
        boot_fatal("EFI support advertised, but unable to locate system table.");
    u64 table;
    u32 count;
    if (efi_config_table_span(page, &table, &count) != 0 || table == 0)
        boot_fatal("EFI config table not found.");
    // The 2.0 entry goes first because its RSDP can carry an XSDT address. With neither entry the
    // result is 0 and acpi_rsdp_locate goes on to the BIOS scan.
    u64 found = efi_vendor_table_by_guid(page, table, count, ACPI_20_TABLE_GUID.low, ACPI_20_TABLE_GUID.high);
    if (!found)
        found = efi_vendor_table_by_guid(page, table, count, ACPI_10_TABLE_GUID.low, ACPI_10_TABLE_GUID.high);
    return found;
}

// ---- SRAT ------------------------------------------------------------------

constexpr u64 ACPI_HEADER_LENGTH = 36;
constexpr u64 ACPI_TABLE_LENGTH = 4;
constexpr u64 SRAT_STRUCTURES = 48;

// Memory-affinity structure (SRAT type 1); 40 bytes of fixed fields.
constexpr u8 SRAT_MEMORY_AFFINITY = 1;
constexpr u64 MEMORY_AFFINITY_LENGTH = 40;
constexpr u64 MEMORY_AFFINITY_BASE = 8;
constexpr u64 MEMORY_AFFINITY_SIZE = 16;
constexpr u64 MEMORY_AFFINITY_FLAGS = 28;
constexpr u32 MEMORY_AFFINITY_HOT_PLUGGABLE = 1u << 1;

u64 srat_rsdp()
{
    // Room for 0x, sixteen hex digits and the terminator.
    char text[19]; // at most 18 characters
    // A longer value would be cut to a different number: it names nothing.
    s32 length = boot_cmdline_read_value("acpi_rsdp", text);
    if (length >= 0 && length < s32(sizeof text)) {
        u64 address;
        if (parse_ulong_strict(text, 16, &address) == 0 && address != 0)
            return address;
    }
    // decompressor_main stores the result of acpi_rsdp_locate here before it starts the placement.
    return boot_page->acpi_root_address;
}

u64 find_srat(u64 rsdp, bool force_rsdt)
{
    u8 revision = phys::read<u8>(rsdp + RSDP_REVISION);
    // The XSDT field lies beyond the 20 bytes of a revision 0 or 1 RSDP, so it is read only from
    // revision 2 on.
    u64 xsdt = revision > 1 ? phys::read<u64>(rsdp + RSDP_XSDT_ADDRESS) : 0;
    u64 root;
    u32 entry_size, shortest;
    if (!force_rsdt && xsdt != 0) {
        root = xsdt, entry_size = 8, shortest = 0x2C;
    } else {
        root = phys::read<u32>(rsdp + RSDP_RSDT_ADDRESS);
        if (root == 0)
            return 0;
        entry_size = 4, shortest = 0x28;
    }
    u32 length = phys::read<u32>(root + ACPI_TABLE_LENGTH);
    // The smallest accepted length is the header plus one entry, 36 + 8 or 36 + 4, which also
    // keeps the subtraction below from wrapping. An XSDT of 76 bytes has (76 - 36) / 8 = 5
    // entries.
    if (length < shortest)
        return 0;
    for (u64 i = 0; i < (length - ACPI_HEADER_LENGTH) / entry_size; ++i) {
        u64 at = root + ACPI_HEADER_LENGTH + i * entry_size;
        u64 table = entry_size == 8 ? phys::read<u64>(at) : phys::read<u32>(at);
        if (table != 0 && !bytes_differ(phys::map(table, 4), "SRAT", 4))
            return table;
    }
    return 0;
}

s32 collect_ranges(u64 srat)
{
    u64 end = srat + phys::read<u32>(srat + ACPI_TABLE_LENGTH);
    s32 count = 0;
    for (u64 s = srat + SRAT_STRUCTURES; s + 2 < end;) {
        u8 type = phys::read<u8>(s), length = phys::read<u8>(s + 1);
        if (length == 0)
            return 0; // a table that would loop for ever is not trusted
        // A memory-affinity structure whose fixed fields do not fit (in its
        // own length and in the table) counts as absent.
        if (type == SRAT_MEMORY_AFFINITY && length >= MEMORY_AFFINITY_LENGTH && end - s >= MEMORY_AFFINITY_LENGTH) {
            u32 flags = phys::read<u32>(s + MEMORY_AFFINITY_FLAGS);
            u64 size = phys::read<u64>(s + MEMORY_AFFINITY_SIZE);
            if (!(flags & MEMORY_AFFINITY_HOT_PLUGGABLE) && size != 0) {
                fixed_memory_ranges[count] = {phys::read<u64>(s + MEMORY_AFFINITY_BASE), size};
                // Filling the last slot already gives up, so a successful count is at most 2047.
                if (++count > s32(FIXED_MEMORY_RANGE_CAPACITY) - 1)
                    return 0;
            }
        }
        // Structures differ in size, so the length byte leads to the next one; types of no
        // interest are stepped over the same way.
        s += length;
    }
    return count;
}

// ---- UEFI ------------------------------------------------------------------

enum system_table_field : u64 {
    ST64_ENTRY_COUNT = 0x68,
    ST64_TABLE = 0x70,
    ST32_ENTRY_COUNT = 0x40,
    ST32_TABLE = 0x44,
};
constexpr u64 CONFIG_ENTRY_64 = 24, CONFIG_ENTRY_32 = 20;
constexpr u64 CONFIG_ENTRY_ADDRESS = 16; // behind the GUID
constexpr u64 HANDOVER_CONFIG_TABLE = 0x10; // in the data of boot-data type 4

// The configuration table an outside loader named in the first type-4
// record that is long enough to hold it; 0 when none.
u64 handover_config_table(const boot_parameter_page& page)
{
    u64 table = 0;
    for_each_boot_data(page, [&](const boot_data_view& r) {
        // Returning true moves on to the next record. The 8-byte address at offset 0x10 needs at
        // least 24 bytes of data.
        if (r.type != BOOT_DATA_FIRMWARE_HANDOVER || r.length < HANDOVER_CONFIG_TABLE + 8)
            return true;
        table = phys::read<u64>(r.data() + HANDOVER_CONFIG_TABLE);
        return false;
    });
    return table;
}

} // namespace

u64 acpi_rsdp_locate()
{
    const boot_parameter_page* page = boot_page;
    if (page->acpi_root_address)
        return page->acpi_root_address;
    if (efi_loader_kind(page) != EFI_LOADER_NONE)
        if (u64 found = efi_rsdp(page))
            return found;
    return bios_rsdp();
}

s32 srat_collect_fixed_ranges()
{
    char acpi[10];
    s32 acpi_length = boot_cmdline_read_value("acpi", acpi);
    if (acpi_length >= 0 && string_compare(acpi, "off") == 0)
        return 0;
    u64 rsdp = srat_rsdp();
    if (rsdp == 0)
        return 0;
    // The length test makes the prefix compare exact: "rsdtx" starts right but is 5 characters
    // long.
    bool force_rsdt = acpi_length == 4 && string_compare_n(acpi, "rsdt", 4) == 0;
    u64 srat = find_srat(rsdp, force_rsdt);
    return srat ? collect_ranges(srat) : 0;
}

u32 efi_loader_kind(const boot_parameter_page* page)
{
    const u8* signature = page->firmware.loader_signature;
    if (!bytes_differ(signature, "EL64", 4))
        return EFI_LOADER_64;
    if (!bytes_differ(signature, "EL32", 4))
        return EFI_LOADER_32;
    return EFI_LOADER_NONE;
}

u64 efi_system_table_address(const boot_parameter_page* page) { return system_table_address(*page); }

s32 efi_config_table_span(const boot_parameter_page* page, u64* table, u32* count)
{
    if (!table || !count)
        return FIRMWARE_TABLE_INVALID;
    u64 system_table = efi_system_table_address(page);
    if (system_table == 0)
        return FIRMWARE_TABLE_INVALID;
    switch (efi_loader_kind(page)) {
    case EFI_LOADER_64: {
        // A handover record replaces only the address; the entry count still comes from the system
        // table.
        u64 named = handover_config_table(*page);
        *table = named ? named : phys::read<u64>(system_table + ST64_TABLE);
        *count = phys::read<u32>(system_table + ST64_ENTRY_COUNT); // low half of the u64
        return 0;
    }
    case EFI_LOADER_32:
        *table = phys::read<u32>(system_table + ST32_TABLE);
        *count = phys::read<u32>(system_table + ST32_ENTRY_COUNT);
        return 0;
    default:
        return FIRMWARE_TABLE_INVALID;
    }
}

u64 efi_vendor_table_by_guid(const boot_parameter_page* page, u64 table, u32 count, u64 guid_low, u64 guid_high)
{
    u32 kind = efi_loader_kind(page);
    if (kind == EFI_LOADER_NONE || count == 0)
        return 0;
    // An entry is a 16-byte GUID and an address of 8 or 4 bytes. In a 64-bit table, entry 2 starts
    // at table + 48 and its address field at table + 64.
    u64 entry_size = kind == EFI_LOADER_64 ? CONFIG_ENTRY_64 : CONFIG_ENTRY_32;
    u8 guid[16];
    // The two little-endian halves laid end to end give the GUID's bytes as they stand in memory.
    store_le(guid, guid_low);
    store_le(guid + 8, guid_high);
    for (u64 i = 0; i < count; ++i) {
        u64 entry = table + i * entry_size;
        if (bytes_differ(phys::map(entry, 16), guid, 16))
            continue;
        u64 at = entry + CONFIG_ENTRY_ADDRESS;
        return kind == EFI_LOADER_64 ? phys::read<u64>(at) : phys::read<u32>(at);
    }
    return 0;
}

} // namespace boot
