// The MSR protocol, the termination request, the full exit through the
// GHCB page, the page's preparation and release, and the refusal of
// unknown SEV-SNP features.
#include "guest/ghcb.h"

#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"
#include "arch/x86/sev_ops.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/sev_state.h"
#include "decompressor/string.h"
#include "guest/insn_attr.h"
#include "guest/page_attributes.h"
#include "guest/sev_startup.h"

extern "C" {
alignas(4096) boot::ghcb_page ghcb_storage_page;
boot::ghcb_page* active_ghcb;
// Negotiated by guest start-up before the image moves itself.
BOOT_EARLY_DATA boot::u16 ghcb_protocol_level = 0;
}

namespace boot {
namespace {

constexpr u64 PAGE_OFFSET_BITS = 0xFFF;

// SW_EXITINFO1 after an exit: its low half says how the exit went.
constexpr u32 EXIT_STATUS_DONE = 0;
constexpr u32 EXIT_STATUS_EVENT = 1;

// An event to inject, as SW_EXITINFO2 carries it.
constexpr u64 EVENT_VECTOR_MASK = 0xFF;
constexpr u32 EVENT_TYPE_SHIFT = 8;
constexpr u64 EVENT_TYPE_MASK = 0x7;
constexpr u64 EVENT_TYPE_EXCEPTION = 3;
constexpr u64 EVENT_ERROR_CODE_VALID = 1u << 11;
constexpr u32 EVENT_ERROR_CODE_SHIFT = 32;
// Below this no event is taken (bit 31 is the event's valid bit).
constexpr u64 EVENT_LOWEST_TAKEN = 0x80000000;
constexpr u64 VECTOR_INVALID_OPCODE = 6;
constexpr u64 VECTOR_GENERAL_PROTECTION = 13;

// SW_EXITINFO1 of the page-carried termination: reason set in bits 3:0,
// reason code in bits 11:4.
constexpr u64 REFUSAL_REASON = REASON_SET_GENERAL | REASON_SNP_UNSUPPORTED << 4;

bool snp_active() { return sev_status_bits & sev::status_sev_snp; }

u64 storage_page_address() { return phys::address_of(&ghcb_storage_page); }

// Under SEV-SNP the hypervisor takes exits only through a registered page.
void register_ghcb_page(u64 address)
{
    u64 frame = address >> msr_protocol::FRAME_SHIFT;
    u64 response = ghcb_msr_exchange(msr_protocol::register_ghcb_request(frame));
    if (msr_protocol::code_of(response) != msr_protocol::REGISTER_GHCB_RESPONSE ||
        msr_protocol::registered_frame(response) != frame)
        ghcb_msr_request_termination(REASON_SET_BOOT, REASON_GHCB_REGISTRATION);
}

// Only #UD and #GP raised as exceptions are passed on to the guest's caller;
// anything else the hypervisor asks for is a failed exit.
ghcb_call_result take_injected_event(u64 event, vc_context* context)
{
    u64 vector = event & EVENT_VECTOR_MASK;
    u64 type = (event >> EVENT_TYPE_SHIFT) & EVENT_TYPE_MASK;
    if (event < EVENT_LOWEST_TAKEN || type != EVENT_TYPE_EXCEPTION ||
        (vector != VECTOR_INVALID_OPCODE && vector != VECTOR_GENERAL_PROTECTION))
        return ghcb_call_result::hypervisor_error;
    if (context) {
        context->exception_vector = vector;
        if (event & EVENT_ERROR_CODE_VALID)
            context->exception_error_code = event >> EVENT_ERROR_CODE_SHIFT;
    }
    return ghcb_call_result::exception;
}

} // namespace

u64 ghcb_msr_exchange(u64 request)
{
    x86::write_ghcb_msr(request);
    x86::vmgexit();
    return x86::read_ghcb_msr();
}

} // namespace boot

using namespace boot;

void ghcb_msr_request_termination(u32 reason_set, u32 reason_code)
{
    x86::write_ghcb_msr(msr_protocol::termination_request(reason_set, reason_code));
    x86::vmgexit();
    halt_forever();
}

ghcb_call_result ghcb_submit_exit(ghcb_page* page, vc_context* context, u64 exit_code, u64 exit_info_1,
                                  u64 exit_info_2)
{
    page->usage = GHCB_USAGE_STANDARD;
    page->protocol_version = ghcb_protocol_level;
    ghcb_set(page, ghcb_field::sw_exit_code, exit_code);
    ghcb_set(page, ghcb_field::sw_exit_info_1, exit_info_1);
    ghcb_set(page, ghcb_field::sw_exit_info_2, exit_info_2);

    x86::write_ghcb_msr(phys::address_of(page));
    x86::vmgexit();

    u32 status = u32(ghcb_get(page, ghcb_field::sw_exit_info_1));
    if (status == EXIT_STATUS_DONE)
        return ghcb_call_result::success;
    if (status != EXIT_STATUS_EVENT)
        return ghcb_call_result::hypervisor_error;
    return take_injected_event(ghcb_get(page, ghcb_field::sw_exit_info_2), context);
}

bool ghcb_page_prepare()
{
    u64 page = storage_page_address();
    if (page_clear_encryption_bit(page) != 0) {
        // Whatever the attribute change did before it failed, the page goes
        // back to private use (a change that did nothing fails the same way
        // again, changing nothing), and active_ghcb stays null: no exit ever
        // goes through a page in an unknown state.
        page_set_encryption_bit(page);
        return false;
    }
    mem_fill(&ghcb_storage_page, 0, sizeof ghcb_storage_page);
    attr_tables_install(); // before the #VC handler first decodes
    if (snp_active())
        register_ghcb_page(page);
    // Published only now that it is shared, clear and registered.
    active_ghcb = &ghcb_storage_page;
    return true;
}

void ghcb_page_release()
{
    if (!active_ghcb)
        return;
    // Checked before the page changes: feature detection may still need a
    // CPUID, whose #VC must find the page shared.
    if (!cpu_feature_present(CPU_FEATURE_RDRAND))
        boot_fatal("RDRAND instruction not supported - no trusted source of randomness available\n");
    u64 page = phys::address_of(active_ghcb);
    if (page_set_encryption_bit(page) != 0)
        boot_fatal("Can't map GHCB page encrypted");
    if (page_clear_present(page) != 0)
        boot_fatal("Can't unmap GHCB page");
}

bool address_in_ghcb_page(u64 address) { return (address & ~PAGE_OFFSET_BITS) == storage_page_address(); }

void snp_refuse_unsupported_features()
{
    if (!snp_active())
        return;
    u64 unknown = sev_status_unknown_bits(sev_status_bits);
    if (!unknown)
        return;
    // The page-carried request needs protocol level 2; without it the bits
    // cannot travel.
    if (ghcb_protocol_level <= 1)
        ghcb_msr_request_termination(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);
    if (!active_ghcb && !ghcb_page_prepare())
        ghcb_msr_request_termination(REASON_SET_GENERAL, REASON_SNP_UNSUPPORTED);

    // Nothing an earlier exit left in the page travels with the request;
    // protocol version and usage stay as the last exit wrote them.
    ghcb_page* page = active_ghcb;
    mem_fill(page, 0, __builtin_offsetof(ghcb_page, protocol_version));
    ghcb_set(page, ghcb_field::sw_exit_code, EXIT_TERMINATION_REQUEST);
    ghcb_set(page, ghcb_field::sw_exit_info_1, REFUSAL_REASON);
    ghcb_set(page, ghcb_field::sw_exit_info_2, unknown);
    x86::write_ghcb_msr(phys::address_of(page));
    x86::vmgexit();
    halt_forever();
}
