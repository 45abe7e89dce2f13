/*
 * Builds SNP CPUID tables and the records that lead to them in simulated memory. place_cc_blob
 * points at a CPUID table, and a boot parameter page reaches the blob either through
 * chain_cc_blob_record or through the system table of efi_cc_blob_table. Addresses are stored as
 * plain numbers, without a check that their targets exist.
 */
#include "snp_tables.h"

#include "machine.h"

#include <cstring>

namespace sim {
namespace {

// Callers name T explicitly because it sets how many bytes are written. Copying bytes avoids any
// alignment demand on address.
template <class T> void put(u64 address, T value) { std::memcpy(host(address, sizeof value), &value, sizeof value); }

// Leaves a range that is already mapped as it is, so several builders can add fields to one page.
void map_if_needed(u64 address, u64 length)
{
    if (!is_mapped(address, length))
        map_region(address, length);
}

// Boot parameter page fields (literal offsets).
constexpr u64 PAGE_LOADER_SIGNATURE = 0x1C0;
constexpr u64 PAGE_SYSTEM_TABLE_LOW = 0x1C4;
constexpr u64 PAGE_SYSTEM_TABLE_HIGH = 0x1D8;
constexpr u64 PAGE_BOOT_DATA_HEAD = 0x250;

// 067b1f5f-cf26-44c5-8554-93d777912d42 in the UEFI byte order.
constexpr unsigned char CC_BLOB_GUID_BYTES[16] = {0x5F, 0x1F, 0x7B, 0x06, 0x26, 0xCF, 0xC5, 0x44,
                                                  0x85, 0x54, 0x93, 0xD7, 0x77, 0x91, 0x2D, 0x42};

} // namespace

// count replaces only the stored number, not the entries written, which stop at 64. Seventy
// entries without a count store 70 and write 64. Entry 2 starts at address + 0x70.
void place_snp_cpuid_table(u64 address, const std::vector<snp_leaf>& entries, std::optional<u32> count, u64 region)
{
    map_if_needed(address, region);
    put<u32>(address, count.value_or(u32(entries.size())));
    for (size_t i = 0; i < entries.size() && i < 64; ++i) {
        const u64 e = address + 0x10 + 48 * i;
        const snp_leaf& l = entries[i];
        put<u32>(e + 0x00, l.leaf);
        put<u32>(e + 0x04, l.subleaf);
        put<u64>(e + 0x08, l.xcr0_in);
        put<u64>(e + 0x10, l.xss_in);
        put<u32>(e + 0x18, l.eax);
        put<u32>(e + 0x1C, l.ebx);
        put<u32>(e + 0x20, l.ecx);
        put<u32>(e + 0x24, l.edx);
    }
}

// Bytes between the fields keep their contents, which are zero in a freshly mapped region.
void place_cc_blob(u64 address, u64 table, u32 table_length, u32 magic)
{
    map_if_needed(address, 40);
    put<u32>(address + 0x00, magic);
    put<u64>(address + 0x18, table);
    put<u32>(address + 0x20, table_length);
}

void chain_cc_blob_record(u64 page_address, u64 record_address, u32 blob, u32 length)
{
    map_if_needed(page_address, 4096);
    map_if_needed(record_address, 16 + 4);
    // A zero link ends the list at this record. The page's head is overwritten below, so a record
    // chained earlier is no longer reachable from it.
    put<u64>(record_address + 0x00, 0);
    put<u32>(record_address + 0x08, 7);
    put<u32>(record_address + 0x0C, length);
    put<u32>(record_address + 0x10, blob);
    put<u64>(page_address + PAGE_BOOT_DATA_HEAD, record_address);
}

void efi_cc_blob_table(u64 page_address, u64 system_table, u64 table, u64 blob)
{
    map_if_needed(page_address, 4096);
    map_if_needed(system_table, 0x78);
    map_if_needed(table, 2 * 24);
    std::memcpy(host(page_address + PAGE_LOADER_SIGNATURE, 4), "EL64", 4);
    // The halves lie in separate fields: 0x123456000 is stored as 0x23456000 here and 1 in the
    // high field.
    put<u32>(page_address + PAGE_SYSTEM_TABLE_LOW, u32(system_table));
    put<u32>(page_address + PAGE_SYSTEM_TABLE_HIGH, u32(system_table >> 32));
    // Two entries of 24 bytes, each a 16-byte GUID and a pointer. The blob's pointer is at table +
    // 40, so a reader must step past the first entry to find it.
    put<u64>(system_table + 0x68, 2);
    put<u64>(system_table + 0x70, table);
    // An unrelated first entry, then the blob's.
    std::memset(host(table, 16), 0x11, 16);
    put<u64>(table + 16, 0x1234000);
    std::memcpy(host(table + 24, 16), CC_BLOB_GUID_BYTES, 16);
    put<u64>(table + 24 + 16, blob);
}

} // namespace sim
