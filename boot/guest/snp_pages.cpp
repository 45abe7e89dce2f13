// Page-state changes through the MSR protocol (never through the GHCB page:
// these run while that page itself is being shared) and PVALIDATE.
#include "guest/snp_pages.h"

#include "arch/x86/physmem.h"
#include "arch/x86/sev_ops.h"
#include "decompressor/cpu_features.h"
#include "decompressor/sev_state.h"
#include "guest/ghcb.h"

namespace boot {
namespace {

constexpr u64 PAGE_LAST_BYTE = 0xFFF;

bool snp_active() { return sev_status_bits & sev::status_sev_snp; }

void change_page_state(u64 address, msr_protocol::page_state_operation op)
{
    u64 response = ghcb_msr_exchange(msr_protocol::page_state_request(address, op));
    if (msr_protocol::code_of(response) != msr_protocol::PAGE_STATE_RESPONSE ||
        msr_protocol::page_state_error(response) != 0)
        ghcb_msr_request_termination(REASON_SET_BOOT, REASON_PAGE_STATE_CHANGE);
}

// A carry means the page already had the requested state: a page the
// hypervisor should have just handed over was validated before, which is
// as wrong as a refusal.
void set_validation(u64 address, bool validate)
{
    auto status = x86::pvalidate(address, x86::RMP_PAGE_4K, validate);
    if (status.result != 0 || status.state_unchanged)
        ghcb_msr_request_termination(REASON_SET_BOOT, REASON_PVALIDATE);
}

// A processor that does not report the feature (CPUID 0x8000001F EBX bit
// 31) wants a newly private page read once at each end before other use.
void touch_page_ends(u64 address)
{
    const volatile u8* first = static_cast<const volatile u8*>(phys::map(address, 1));
    const volatile u8* last = static_cast<const volatile u8*>(phys::map(address + PAGE_LAST_BYTE, 1));
    (void)*first;
    (void)*last;
}

} // namespace
} // namespace boot

using namespace boot;

void snp_assign_page_private(u64 address)
{
    if (!snp_active())
        return;
    // The hypervisor assigns the page first: PVALIDATE succeeds only on a
    // page the guest owns.
    change_page_state(address, msr_protocol::PAGE_STATE_PRIVATE);
    set_validation(address, true);
    if (!cpu_feature_present(CPU_FEATURE_MEM_ENCRYPT_EBX31))
        touch_page_ends(address);
}

void snp_assign_page_shared(u64 address)
{
    if (!snp_active())
        return;
    // Rescinded first: the hypervisor must never hold a page the guest still
    // counts as validated.
    set_validation(address, false);
    change_page_state(address, msr_protocol::PAGE_STATE_SHARED);
}
