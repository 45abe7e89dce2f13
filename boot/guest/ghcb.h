// The image's one channel to the hypervisor of an SEV-ES or SEV-SNP guest:
// single 64-bit messages through the GHCB MSR (usable before any memory is
// shared), full exits described in the one shared GHCB page, the termination
// request that ends the guest, and the refusal of SEV-SNP features the image
// does not know.
#pragma once

#include "arch/x86/types.h"
#include "guest/insn_decoder.h"

namespace boot {

// The interrupted registers, as the exception entry stubs lay them out.
struct register_frame;

// ---- MSR protocol ----------------------------------------------------------
//
// A message is written to the GHCB MSR, VMGEXIT hands it over, and the answer
// is read back from the same MSR. Bits 11:0 of every value are the request or
// response code; a caller tests them first.
namespace msr_protocol {

inline constexpr u64 CODE_MASK = 0xFFF;

inline constexpr u64 SEV_INFO_REQUEST = 0x002;
inline constexpr u64 SEV_INFO_RESPONSE = 0x001;
inline constexpr u64 CPUID_REQUEST = 0x004;
inline constexpr u64 CPUID_RESPONSE = 0x005;
inline constexpr u64 REGISTER_GHCB_REQUEST = 0x012;
inline constexpr u64 REGISTER_GHCB_RESPONSE = 0x013;
inline constexpr u64 PAGE_STATE_REQUEST = 0x014;
inline constexpr u64 PAGE_STATE_RESPONSE = 0x015;
inline constexpr u64 FEATURES_REQUEST = 0x080;
inline constexpr u64 FEATURES_RESPONSE = 0x081;
inline constexpr u64 TERMINATION_REQUEST = 0x100;

constexpr u64 code_of(u64 value) { return value & CODE_MASK; }

// SEV information: the answer carries the range of protocol versions the
// hypervisor supports.
constexpr u64 sev_info_request() { return SEV_INFO_REQUEST; }
constexpr u16 highest_version(u64 response) { return u16(response >> 48); }
constexpr u16 lowest_version(u64 response) { return u16(response >> 32); }

// CPUID: one register of one leaf per message; there is no sub-leaf field.
enum cpuid_register : u32 { CPUID_EAX = 0, CPUID_EBX = 1, CPUID_ECX = 2, CPUID_EDX = 3 };
constexpr u64 cpuid_request(u32 reg, u32 leaf) { return CPUID_REQUEST | u64(reg & 3) << 30 | u64(leaf) << 32; }
constexpr u32 cpuid_value(u64 response) { return u32(response >> 32); }

// GHCB registration (SEV-SNP): the answer repeats the frame number.
inline constexpr u32 FRAME_SHIFT = 12;
constexpr u64 register_ghcb_request(u64 frame) { return REGISTER_GHCB_REQUEST | frame << FRAME_SHIFT; }
constexpr u64 registered_frame(u64 response) { return response >> FRAME_SHIFT; }

// Page-state change (SEV-SNP): bits 51:12 of the page's address and the
// operation; the answer's upper half is an error code, 0 for success.
inline constexpr u64 PAGE_STATE_FRAME_BITS = 0x000FFFFFFFFFF000;
inline constexpr u32 PAGE_STATE_OPERATION_SHIFT = 52;
enum page_state_operation : u64 { PAGE_STATE_PRIVATE = 1, PAGE_STATE_SHARED = 2 };
constexpr u64 page_state_request(u64 address, page_state_operation op)
{
    return PAGE_STATE_REQUEST | (address & PAGE_STATE_FRAME_BITS) | u64(op) << PAGE_STATE_OPERATION_SHIFT;
}
constexpr u32 page_state_error(u64 response) { return u32(response >> 32); }

// Hypervisor features (SEV-SNP): a bitmap in bits 63:12 of the answer.
inline constexpr u64 FEATURE_SNP = 1u << 0;
constexpr u64 features_request() { return FEATURES_REQUEST; }
constexpr u64 feature_bitmap(u64 response) { return response >> 12; }

// Termination: reason set in bits 15:12, reason code in bits 23:16. The
// arguments are not masked: every caller passes a set and a code of the
// list below.
constexpr u64 termination_request(u32 reason_set, u32 reason_code)
{
    return TERMINATION_REQUEST | u64(reason_set) << 12 | u64(reason_code) << 16;
}

} // namespace msr_protocol

// Exchange one MSR-protocol message: write the request, hand over, read the
// answer back.
u64 ghcb_msr_exchange(u64 request);

// ---- termination reasons ---------------------------------------------------
//
// Set 0 holds the protocol's general reasons, set 1 the image's own.
inline constexpr u32 REASON_SET_GENERAL = 0;
inline constexpr u32 REASON_SET_BOOT = 1;

inline constexpr u32 REASON_VC_FAILURE = 0;            // set 0: a #VC handler failed
inline constexpr u32 REASON_PROTOCOL_VERSION = 1;      // set 0: no common protocol version
inline constexpr u32 REASON_SNP_UNSUPPORTED = 2;       // set 0: SEV-SNP cannot be supported
inline constexpr u32 REASON_GHCB_REGISTRATION = 0;     // set 1: registration not confirmed
inline constexpr u32 REASON_PAGE_STATE_CHANGE = 1;     // set 1: page-state change refused
inline constexpr u32 REASON_PVALIDATE = 2;             // set 1: PVALIDATE failed
inline constexpr u32 REASON_RMPADJUST = 3;             // set 1: not running at VMPL 0
inline constexpr u32 REASON_CPUID_TABLE = 4;           // set 1: SEV-SNP CPUID table unusable
inline constexpr u32 REASON_CPUID_UNANSWERED = 5;      // set 1: hypervisor gave no CPUID answer

// ---- the GHCB page ---------------------------------------------------------

// The 8-byte fields the image uses, by their offset in the page. Field n of
// the save area (offset 8 n) has bit n of the valid bitmap.
enum class ghcb_field : u16 {
    rax = 0x1F8,
    rcx = 0x308,
    rdx = 0x310,
    rbx = 0x318,
    sw_exit_code = 0x390,
    sw_exit_info_1 = 0x398,
    sw_exit_info_2 = 0x3A0,
    sw_scratch = 0x3A8,
    xcr0 = 0x3E8,
};

constexpr u32 ghcb_valid_bit(ghcb_field f) { return u32(f) / 8; }

inline constexpr u32 GHCB_SHARED_BUFFER_SIZE = 0x7F0;
inline constexpr u32 GHCB_USAGE_STANDARD = 0;

struct ghcb_page {
    u8 save_area_low[0x1F8];
    u64 rax;
    u8 save_area_mid[0x308 - 0x200];
    u64 rcx;
    u64 rdx;
    u64 rbx;
    u8 save_area_high[0x390 - 0x320];
    u64 sw_exit_code;
    u64 sw_exit_info_1;
    u64 sw_exit_info_2;
    u64 sw_scratch;
    u8 save_area_top[0x3E8 - 0x3B0];
    u64 xcr0;
    u8 valid_bitmap[16];
    u8 reserved[0x800 - 0x400];
    u8 shared_buffer[GHCB_SHARED_BUFFER_SIZE];
    u8 reserved_end[0xFFA - 0xFF0];
    u16 protocol_version;
    u32 usage;
};
static_assert(sizeof(ghcb_page) == 4096);
static_assert(__builtin_offsetof(ghcb_page, rax) == u16(ghcb_field::rax));
static_assert(__builtin_offsetof(ghcb_page, rcx) == u16(ghcb_field::rcx));
static_assert(__builtin_offsetof(ghcb_page, rdx) == u16(ghcb_field::rdx));
static_assert(__builtin_offsetof(ghcb_page, rbx) == u16(ghcb_field::rbx));
static_assert(__builtin_offsetof(ghcb_page, sw_exit_code) == u16(ghcb_field::sw_exit_code));
static_assert(__builtin_offsetof(ghcb_page, sw_exit_info_1) == u16(ghcb_field::sw_exit_info_1));
static_assert(__builtin_offsetof(ghcb_page, sw_exit_info_2) == u16(ghcb_field::sw_exit_info_2));
static_assert(__builtin_offsetof(ghcb_page, sw_scratch) == u16(ghcb_field::sw_scratch));
static_assert(__builtin_offsetof(ghcb_page, xcr0) == u16(ghcb_field::xcr0));
static_assert(__builtin_offsetof(ghcb_page, valid_bitmap) == 0x3F0);
static_assert(__builtin_offsetof(ghcb_page, shared_buffer) == 0x800);
static_assert(__builtin_offsetof(ghcb_page, protocol_version) == 0xFFA);
static_assert(__builtin_offsetof(ghcb_page, usage) == 0xFFC);
static_assert(ghcb_valid_bit(ghcb_field::rax) == 63 && ghcb_valid_bit(ghcb_field::rcx) == 97 &&
              ghcb_valid_bit(ghcb_field::sw_exit_code) == 114 && ghcb_valid_bit(ghcb_field::xcr0) == 125);

// Writes an input and marks it valid.
inline void ghcb_set(ghcb_page* page, ghcb_field f, u64 value)
{
    *reinterpret_cast<u64*>(reinterpret_cast<u8*>(page) + u16(f)) = value;
    page->valid_bitmap[ghcb_valid_bit(f) / 8] |= u8(1u << (ghcb_valid_bit(f) % 8));
}

// The hypervisor may rewrite the page at any time: each read is one volatile
// load, so the value a caller checks is the value it uses.
inline u64 ghcb_get(const ghcb_page* page, ghcb_field f)
{
    return *reinterpret_cast<const volatile u64*>(reinterpret_cast<const u8*>(page) + u16(f));
}

inline bool ghcb_is_valid(const ghcb_page* page, ghcb_field f)
{
    const volatile u8* bitmap = page->valid_bitmap;
    return (bitmap[ghcb_valid_bit(f) / 8] >> (ghcb_valid_bit(f) % 8)) & 1;
}

// ---- full exits -------------------------------------------------------------

// Exit code of the termination request sent through the page, which carries
// a reason and the offending SEV status bits.
inline constexpr u64 EXIT_TERMINATION_REQUEST = 0x8000FFFE;

// The emulation context of one #VC exception, built zeroed by its handler.
struct vc_context {
    register_frame* frame;
    x86_decode_state insn;
    // Set by ghcb_submit_exit when the hypervisor asks for an exception.
    u64 exception_vector;
    u64 exception_error_code;
};

enum class ghcb_call_result : u32 {
    success = 0,
    hypervisor_error = 2,
    exception = 4, // vector and error code in the vc_context
};

} // namespace boot

extern "C" {

// The only GHCB page the image uses, in the zero-initialised data. The image
// runs identity-mapped: its physical address is its address.
extern boot::ghcb_page ghcb_storage_page;
// The page in use: null until ghcb_page_prepare has made it usable.
extern boot::ghcb_page* active_ghcb;
// The negotiated protocol level (1 or 2), 0 until start-up negotiates it;
// written into every full exit.
extern boot::u16 ghcb_protocol_level;

// Ends the guest through the MSR protocol; if the hypervisor ever resumes
// it, it halts for ever.
[[noreturn]] void ghcb_msr_request_termination(boot::u32 reason_set, boot::u32 reason_code);

// One full exit through page. The caller has written the exit's register
// inputs and their valid bits; it reads the outputs afterwards.
boot::ghcb_call_result ghcb_submit_exit(boot::ghcb_page* page, boot::vc_context* context, boot::u64 exit_code,
                                        boot::u64 exit_info_1, boot::u64 exit_info_2);

// Makes ghcb_storage_page shared, cleared and (under SEV-SNP) registered,
// and only then active; false when its mapping cannot be changed.
bool ghcb_page_prepare();

// Gives the page back to private use and unmaps it, before the hand-over to
// the kernel. Nothing to do when no page was prepared.
void ghcb_page_release();

bool address_in_ghcb_page(boot::u64 address);

// Ends the guest when SEV-SNP is active with status bits the image does not
// know; returns otherwise.
void snp_refuse_unsupported_features();

} // extern "C"
