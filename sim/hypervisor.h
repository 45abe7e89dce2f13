// Host model of the hypervisor and the reverse map behind an SEV-ES or
// SEV-SNP guest. It answers the encrypted-guest seam (arch/x86/sev_ops.h):
// the GHCB MSR, VMGEXIT, PVALIDATE and RMPADJUST. Written from the published
// protocol, not from the guest's code: offsets and codes here are literals.
//
// What it does
//   - VMGEXIT with bits 11:0 of the GHCB MSR nonzero is an MSR-protocol
//     request; the handler of its code answers into the MSR. Reserved bits
//     that are not zero fail the test. Every exchange is logged (msr_log).
//   - VMGEXIT with bits 11:0 zero is a full exit through the GHCB page at
//     that physical address. Before the handler of its SW_EXITCODE answers,
//     the exit is checked against the protocol: under SEV-SNP the page is
//     the registered one and shared in the reverse map; usage 0; the version
//     is the negotiated one; and the leak check (ghcb_holds_exactly) with
//     the inputs the handler declares: exactly those fields and
//     SW_EXITCODE/SW_EXITINFO1/SW_EXITINFO2 marked valid, nothing else in
//     the page non-zero. A violation fails the test. The hypervisor then
//     clears the valid bitmap, lets the handler write its outputs (each
//     marked valid) and writes SW_EXITINFO1/SW_EXITINFO2. Logged (exit_log).
//   - While the case runs with simulated paging (sim/mmu.h), every full
//     exit, SEV-ES included, also checks that the guest identity-maps the
//     page without the encryption bit; a page it maps encrypted reaches
//     the hypervisor as ciphertext, and the answer goes back the same way.
//   - Termination, through the MSR protocol (0x100) or a full exit
//     (0x8000FFFE), is recorded with its (set, code) (terminations) and ends
//     the running case as a halt does: sim::run_until_halt returns true.
//     With resume_after_termination the guest runs on instead (it must halt).
//   - The reverse map holds, per 4 KiB frame, whether the page is assigned
//     to the guest (private) and whether the guest validated it; pages start
//     private and validated, as launch memory does. A page-state change to
//     private assigns the page unvalidated, to shared hands it to the
//     hypervisor (unvalidated). PVALIDATE of a page not assigned to the
//     guest fails; of a page already in the requested state sets the carry.
//     So the order of page-state change and PVALIDATE is checked, not
//     assumed.
//   - The guest's SEV features are what the processor reports: the SEV
//     status MSR (0xC0010131) of sim::cpu(); SEV-SNP is its bit 2.
//
// Extension points (CPUID protocol, CPUID table, #VC exits, malice)
//   - on_msr(code, handler) answers, or re-answers, a request code. Defaults:
//     SEV information (versions, encryption bit), CPUID (set_cpuid), GHCB
//     registration, page-state change, hypervisor features, termination.
//   - script_msr(code, response): the next request of that code gets this raw
//     answer and changes no state (queued per code): wrong codes, garbage.
//   - on_exit(exit_code, handler): a full exit: which inputs it needs (the
//     protocol and leak checks use them) and its answer (outputs, status).
//     Default: 0x8000FFFE. An exit without handler fails the test.
//   - after_exit: runs after every answer, before the guest resumes, to
//     tamper with the page (drop valid bits, garbage upper halves, events).
//   - The configuration fields below, the reverse map (rmp_state,
//     set_rmp_state) and the logs are public.
#pragma once

#include "arch/x86/sev_ops.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <optional>

namespace sim {

// The GHCB page as the hypervisor reads it (offsets in the page).
namespace ghcb_layout {
inline constexpr u64 RAX = 0x1F8;
inline constexpr u64 RCX = 0x308;
inline constexpr u64 RDX = 0x310;
inline constexpr u64 RBX = 0x318;
inline constexpr u64 SW_EXIT_CODE = 0x390;
inline constexpr u64 SW_EXIT_INFO_1 = 0x398;
inline constexpr u64 SW_EXIT_INFO_2 = 0x3A0;
inline constexpr u64 SW_SCRATCH = 0x3A8;
inline constexpr u64 XCR0 = 0x3E8;
inline constexpr u64 VALID_BITMAP = 0x3F0; // 16 bytes: bit n for the field at 8 n
inline constexpr u64 SHARED_BUFFER = 0x800;
inline constexpr u64 SHARED_BUFFER_SIZE = 0x7F0;
inline constexpr u64 PROTOCOL_VERSION = 0xFFA; // u16
inline constexpr u64 USAGE = 0xFFC;            // u32
inline constexpr u64 PAGE_SIZE = 0x1000;
} // namespace ghcb_layout

// What a GHCB page may hold at an exit: 8-byte fields by offset, each with
// its valid bit, and the first bytes of the shared buffer.
struct ghcb_contents {
    std::vector<u64> fields;
    u64 shared_buffer_bytes = 0;
};

// The contents of a full exit: SW_EXITCODE, SW_EXITINFO1, SW_EXITINFO2 and
// the given input fields.
ghcb_contents exit_contents(std::initializer_list<u64> inputs = {}, u64 shared_buffer_bytes = 0);

// The leak check: the page holds no non-zero byte outside the expected
// fields and shared-buffer bytes (the valid bitmap, protocol version and
// usage apart), and its valid bitmap has exactly the expected fields' bits.
::testing::AssertionResult ghcb_holds_exactly(const u8* page, const ghcb_contents& expected);

// One full exit while its handler runs.
struct full_exit {
    u64 gpa;
    u8* page;
    u64 exit_code, exit_info_1, exit_info_2; // as the guest sent them
    // What the hypervisor writes back into SW_EXITINFO1/SW_EXITINFO2
    // (0, 0: the exit succeeded).
    u64 status_info_1 = 0, status_info_2 = 0;

    u64 input(u64 offset) const;
    // Writes an output; once the answer is complete, the valid bitmap holds
    // exactly the outputs' bits.
    void output(u64 offset, u64 value);
    u8* shared_buffer() const { return page + ghcb_layout::SHARED_BUFFER; }
    // The page's valid bitmap: the guest's inputs while the handler answers,
    // the answer's outputs in after_exit (which may tamper with it).
    bool is_valid(u64 offset) const;
    void set_valid(u64 offset, bool valid);

    u8 output_bits[16] = {};
};

struct exit_handler {
    // The contents the exit needs (see exit_contents); null: only the three
    // SW fields.
    std::function<ghcb_contents(const full_exit&)> contents;
    std::function<void(full_exit&)> answer;
    // The page-carried termination writes no version: a freshly prepared
    // page sends 0.
    bool version_may_be_unset = false;
};

struct msr_exchange {
    u64 request;
    u64 response; // the request itself when it does not return
    bool operator==(const msr_exchange&) const = default;
};

struct exit_record {
    u64 gpa;
    u64 exit_code, exit_info_1, exit_info_2;
    u64 status_info_1, status_info_2;
    bool operator==(const exit_record&) const = default;
};

struct termination {
    u32 reason_set;
    u32 reason_code;
    bool through_ghcb; // a full exit 0x8000FFFE rather than the MSR request
    u64 detail;        // SW_EXITINFO2 of a full exit (the offending bits)
    bool operator==(const termination&) const = default;
};

struct pvalidate_call {
    u64 address;
    u32 page_size;
    bool validate;
    u32 result;
    bool carry;
    bool operator==(const pvalidate_call&) const = default;
};

struct rmpadjust_call {
    u64 address;
    u32 page_size;
    u64 attributes;
    u32 result;
    bool operator==(const rmpadjust_call&) const = default;
};

struct rmp_entry {
    bool assigned = true; // private: the guest's page
    bool validated = true;
    bool operator==(const rmp_entry&) const = default;
};

// Results of the model's reverse-map instructions.
inline constexpr u32 RMP_RESULT_OK = 0;
inline constexpr u32 RMP_RESULT_BAD_INPUT = 1;     // unaligned address, other page size
inline constexpr u32 RMP_RESULT_NOT_ASSIGNED = 2;  // the page is not the guest's
inline constexpr u32 RMP_RESULT_NOT_PERMITTED = 3; // RMPADJUST below VMPL 0

class hypervisor {
public:
    using msr_handler = std::function<u64(u64 request)>;

    hypervisor();

    // ---- configuration -------------------------------------------------
    u16 lowest_version = 1;
    u16 highest_version = 2;
    u32 encryption_bit = 51;
    u64 feature_bitmap = 1; // bit 0: SEV-SNP
    u32 vmpl = 0;
    bool resume_after_termination = false;
    // The version every full exit must carry; by default what a guest
    // that supports versions 1 and 2 picks from the offered range.
    std::optional<u16> expected_version;
    u16 version_for_exits() const;

    // CPUID answers of the MSR protocol (one register per request).
    void set_cpuid(u32 leaf, boot::x86::cpuid_regs regs) { cpuid_answers[leaf] = regs; }
    boot::x86::cpuid_regs cpuid_for(u32 leaf) const;

    // ---- extension points ----------------------------------------------
    void on_msr(u64 code, msr_handler handler) { msr_handlers[code] = std::move(handler); }
    void script_msr(u64 code, u64 response) { scripted_msr[code].push_back(response); }
    void on_exit(u64 exit_code, exit_handler handler) { exit_handlers[exit_code] = std::move(handler); }
    std::function<void(full_exit&)> after_exit;

    // ---- reverse map ---------------------------------------------------
    rmp_entry rmp_state(u64 address) const;
    void set_rmp_state(u64 address, rmp_entry entry) { rmp[frame_of(address)] = entry; }
    std::optional<u64> registered_frame;

    // ---- logs ----------------------------------------------------------
    std::vector<msr_exchange> msr_log;
    std::vector<exit_record> exit_log;
    std::vector<termination> terminations;
    std::vector<pvalidate_call> pvalidate_log;
    std::vector<rmpadjust_call> rmpadjust_log;

    // ---- what the seam calls -------------------------------------------
    void vmgexit();
    boot::x86::pvalidate_status pvalidate(u64 address, u32 page_size, bool validate);
    u32 rmpadjust(u64 address, u32 page_size, u64 attributes);

    bool guest_snp() const;
    // Records a termination; the case ends when the current VMGEXIT returns.
    void terminate(termination t);

    static u64 frame_of(u64 address) { return (address >> 12) & 0xFFFFFFFFFFull; }

private:
    u64 answer_msr(u64 request);
    void answer_full_exit(u64 gpa);
    void answer_page(u64 gpa, u8* page);
    void check_full_exit(const full_exit& e, const exit_handler* handler);

    std::map<u64, msr_handler> msr_handlers;
    std::map<u64, std::deque<u64>> scripted_msr;
    std::map<u64, exit_handler> exit_handlers;
    std::map<u32, boot::x86::cpuid_regs> cpuid_answers;
    std::map<u64, rmp_entry> rmp;
    bool stop_requested = false;
    u8 ciphertext[ghcb_layout::PAGE_SIZE];
};

hypervisor& hv();
// Back to a fresh hypervisor (sim::reset does this too).
void reset_hypervisor();

} // namespace sim
