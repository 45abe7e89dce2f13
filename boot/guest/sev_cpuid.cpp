// CPUID answers for an encrypted guest: the SEV-SNP CPUID table with its
// fix-ups, the hypervisor's answers, and the installation of the table
// from the confidential-computing blob.
#include "guest/sev_cpuid.h"

#include "arch/x86/cpu.h"
#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "guest/ghcb.h"

namespace boot {

BOOT_EARLY_DATA snp_cpuid_table cpuid_table_image = {};
BOOT_EARLY_DATA u32 cpuid_max_standard = 0;
BOOT_EARLY_DATA u32 cpuid_max_hypervisor = 0;
BOOT_EARLY_DATA u32 cpuid_max_extended = 0;

namespace {

// Leaves 4 to 31 with sub-leaves, one bit each: 4, 7, 0xB, 0xD, 0xF, 0x10,
// 0x12, 0x14, 0x17, 0x18, 0x1D, 0x1E, 0x1F.
constexpr u32 SUBLEAF_LEAVES_4_TO_31 = 0xE195A890;
constexpr u32 CACHE_TOPOLOGY_EXT_LEAF = 0x8000001D;

constexpr u32 LEAF_FEATURES = 0x1;
constexpr u32 LEAF_STRUCTURED_FEATURES = 0x7;
constexpr u32 LEAF_TOPOLOGY = 0xB;
constexpr u32 LEAF_XSAVE = 0xD;
constexpr u32 LEAF_EXT_TOPOLOGY = 0x8000001E;
constexpr u32 RANGE_HYPERVISOR = 0x40000000;
constexpr u32 RANGE_EXTENDED = 0x80000000;

constexpr u64 CR4_OSXSAVE = 1u << 18;
constexpr u64 CR4_PKE = 1u << 22;
constexpr u32 LEAF1_EBX_INITIAL_APIC_ID = 0xFF000000;
constexpr u32 LEAF1_EDX_ONCHIP_APIC = 1u << 9;
constexpr u32 LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr u32 LEAF7_ECX_OSPKE = 1u << 4;
constexpr u32 LOW_BYTE = 0xFF;

// XSAVE: sub-leaf 1 (compacted format) needs XSAVEC or XSAVES.
constexpr u32 XSAVE_SUBLEAF_STANDARD = 0;
constexpr u32 XSAVE_SUBLEAF_COMPACTED = 1;
constexpr u32 XSAVE_EAX_XSAVEC = 1u << 1;
constexpr u32 XSAVE_EAX_XSAVES = 1u << 3;
constexpr u32 XSS_MSR = 0xDA0;
constexpr u64 XSAVE_LEGACY_AND_HEADER = 0x240; // 512-byte legacy area, 64-byte header
constexpr u32 XSAVE_FIRST_COMPONENT = 2;       // x87 and SSE live in the legacy area
constexpr u32 XSAVE_LAST_COMPONENT = 63;
constexpr u64 XSAVE_LEGACY_FEATURES = 0x3;

constexpr u64 CPUID_EXIT = 0x72;

constexpr u32 TABLE_MINIMUM_LENGTH = 0x1000;

// Entries for leaf 0xD sub-leaves 0 and 1 describe one XCR0/XSS setting;
// only the legacy one (x87, or x87 with SSE, no supervisor state) is used.
bool entry_matches(const snp_cpuid_entry& e, u32 leaf, u32 subleaf)
{
    if (e.leaf != leaf)
        return false;
    if (!cpuid_leaf_has_subleaves(leaf))
        return true;
    if (e.subleaf != subleaf)
        return false;
    if (leaf == LEAF_XSAVE && subleaf <= XSAVE_SUBLEAF_COMPACTED)
        return (e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0;
    return true;
}

// The copy was checked when it was installed; the bound stays anyway.
u32 table_entry_count()
{
    const u32 n = cpuid_table_image.count;
    return n < SNP_CPUID_ENTRIES ? n : SNP_CPUID_ENTRIES;
}

bool within_table_ranges(u32 leaf)
{
    if (leaf <= cpuid_max_standard)
        return true;
    if (leaf >= RANGE_HYPERVISOR && leaf <= cpuid_max_hypervisor)
        return true;
    return leaf >= RANGE_EXTENDED && leaf <= cpuid_max_extended;
}

// Size of the XSAVE area for the features in force (leaf 0xD EBX). The sum
// is kept in 64 bits so that a table whose sizes add up past 4 GiB is
// refused instead of wrapping to a small size.
s32 xsave_area_size(u32 subleaf, u32 eax, u32* size)
{
    u64 features = guest_xcr0();
    const bool compacted = subleaf == XSAVE_SUBLEAF_COMPACTED;
    if (compacted) {
        if ((eax & (XSAVE_EAX_XSAVEC | XSAVE_EAX_XSAVES)) == 0)
            return CPUID_INVALID;
        if (eax & XSAVE_EAX_XSAVES)
            features |= x86::read_msr(XSS_MSR);
    }

    u64 total = XSAVE_LEGACY_AND_HEADER;
    u64 seen = 0;
    const u32 n = table_entry_count();
    for (u32 i = 0; i < n; ++i) {
        const snp_cpuid_entry& e = cpuid_table_image.entries[i];
        if (e.leaf != LEAF_XSAVE || e.subleaf < XSAVE_FIRST_COMPONENT || e.subleaf > XSAVE_LAST_COMPONENT)
            continue;
        const u64 bit = u64(1) << e.subleaf;
        if ((features & bit) == 0 || (seen & bit) != 0)
            continue;
        seen |= bit;
        if (compacted) {
            total += e.eax;
        } else {
            const u64 end = u64(e.ebx) + e.eax;
            total = end > total ? end : total;
        }
    }
    if ((features & ~XSAVE_LEGACY_FEATURES) != seen || total == 0 || total > 0xFFFFFFFFu)
        return CPUID_INVALID;
    *size = u32(total);
    return CPUID_ANSWERED;
}

cpuid_record hypervisor_answer(ghcb_page* ghcb, vc_context* context, u32 leaf, u32 subleaf)
{
    cpuid_record r{leaf, subleaf, 0, 0, 0, 0};
    hypervisor_cpuid_query(ghcb, context, &r);
    return r;
}

// Values that only the running system or the hypervisor knows.
s32 apply_fixup(ghcb_page* ghcb, vc_context* context, cpuid_record* r)
{
    switch (r->leaf) {
    case LEAF_FEATURES: {
        const cpuid_record hv = hypervisor_answer(ghcb, context, LEAF_FEATURES, r->subleaf);
        r->ebx = (r->ebx & ~LEAF1_EBX_INITIAL_APIC_ID) | (hv.ebx & LEAF1_EBX_INITIAL_APIC_ID);
        r->edx = (r->edx & ~LEAF1_EDX_ONCHIP_APIC) | (hv.edx & LEAF1_EDX_ONCHIP_APIC);
        if (x86::read_cr4() & CR4_OSXSAVE)
            r->ecx |= LEAF1_ECX_OSXSAVE;
        return CPUID_ANSWERED;
    }
    case LEAF_STRUCTURED_FEATURES:
        r->ecx &= ~LEAF7_ECX_OSPKE;
        if (x86::read_cr4() & CR4_PKE)
            r->ecx |= LEAF7_ECX_OSPKE;
        return CPUID_ANSWERED;
    case LEAF_TOPOLOGY:
        r->edx = hypervisor_answer(ghcb, context, LEAF_TOPOLOGY, 0).edx; // x2APIC ID
        return CPUID_ANSWERED;
    case LEAF_XSAVE:
        if (r->subleaf == XSAVE_SUBLEAF_STANDARD || r->subleaf == XSAVE_SUBLEAF_COMPACTED)
            return xsave_area_size(r->subleaf, r->eax, &r->ebx);
        return CPUID_ANSWERED;
    case LEAF_EXT_TOPOLOGY: {
        const cpuid_record hv = hypervisor_answer(ghcb, context, LEAF_EXT_TOPOLOGY, r->subleaf);
        r->eax = hv.eax;
        r->ebx = (r->ebx & ~LOW_BYTE) | (hv.ebx & LOW_BYTE);
        r->ecx = (r->ecx & ~LOW_BYTE) | (hv.ecx & LOW_BYTE);
        return CPUID_ANSWERED;
    }
    default:
        return CPUID_ANSWERED;
    }
}

[[noreturn]] void table_unusable() { ghcb_msr_request_termination(REASON_SET_BOOT, REASON_CPUID_TABLE); }

[[noreturn]] void cpuid_unanswered() { ghcb_msr_request_termination(REASON_SET_BOOT, REASON_CPUID_UNANSWERED); }

[[noreturn]] void blob_unusable() { ghcb_msr_request_termination(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED); }

// The blob's address: the EFI configuration table when the firmware's
// tables can be found and hold it, else the first boot-data record of
// type 7 (later ones are not looked at).
u64 find_cc_blob(const boot_parameter_page& page)
{
    u64 table = 0;
    u32 count = 0;
    if (efi_config_table_span(&page, &table, &count) == 0) {
        const u64 blob = efi_vendor_table_by_guid(&page, table, count, CC_BLOB_TABLE_GUID.low, CC_BLOB_TABLE_GUID.high);
        if (blob != 0)
            return blob;
    }
    u64 blob = 0;
    for_each_boot_data(page, [&](const boot_data_view& r) {
        if (r.type != BOOT_DATA_CC_BLOB)
            return true;
        // A record too short to hold the address holds none.
        if (r.length >= sizeof(u32))
            blob = phys::read<u32>(r.data());
        return false;
    });
    return blob;
}

} // namespace

u64 guest_xcr0()
{
    return (x86::read_cr4() & CR4_OSXSAVE) ? x86::read_xcr(0) : 1;
}

bool cpuid_leaf_has_subleaves(u32 leaf)
{
    if (leaf == CACHE_TOPOLOGY_EXT_LEAF)
        return true;
    return leaf >= 4 && leaf <= 31 && ((SUBLEAF_LEAVES_4_TO_31 >> leaf) & 1) != 0;
}

s32 msr_protocol_cpuid(cpuid_record* record)
{
    if (cpuid_leaf_has_subleaves(record->leaf) && record->subleaf != 0)
        return CPUID_INVALID;
    using namespace msr_protocol;
    u32* const registers[4] = {&record->eax, &record->ebx, &record->ecx, &record->edx};
    for (u32 index = CPUID_EAX; index <= CPUID_EDX; ++index) {
        const u64 response = ghcb_msr_exchange(cpuid_request(index, record->leaf));
        if (code_of(response) != CPUID_RESPONSE)
            return CPUID_MALFORMED_ANSWER;
        *registers[index] = cpuid_value(response);
    }
    return CPUID_ANSWERED;
}

void hypervisor_cpuid_query(ghcb_page* ghcb, vc_context* context, cpuid_record* record)
{
    if (ghcb == nullptr) {
        if (msr_protocol_cpuid(record) != CPUID_ANSWERED)
            cpuid_unanswered();
        return;
    }
    // Only the request's two inputs go out, zero-extended, and the XCR0
    // the answer depends on.
    ghcb_set(ghcb, ghcb_field::rax, record->leaf);
    ghcb_set(ghcb, ghcb_field::rcx, record->subleaf);
    ghcb_set(ghcb, ghcb_field::xcr0, guest_xcr0());
    if (ghcb_submit_exit(ghcb, context, CPUID_EXIT, 0, 0) != ghcb_call_result::success)
        cpuid_unanswered();
    constexpr ghcb_field answers[] = {ghcb_field::rax, ghcb_field::rbx, ghcb_field::rcx, ghcb_field::rdx};
    for (const ghcb_field f : answers)
        if (!ghcb_is_valid(ghcb, f))
            cpuid_unanswered();
    // Each register is a 32-bit value; whatever the hypervisor put above
    // is dropped.
    record->eax = u32(ghcb_get(ghcb, ghcb_field::rax));
    record->ebx = u32(ghcb_get(ghcb, ghcb_field::rbx));
    record->ecx = u32(ghcb_get(ghcb, ghcb_field::rcx));
    record->edx = u32(ghcb_get(ghcb, ghcb_field::rdx));
}

s32 cpuid_table_resolve(ghcb_page* ghcb, vc_context* context, cpuid_record* record)
{
    if (cpuid_table_image.count == 0)
        return CPUID_NO_TABLE;
    const u32 n = table_entry_count();
    const snp_cpuid_entry* found = nullptr;
    for (u32 i = 0; i < n && found == nullptr; ++i)
        if (entry_matches(cpuid_table_image.entries[i], record->leaf, record->subleaf))
            found = &cpuid_table_image.entries[i];

    if (found != nullptr) {
        record->eax = found->eax;
        record->ebx = found->ebx;
        record->ecx = found->ecx;
        record->edx = found->edx;
    } else {
        record->eax = record->ebx = record->ecx = record->edx = 0;
        // Beyond the table's ranges the leaf does not exist: no fix-up.
        if (!within_table_ranges(record->leaf))
            return CPUID_ANSWERED;
    }
    return apply_fixup(ghcb, context, record);
}

bool cc_blob_install(boot_parameter_page* page)
{
    if (page == nullptr)
        return false;
    const u64 blob = find_cc_blob(*page);
    if (blob == 0)
        return false;
    // cc_blob_location has 32 bits: a blob above them could only be
    // recorded truncated, pointing the kernel at the wrong memory.
    if (blob > 0xFFFFFFFFu)
        blob_unusable();
    if (phys::read<u32>(blob + offsetof(cc_blob_record, magic)) != CC_BLOB_MAGIC)
        blob_unusable();
    const u64 table = phys::read<u64>(blob + offsetof(cc_blob_record, cpuid_table_address));
    const u32 length = phys::read<u32>(blob + offsetof(cc_blob_record, cpuid_table_length));
    if (table == 0 || length < TABLE_MINIMUM_LENGTH)
        table_unusable();

    // The count is checked on the copy: the original may change under us.
    mem_move(&cpuid_table_image, phys::map(table, sizeof(snp_cpuid_table)), sizeof(snp_cpuid_table));
    const u32 count = cpuid_table_image.count;
    if (count == 0 || count > SNP_CPUID_ENTRIES) {
        cpuid_table_image.count = 0;
        table_unusable();
    }

    for (u32 i = 0; i < count; ++i) {
        const snp_cpuid_entry& e = cpuid_table_image.entries[i];
        if (e.leaf == 0)
            cpuid_max_standard = e.eax;
        else if (e.leaf == RANGE_HYPERVISOR)
            cpuid_max_hypervisor = e.eax;
        else if (e.leaf == RANGE_EXTENDED)
            cpuid_max_extended = e.eax;
    }
    page->cc_blob_location = u32(blob);
    return true;
}

} // namespace boot
