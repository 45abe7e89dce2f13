// CPUID for an encrypted guest. Under SEV-ES and SEV-SNP every CPUID raises
// #VC and a handler must supply the answer: from the SEV-SNP CPUID table
// that the firmware or loader hands over through the confidential-computing
// blob (corrected for what only the running system knows), or from the
// hypervisor through the MSR protocol or a full GHCB exit.
#pragma once

#include "arch/x86/types.h"
#include "decompressor/boot_params.h"
#include "decompressor/firmware_tables.h"

namespace boot {

struct ghcb_page;
struct vc_context;

// One request (leaf, sub-leaf) and its answer.
struct cpuid_record {
    u32 leaf;
    u32 subleaf;
    u32 eax, ebx, ecx, edx;
};

// ---- the SEV-SNP CPUID table (the platform's format) -------------------------

struct snp_cpuid_entry {
    u32 leaf;    // EAX input
    u32 subleaf; // ECX input
    u64 xcr0_in;
    u64 xss_in;
    u32 eax, ebx, ecx, edx;
    u64 reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);
static_assert(offsetof(snp_cpuid_entry, xcr0_in) == 0x08);
static_assert(offsetof(snp_cpuid_entry, xss_in) == 0x10);
static_assert(offsetof(snp_cpuid_entry, eax) == 0x18);
static_assert(offsetof(snp_cpuid_entry, edx) == 0x24);

inline constexpr u32 SNP_CPUID_ENTRIES = 64;

struct snp_cpuid_table {
    u32 count;
    u32 reserved[3];
    snp_cpuid_entry entries[SNP_CPUID_ENTRIES];
};
static_assert(sizeof(snp_cpuid_table) == 0xC10);
static_assert(offsetof(snp_cpuid_table, entries) == 0x10);

// The image's copy; count 0 (no table) until cc_blob_install copies one.
// Early data: the copy is made before the image moves.
extern snp_cpuid_table cpuid_table_image;
// EAX of the table's entries for leaves 0, 0x40000000 and 0x80000000.
extern u32 cpuid_max_standard;
extern u32 cpuid_max_hypervisor;
extern u32 cpuid_max_extended;

// ---- the confidential-computing blob -------------------------------------------

struct cc_blob_record {
    u32 magic;               // "AMDE"
    u8 unread_04[0x14];
    u64 cpuid_table_address; // physical
    u32 cpuid_table_length;  // bytes
    u32 unread_24;
};
static_assert(sizeof(cc_blob_record) == 40);
static_assert(offsetof(cc_blob_record, cpuid_table_address) == 0x18);
static_assert(offsetof(cc_blob_record, cpuid_table_length) == 0x20);

inline constexpr u32 CC_BLOB_MAGIC = 0x45444D41; // "AMDE" as a little-endian u32
// 067b1f5f-cf26-44c5-8554-93d777912d42
inline constexpr efi_guid_value CC_BLOB_TABLE_GUID = {0x44C5CF26067B1F5F, 0x422D9177D7935485};

// ---- results -------------------------------------------------------------------

inline constexpr s32 CPUID_ANSWERED = 0;
inline constexpr s32 CPUID_MALFORMED_ANSWER = -5;
inline constexpr s32 CPUID_INVALID = -22;
inline constexpr s32 CPUID_NO_TABLE = -95;

// The XSAVE features in force as CPUID answers depend on them: XCR0 when
// CR4.OSXSAVE is set, else 1 (x87 only).
u64 guest_xcr0();

// Leaves whose answer depends on the sub-leaf (ECX); for every other leaf
// the sub-leaf is ignored.
bool cpuid_leaf_has_subleaves(u32 leaf);

// The four registers through the MSR protocol: 0, CPUID_INVALID (a nonzero
// sub-leaf of a leaf with sub-leaves: the protocol cannot carry it) or
// CPUID_MALFORMED_ANSWER (a response with the wrong code).
s32 msr_protocol_cpuid(cpuid_record* record);

// The hypervisor's answer: through the MSR protocol without a GHCB page,
// else through a full exit (the caller cleared the valid bitmap when its
// #VC began). Returns only with all four registers answered; any failure
// ends the guest.
void hypervisor_cpuid_query(ghcb_page* ghcb, vc_context* context, cpuid_record* record);

// The answer from the installed table, with the fix-ups of the leaves that
// only the running system or the hypervisor knows: 0, CPUID_INVALID (the
// XSAVE size cannot be computed) or CPUID_NO_TABLE.
s32 cpuid_table_resolve(ghcb_page* ghcb, vc_context* context, cpuid_record* record);

// Finds the blob (EFI configuration table, else the first boot-data record
// of type 7), checks it and copies its CPUID table into the image; records
// the blob in the page's cc_blob_location. False when there is none (or no
// page); a bad blob ends the guest.
bool cc_blob_install(boot_parameter_page* page);

} // namespace boot
