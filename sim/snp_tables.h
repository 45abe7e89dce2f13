// What a firmware or loader hands an SEV-SNP guest, laid out in simulated
// physical memory at the platform's literal offsets: the SEV-SNP CPUID table
// and the confidential-computing blob that points to it, found through a
// boot-data record of type 7 or an EFI configuration table.
#pragma once

#include "arch/x86/types.h"

#include <optional>
#include <vector>

namespace sim {

using boot::u32;
using boot::u64;

struct snp_leaf {
    u32 leaf, subleaf;
    u32 eax, ebx, ecx, edx;
    u64 xcr0_in = 0, xss_in = 0;
};

inline constexpr u64 SNP_CPUID_TABLE_BYTES = 0xC10;
inline constexpr u32 CC_BLOB_MAGIC_AMDE = 0x45444D41;

// Maps [address, address + region) and writes the table: the count
// (default: the number of entries) at 0, the entries from 0x10, 48 bytes
// each.
void place_snp_cpuid_table(u64 address, const std::vector<snp_leaf>& entries, std::optional<u32> count = {},
                           u64 region = 0x1000);

// Maps the 40-byte blob at address: magic at 0, table address at 0x18,
// table length at 0x20.
void place_cc_blob(u64 address, u64 table, u32 table_length, u32 magic = CC_BLOB_MAGIC_AMDE);

// Maps a boot parameter page at page_address with a boot-data chain of one
// record of type 7 at record_address whose data is blob (u32), and returns
// the page. length is the record's length field.
void chain_cc_blob_record(u64 page_address, u64 record_address, u32 blob, u32 length = 4);

// Makes the page an "EL64" road whose configuration table (at table, with
// the system table at system_table) holds the blob under its GUID behind an
// unrelated entry.
void efi_cc_blob_table(u64 page_address, u64 system_table, u64 table, u64 blob);

} // namespace sim
