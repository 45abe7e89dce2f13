/*
 * Plays the hypervisor's end of the GHCB protocol for guest code that runs on the host. The guest
 * puts a value in the GHCB MSR and calls vmgexit, which answers a small request in the MSR itself
 * or a full exit in the page the MSR names. Handlers looked up by code give the answers, and they
 * share registration, page states and logs through the one object behind hv(). What the guest does
 * wrong is reported as a test failure, and the exchange still completes. PVALIDATE and RMPADJUST
 * are decided from the same page states.
 */
#include "hypervisor.h"
#include "machine.h"
#include "mmu.h"

#include "arch/x86/sev_ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace sim {
namespace {

constexpr u32 MSR_GHCB = 0xC0010130;
constexpr u32 MSR_SEV_STATUS = 0xC0010131;
constexpr u64 SEV_STATUS_SNP = 1u << 2;

constexpr u64 CODE_MASK = 0xFFF;
constexpr u64 EXIT_TERMINATION = 0x8000FFFE;

std::string hex(u64 v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", (unsigned long long)v);
    return text;
}

u64 load64(const u8* p)
{
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

void store64(u8* p, u64 v) { std::memcpy(p, &v, 8); }

// One valid bit stands for eight bytes of the page: offset 0x390 is bit 114, which is bit 2 of
// bitmap byte 14. The 16-byte bitmap therefore covers offsets below 0x400 only.
bool bitmap_bit(const u8* page, u64 offset)
{
    u64 bit = offset / 8;
    return (page[ghcb_layout::VALID_BITMAP + bit / 8] >> (bit % 8)) & 1;
}

const char* field_name(u64 offset)
{
    switch (offset) {
    case ghcb_layout::RAX: return "RAX";
    case ghcb_layout::RCX: return "RCX";
    case ghcb_layout::RDX: return "RDX";
    case ghcb_layout::RBX: return "RBX";
    case ghcb_layout::SW_EXIT_CODE: return "SW_EXITCODE";
    case ghcb_layout::SW_EXIT_INFO_1: return "SW_EXITINFO1";
    case ghcb_layout::SW_EXIT_INFO_2: return "SW_EXITINFO2";
    case ghcb_layout::SW_SCRATCH: return "SW_SCRATCH";
    case ghcb_layout::XCR0: return "XCR0";
    default: return nullptr;
    }
}

std::string describe_field(u64 offset)
{
    // Rounding down to the field's start lets a stray byte in the middle of RAX still be named
    // RAX, while the text keeps its exact offset.
    const char* name = field_name(offset & ~7ull);
    return name ? std::string(name) + " (" + hex(offset) + ")" : hex(offset);
}

// Bits of a request that its format leaves zero.
struct request_format {
    u64 code;
    u64 reserved;
};
// answer_msr reports a request that sets any of these bits. A code without a row here, such as
// 0x012, is not checked for reserved bits.
constexpr request_format request_formats[] = {
    {0x002, ~CODE_MASK},             // SEV information: nothing else
    {0x004, 0x000000003FFFF000ull},  // CPUID: bits 29:12
    {0x014, 0xFF00000000000000ull},  // page-state change: bits 63:56
    {0x080, ~CODE_MASK},             // hypervisor features: nothing else
    {0x100, 0xFFFFFFFFFF000000ull},  // termination: bits 63:24
};

u64 answer_sev_info(u64)
{
    auto& h = hv();
    // With highest version 2, lowest 1 and encryption bit 51 the answer is 0x0002000133000001.
    return 0x001 | u64(h.highest_version) << 48 | u64(h.lowest_version) << 32 | u64(h.encryption_bit & 0xFF) << 24;
}

u64 answer_cpuid(u64 request)
{
    u32 leaf = u32(request >> 32);
    // Bits 31:30 choose the register, 0 for EAX up to 3 for EDX. Request 0x0000000140000004 asks
    // for EBX of leaf 1, which comes back in the upper half above code 0x005.
    u32 reg = u32(request >> 30) & 3;
    auto regs = hv().cpuid_for(leaf);
    u32 values[4] = {regs.eax, regs.ebx, regs.ecx, regs.edx};
    return 0x005 | u64(values[reg]) << 32;
}

u64 answer_register_ghcb(u64 request)
{
    u64 frame = request >> 12;
    // check_full_exit holds an SNP guest to this frame: a full exit through any other page is a
    // failure.
    hv().registered_frame = frame;
    return 0x013 | frame << 12;
}

u64 answer_page_state(u64 request)
{
    auto& h = hv();
    u64 address = request & 0x000FFFFFFFFFF000ull;
    // Bits 55:52 hold the operation: 1 makes the page private, 2 makes it shared. Both leave it
    // unvalidated, so a page made private needs a pvalidate before rmpadjust accepts it. Any other
    // operation changes nothing and returns a nonzero upper half as the error.
    switch ((request >> 52) & 0xF) {
    case 1: h.set_rmp_state(address, {true, false}); break;
    case 2: h.set_rmp_state(address, {false, false}); break;
    default: return 0x015 | u64(1) << 32;
    }
    return 0x015;
}

u64 answer_features(u64) { return 0x081 | hv().feature_bitmap << 12; }

u64 answer_termination(u64 request)
{
    // Request 0x21100 is recorded as the values 1 and 2. The false marks the MSR road, and the
    // termination handler in the constructor passes true for a full exit.
    hv().terminate({u32(request >> 12) & 0xF, u32(request >> 16) & 0xFF, false, 0});
    return request;
}

} // namespace

// ---- the GHCB page, as the hypervisor sees it ------------------------------

ghcb_contents exit_contents(std::initializer_list<u64> inputs, u64 shared_buffer_bytes)
{
    // The exit code and its two information words belong to every exit; the caller names only what
    // its exit adds.
    ghcb_contents c{{ghcb_layout::SW_EXIT_CODE, ghcb_layout::SW_EXIT_INFO_1, ghcb_layout::SW_EXIT_INFO_2},
                    shared_buffer_bytes};
    c.fields.insert(c.fields.end(), inputs.begin(), inputs.end());
    return c;
}

::testing::AssertionResult ghcb_holds_exactly(const u8* page, const ghcb_contents& expected)
{
    std::string problems;
    u8 bitmap[16] = {};
    for (u64 f : expected.fields) {
        u64 bit = f / 8;
        bitmap[bit / 8] |= u8(1u << (bit % 8));
    }
    // The bitmaps are compared in both directions, so a field the guest forgot to mark is reported
    // as well as one it marked needlessly.
    for (u64 bit = 0; bit < 128; ++bit) {
        bool want = (bitmap[bit / 8] >> (bit % 8)) & 1;
        bool have = (page[ghcb_layout::VALID_BITMAP + bit / 8] >> (bit % 8)) & 1;
        if (want != have)
            problems += std::string("\n  valid bit ") + std::to_string(bit) + " of " + describe_field(bit * 8) +
                        (have ? " is set" : " is clear");
    }
    // Says where a non-zero byte may stand. The bitmap was compared above, and the shared buffer
    // is excused only for the bytes the exit uses, so remains of a longer earlier exit behind them
    // are reported.
    auto expected_byte = [&](u64 offset) {
        if (offset >= ghcb_layout::VALID_BITMAP && offset < ghcb_layout::VALID_BITMAP + 16)
            return true;
        if (offset >= ghcb_layout::PROTOCOL_VERSION)
            return true; // version and usage: the protocol check's business
        if (offset >= ghcb_layout::SHARED_BUFFER && offset < ghcb_layout::SHARED_BUFFER + expected.shared_buffer_bytes)
            return true;
        return std::find(expected.fields.begin(), expected.fields.end(), offset & ~7ull) != expected.fields.end();
    };
    int reported = 0;
    for (u64 offset = 0; offset < ghcb_layout::PAGE_SIZE; ++offset) {
        // A zero byte passes everywhere, because a field marked valid may rightly hold zero.
        if (page[offset] == 0 || expected_byte(offset))
            continue;
        // The counter goes on past the eight bytes it lists: eleven stray bytes give eight lines
        // and then "3 more".
        if (reported++ < 8)
            problems += "\n  non-zero byte " + hex(page[offset]) + " at " + describe_field(offset);
    }
    if (reported > 8)
        problems += "\n  ... " + std::to_string(reported - 8) + " more non-zero bytes";
    if (problems.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the GHCB page holds more or less than the exit needs:" << problems;
}

u64 full_exit::input(u64 offset) const { return load64(page + offset); }

bool full_exit::is_valid(u64 offset) const { return bitmap_bit(page, offset); }

// Changes the bitmap in the page itself. answer_page overwrites that bitmap once the handler is
// done, so a change made in a handler is lost, while one made in after_exit reaches the guest.
void full_exit::set_valid(u64 offset, bool valid)
{
    u64 bit = offset / 8;
    u8& byte = page[ghcb_layout::VALID_BITMAP + bit / 8];
    byte = valid ? u8(byte | 1u << (bit % 8)) : u8(byte & ~(1u << (bit % 8)));
}

void full_exit::output(u64 offset, u64 value)
{
    store64(page + offset, value);
    u64 bit = offset / 8;
    // The mark goes to output_bits and not to the page, so is_valid still tells the handler which
    // inputs the guest marked. answer_page copies the marks into the page afterwards.
    output_bits[bit / 8] |= u8(1u << (bit % 8));
}

// ---- the hypervisor --------------------------------------------------------

hypervisor::hypervisor()
{
    msr_handlers[0x002] = answer_sev_info;
    msr_handlers[0x004] = answer_cpuid;
    msr_handlers[0x012] = answer_register_ghcb;
    msr_handlers[0x014] = answer_page_state;
    msr_handlers[0x080] = answer_features;
    msr_handlers[0x100] = answer_termination;

    exit_handler termination_exit;
    // Goes through hv() and captures no this: reset_hypervisor assigns from a temporary object,
    // and a captured pointer to that one would dangle.
    termination_exit.answer = [](full_exit& e) {
        hv().terminate({u32(e.exit_info_1 & 0xF), u32(e.exit_info_1 >> 4) & 0xFF, true, e.exit_info_2});
    };
    // Lets check_full_exit accept version 0 from a guest that gives up before it has set one.
    termination_exit.version_may_be_unset = true;
    exit_handlers[EXIT_TERMINATION] = termination_exit;
}

u16 hypervisor::version_for_exits() const
{
    // Without an expected version from the case, exits use the highest version offered but no more
    // than 2: 1 stays 1, and 3 becomes 2.
    return expected_version ? *expected_version : std::min<u16>(highest_version, 2);
}

bool hypervisor::guest_snp() const
{
    auto& msrs = cpu().msrs;
    // A lookup with find leaves the register map as it is; a status MSR that was never set means
    // no SNP.
    auto it = msrs.find(MSR_SEV_STATUS);
    return it != msrs.end() && (it->second & SEV_STATUS_SNP);
}

rmp_entry hypervisor::rmp_state(u64 address) const
{
    auto it = rmp.find(frame_of(address));
    return it == rmp.end() ? rmp_entry{} : it->second;
}

// Only raises a flag, because it runs inside a handler; vmgexit ends the guest once the exchange
// is over. With resume_after_termination set, the guest code carries on behind its VMGEXIT.
void hypervisor::terminate(termination t)
{
    terminations.push_back(t);
    if (!resume_after_termination)
        stop_requested = true;
}

void hypervisor::vmgexit()
{
    u64 value = cpu().msrs[MSR_GHCB];
    // A page address has its low twelve bits clear, so 0x7000 is a full exit through that page,
    // while 0x004 is a request whose response replaces it in the MSR. After a full exit the MSR
    // keeps the address.
    if (value & CODE_MASK)
        cpu().msrs[MSR_GHCB] = answer_msr(value);
    else
        answer_full_exit(value);
    // Only here, with nothing of the exchange alive on the stack, may the
    // case end: it leaves by longjmp.
    if (stop_requested) {
        // Cleared first, since stop_guest does not come back and the flag would otherwise stop the
        // next case at its first exit.
        stop_requested = false;
        stop_guest();
    }
}

u64 hypervisor::answer_msr(u64 request)
{
    u64 code = request & CODE_MASK;
    for (auto& f : request_formats)
        if (f.code == code && (request & f.reserved))
            ADD_FAILURE() << "MSR-protocol request " << hex(request) << " has reserved bits set: "
                          << hex(request & f.reserved);
    u64 response;
    // Scripted responses go first, one per request and in order; when the queue for a code is
    // empty, its handler answers again. The reserved bits were checked above either way.
    auto scripted = scripted_msr.find(code);
    if (scripted != scripted_msr.end() && !scripted->second.empty()) {
        response = scripted->second.front();
        scripted->second.pop_front();
    } else if (auto handler = msr_handlers.find(code); handler != msr_handlers.end()) {
        response = handler->second(request);
    } else {
        ADD_FAILURE() << "MSR-protocol request " << hex(request) << " with an unknown code";
        response = 0;
    }
    msr_log.push_back({request, response});
    return response;
}

void hypervisor::check_full_exit(const full_exit& e, const exit_handler* handler)
{
    // SEV-ES has no reverse map: the guest's mapping alone decides whether
    // the page reaches the hypervisor as written.
    if (paging_enabled()) {
        // Must come before the answer, as the handler overwrites the page being checked. None of
        // these failures ends the function, so one bad exit can report several and is still
        // answered.
        translation t = walk(e.gpa);
        if (!t.ok() || t.physical != e.gpa)
            ADD_FAILURE() << "full exit through " << hex(e.gpa) << ", a page the guest has not identity-mapped";
        else if (t.encrypted)
            ADD_FAILURE() << "full exit through " << hex(e.gpa)
                          << ", a page the guest maps encrypted: the hypervisor reads ciphertext";
    }
    if (guest_snp()) {
        if (registered_frame != frame_of(e.gpa))
            ADD_FAILURE() << "full exit through the unregistered page " << hex(e.gpa);
        if (rmp_state(e.gpa).assigned)
            ADD_FAILURE() << "full exit through " << hex(e.gpa) << ", a page the hypervisor cannot read (private)";
    }
    u32 usage;
    u16 version;
    std::memcpy(&usage, e.page + ghcb_layout::USAGE, 4);
    std::memcpy(&version, e.page + ghcb_layout::PROTOCOL_VERSION, 2);
    if (usage != 0)
        ADD_FAILURE() << "full exit " << hex(e.exit_code) << " with usage " << usage;
    // Only version 0 is excused here; a wrong version other than 0 fails even for a handler with
    // this permission.
    bool unset_allowed = handler && handler->version_may_be_unset && version == 0;
    if (version != version_for_exits() && !unset_allowed)
        ADD_FAILURE() << "full exit " << hex(e.exit_code) << " with protocol version " << version << ", negotiated "
                      << version_for_exits();
    // A handler that takes more than the three exit words describes its inputs through contents,
    // or each extra field is reported as a fault.
    ghcb_contents contents = handler && handler->contents ? handler->contents(e) : exit_contents();
    EXPECT_TRUE(ghcb_holds_exactly(e.page, contents)) << "at full exit " << hex(e.exit_code);
}

void hypervisor::answer_full_exit(u64 gpa)
{
    // The hypervisor works on the page as it sees it, and the guest gets
    // back what that leaves.
    u8* memory = host(gpa, ghcb_layout::PAGE_SIZE);
    // The cipher undoes itself when applied again. For an encrypted page the handler sees
    // scrambled fields, and what it writes in clear reaches the guest scrambled, while bytes it
    // leaves alone come back unchanged.
    bool encrypted = mapped_encrypted(gpa);
    u8* page = memory;
    if (encrypted) {
        std::memcpy(ciphertext, memory, sizeof ciphertext);
        apply_memory_cipher(ciphertext, sizeof ciphertext, gpa);
        page = ciphertext;
    }
    answer_page(gpa, page);
    if (encrypted) {
        apply_memory_cipher(ciphertext, sizeof ciphertext, gpa);
        std::memcpy(memory, ciphertext, sizeof ciphertext);
    }
}

void hypervisor::answer_page(u64 gpa, u8* page)
{
    // The exit words are copied before the handler runs, because the status words later overwrite
    // two of them in the page and the log needs both.
    full_exit e{gpa, page, load64(page + ghcb_layout::SW_EXIT_CODE), load64(page + ghcb_layout::SW_EXIT_INFO_1),
                load64(page + ghcb_layout::SW_EXIT_INFO_2)};
    auto found = exit_handlers.find(e.exit_code);
    const exit_handler* handler = found == exit_handlers.end() ? nullptr : &found->second;
    check_full_exit(e, handler);

    if (handler && handler->answer) {
        handler->answer(e);
    } else {
        ADD_FAILURE() << "full exit " << hex(e.exit_code) << " that no handler answers";
        e.status_info_1 = 2;
    }
    // Replaces the guest's valid bits with the handler's, so the guest finds only the answered
    // fields marked and none of its own inputs.
    std::memcpy(page + ghcb_layout::VALID_BITMAP, e.output_bits, 16);
    // Runs after the bitmap is in place but before the status words are stored: it can still
    // change either, yet must set the status through e, as the page's copy is overwritten next.
    if (after_exit)
        after_exit(e);
    store64(page + ghcb_layout::SW_EXIT_INFO_1, e.status_info_1);
    store64(page + ghcb_layout::SW_EXIT_INFO_2, e.status_info_2);
    exit_log.push_back({gpa, e.exit_code, e.exit_info_1, e.exit_info_2, e.status_info_1, e.status_info_2});
}

boot::x86::pvalidate_status hypervisor::pvalidate(u64 address, u32 page_size, bool validate)
{
    boot::x86::pvalidate_status status{RMP_RESULT_OK, false};
    rmp_entry entry = rmp_state(address);
    // The tests go from malformed input to page state, and the first that applies decides.
    // Validating an assigned page twice succeeds both times, but the second call reports
    // state_unchanged, which a caller must look at besides the result.
    if ((address & 0xFFF) || page_size != boot::x86::RMP_PAGE_4K)
        status.result = RMP_RESULT_BAD_INPUT;
    else if (!entry.assigned)
        status.result = RMP_RESULT_NOT_ASSIGNED;
    else if (entry.validated == validate)
        status.state_unchanged = true;
    else
        set_rmp_state(address, {true, validate});
    pvalidate_log.push_back({address, page_size, validate, status.result, status.state_unchanged});
    return status;
}

u32 hypervisor::rmpadjust(u64 address, u32 page_size, u64 attributes)
{
    u32 result = RMP_RESULT_OK;
    // Only judges the call and leaves the page state alone. The low byte of the attributes is the
    // target level: at level 0 a target of 1 is granted and 0 is refused, and from any other level
    // all targets are refused.
    rmp_entry entry = rmp_state(address);
    if ((address & 0xFFF) || page_size != boot::x86::RMP_PAGE_4K)
        result = RMP_RESULT_BAD_INPUT;
    else if (!entry.assigned || !entry.validated)
        result = RMP_RESULT_NOT_ASSIGNED;
    else if (vmpl != 0 || (attributes & 0xFF) <= vmpl)
        result = RMP_RESULT_NOT_PERMITTED;
    rmpadjust_log.push_back({address, page_size, attributes, result});
    return result;
}

boot::x86::cpuid_regs hypervisor::cpuid_for(u32 leaf) const
{
    auto it = cpuid_answers.find(leaf);
    // A leaf the case has not prepared yields default registers and no failure.
    return it == cpuid_answers.end() ? boot::x86::cpuid_regs{} : it->second;
}

hypervisor& hv()
{
    static hypervisor instance;
    return instance;
}

// Assigns over the same object, so references from hv() stay good. The GHCB MSR lives in cpu() and
// keeps its value.
void reset_hypervisor() { hv() = hypervisor{}; }

} // namespace sim

// ---- the seam, answered by the model ----------------------------------------

namespace boot::x86 {

u64 read_ghcb_msr() { return sim::cpu().msrs[MSR_GHCB]; }
// Storing a request has no effect by itself; it is answered at the next vmgexit.
void write_ghcb_msr(u64 value) { sim::cpu().msrs[MSR_GHCB] = value; }
void vmgexit() { sim::hv().vmgexit(); }
pvalidate_status pvalidate(u64 address, u32 page_size, bool validate)
{
    return sim::hv().pvalidate(address, page_size, validate);
}
u32 rmpadjust(u64 address, u32 page_size, u64 attributes) { return sim::hv().rmpadjust(address, page_size, attributes); }

} // namespace boot::x86
