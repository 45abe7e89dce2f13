// The MSR protocol, the termination request and the full exit through the
// GHCB page.
#include "guest/ghcb.h"

#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"
#include "arch/x86/sev_ops.h"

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

bool address_in_ghcb_page(u64 address)
{
    return (address & ~PAGE_OFFSET_BITS) == phys::address_of(&ghcb_storage_page);
}
