// Guest start-up in C++: the status query, the refusal mask, the start-up
// sequence and the mapping of the SEV-SNP tables. The encryption-bit probe
// and the checks are assembly (encryption_bit.S).
#include "guest/sev_startup.h"

#include "arch/x86/cpu.h"
#include "arch/x86/physmem.h"
#include "arch/x86/sev_ops.h"
#include "decompressor/console.h"
#include "decompressor/sev_state.h"
#include "guest/ghcb.h"
#include "guest/sev_abi.h"
#include "guest/sev_cpuid.h"
#include "placement/identity_map.h"

namespace boot {
namespace {

constexpr u32 SEV_SUPPORTED = 1u << CPUID_SEV_SUPPORTED_BIT;

// GHCB protocol levels the image speaks.
constexpr u16 PROTOCOL_LEVEL_HIGHEST = 2;
constexpr u16 PROTOCOL_LEVEL_SNP = 2;

// RMPADJUST for VMPL 1 with no permissions: only a guest running at VMPL 0
// may do it.
constexpr u64 RMP_VMPL1_NO_PERMISSIONS = 1;

// The memory-encryption leaf when CPUID reports SEV, else null.
bool cpuid_reports_sev(x86::cpuid_regs* leaf)
{
    if (x86::cpuid(CPUID_EXTENDED_MAX_LEAF).eax < CPUID_MEMORY_ENCRYPTION_LEAF)
        return false;
    *leaf = x86::cpuid(CPUID_MEMORY_ENCRYPTION_LEAF);
    return (leaf->eax & SEV_SUPPORTED) != 0;
}

void negotiate_ghcb_protocol()
{
    using namespace msr_protocol;
    const u64 info = ghcb_msr_exchange(sev_info_request());
    const u16 highest = highest_version(info);
    if (code_of(info) != SEV_INFO_RESPONSE || highest == 0 || lowest_version(info) > PROTOCOL_LEVEL_HIGHEST)
        ghcb_msr_request_termination(REASON_SET_GENERAL, REASON_PROTOCOL_VERSION);
    ghcb_protocol_level = u16(highest < PROTOCOL_LEVEL_HIGHEST ? highest : PROTOCOL_LEVEL_HIGHEST);
}

void check_snp_prerequisites()
{
    using namespace msr_protocol;
    if (ghcb_protocol_level < PROTOCOL_LEVEL_SNP)
        ghcb_msr_request_termination(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
    const u64 features = ghcb_msr_exchange(features_request());
    if (code_of(features) != FEATURES_RESPONSE || (feature_bitmap(features) & FEATURE_SNP) == 0)
        ghcb_msr_request_termination(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
    if (x86::rmpadjust(phys::address_of(&ghcb_storage_page), x86::RMP_PAGE_4K, RMP_VMPL1_NO_PERMISSIONS) != 0)
        ghcb_msr_request_termination(REASON_SET_BOOT, REASON_RMPADJUST);
}

} // namespace
} // namespace boot

using namespace boot;

extern "C" u64 sev_status_query()
{
    x86::cpuid_regs leaf;
    if (!cpuid_reports_sev(&leaf))
        return 0;
    return x86::read_msr(SEV_STATUS_MSR);
}

extern "C" u64 sev_status_unknown_bits(u64 status)
{
    if ((status & sev::status_sev_snp) == 0)
        return 0;
    return status & ~sev::known_status_bits;
}

extern "C" void sev_guest_bringup(boot_parameter_page* page)
{
    if (page != nullptr)
        page->cc_blob_location = 0;
    x86::cpuid_regs leaf;
    if (!cpuid_reports_sev(&leaf))
        return;

    const bool blob = cc_blob_install(page);

    // Asked again: with a blob, the answers now come from its CPUID table
    // (the early #VC handler reads it) rather than from the hypervisor.
    if (!cpuid_reports_sev(&leaf)) {
        if (blob)
            boot_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
        return;
    }
    const u32 position = leaf.ebx & ENCRYPTION_BIT_POSITION_MASK;

    sev_status_bits = x86::read_msr(SEV_STATUS_MSR);
    if ((sev_status_bits & sev::status_sev) == 0)
        return;
    if (sev_status_bits & sev::status_sev_es)
        negotiate_ghcb_protocol();
    if (sev_status_bits & sev::status_sev_snp)
        check_snp_prerequisites();
    else if (blob)
        boot_fatal("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    memory_encryption_mask = u64(1) << position;
}

extern "C" u64 snp_identity_map_tables(u64 top_table)
{
    // Without a blob there is nothing to map (SEV-SNP without one is
    // accepted at start-up).
    if ((sev_status_bits & sev::status_sev_snp) && boot_page != nullptr && boot_page->cc_blob_location != 0) {
        const u64 blob = boot_page->cc_blob_location;
        identity_map_range(blob, blob + sizeof(cc_blob_record));
        const u64 table = phys::read<u64>(blob + offsetof(cc_blob_record, cpuid_table_address));
        const u32 length = phys::read<u32>(blob + offsetof(cc_blob_record, cpuid_table_length));
        identity_map_range(table, table + length);
    }
    return verify_encryption_bit_64(top_table);
}
