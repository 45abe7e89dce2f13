#include "guest/vc_handler.h"

#include "arch/x86/cpu.h"
#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "guest/ghcb.h"
#include "guest/insn_decoder.h"
#include "guest/sev_cpuid.h"

namespace boot {

// Counts the #VC handlers running. The early handler runs before the image
// moves, so the count lives in the initialised data the move copies (it is
// 0 whenever no handler runs).
BOOT_EARLY_DATA u32 vc_handler_nesting = 0;

bool vc_handler_active() { return vc_handler_nesting != 0; }

[[noreturn]] void vc_terminate() { ghcb_msr_request_termination(REASON_SET_GENERAL, REASON_VC_FAILURE); }

namespace {

// A #VC inside a #VC handler means the handler itself executed an
// intercepted instruction: answering it would need the very state the outer
// handler is building. End the guest through the MSR protocol instead.
void enter_handler()
{
    if (vc_handler_nesting != 0)
        vc_terminate();
    vc_handler_nesting = 1;
}

void leave_handler() { vc_handler_nesting = 0; }

// The two answers the entry code relies on; checked by the handlers that
// serve it (the early one), not by the GHCB handler.
void check_encryption_leaves(u32 leaf, u32 eax)
{
    if (leaf == LEAF_EXTENDED_MAX && eax < LEAF_ENCRYPTION)
        vc_terminate();
    if (leaf == LEAF_ENCRYPTION && !(eax & ENCRYPTION_SEV_SUPPORTED))
        vc_terminate();
}

// The hypervisor may inject a #VC with an error code of its choosing, so
// the exit code alone says nothing about the instruction at RIP: a handler
// emulates only the instruction the exit stands for.
constexpr u8 OPCODE_ESCAPE = 0x0F;
constexpr u8 OPCODE_CPUID = 0xA2;
constexpr u8 OPCODE_RDTSC = 0x31;
constexpr u8 OPCODE_GROUP_7 = 0x01;
constexpr u8 MODRM_RDTSCP = 0xF9;

// Before anything is decoded: CPUID is exactly its two bytes.
bool cpuid_at(u64 rip)
{
    const u8* bytes = static_cast<const u8*>(phys::map(rip, 2));
    return bytes[0] == OPCODE_ESCAPE && bytes[1] == OPCODE_CPUID;
}

void write_answer(register_frame* frame, const cpuid_record& r)
{
    frame->rax = r.eax;
    frame->rbx = r.ebx;
    frame->rcx = r.ecx;
    frame->rdx = r.edx;
}

// ---- the GHCB handler ------------------------------------------------------

// The page starts every exchange empty: SW_EXITCODE and the valid bitmap,
// and with them every field an earlier exit left (its inputs, the
// hypervisor's answers, string data), so that the hypervisor sees exactly
// what this exit needs.
void begin_exchange(ghcb_page* ghcb) { mem_fill(ghcb, 0, sizeof *ghcb); }

struct emulation {
    register_frame* frame;
    ghcb_page* ghcb;
    vc_context* context;
    const x86_decode_state& insn;
};

// A full exit that must succeed; its answers are checked by the caller.
void submit_or_terminate(const emulation& e, u64 exit_code, u64 info1, u64 info2)
{
    if (ghcb_submit_exit(e.ghcb, e.context, exit_code, info1, info2) != ghcb_call_result::success)
        vc_terminate();
}

void require_valid(const ghcb_page* ghcb, ghcb_field field)
{
    if (!ghcb_is_valid(ghcb, field))
        vc_terminate();
}

// The hypervisor's register answers are 32-bit values: the instructions
// emulated here write 32-bit registers, whose upper halves become zero.
u64 answer32(const ghcb_page* ghcb, ghcb_field field) { return u32(ghcb_get(ghcb, field)); }

// Result of an emulation: whether the instruction is complete (RIP moves on).
enum class step { complete, again };

step emulate_cpuid(const emulation& e)
{
    cpuid_record r{};
    r.leaf = u32(e.frame->rax);
    r.subleaf = u32(e.frame->rcx);
    s32 result = cpuid_table_resolve(e.ghcb, e.context, &r);
    if (result == 0) {
        write_answer(e.frame, r);
        return step::complete;
    }
    if (result != CPUID_NO_TABLE)
        vc_terminate();

    // Only the instruction's inputs, EAX and ECX, go to the hypervisor.
    ghcb_set(e.ghcb, ghcb_field::rax, r.leaf);
    ghcb_set(e.ghcb, ghcb_field::rcx, r.subleaf);
    ghcb_set(e.ghcb, ghcb_field::xcr0, guest_xcr0());
    submit_or_terminate(e, EXIT_CPUID, 0, 0);
    require_valid(e.ghcb, ghcb_field::rax);
    require_valid(e.ghcb, ghcb_field::rbx);
    require_valid(e.ghcb, ghcb_field::rcx);
    require_valid(e.ghcb, ghcb_field::rdx);
    e.frame->rax = answer32(e.ghcb, ghcb_field::rax);
    e.frame->rbx = answer32(e.ghcb, ghcb_field::rbx);
    e.frame->rcx = answer32(e.ghcb, ghcb_field::rcx);
    e.frame->rdx = answer32(e.ghcb, ghcb_field::rdx);
    return step::complete;
}

step emulate_timestamp(const emulation& e, u64 exit_code)
{
    submit_or_terminate(e, exit_code, 0, 0);
    require_valid(e.ghcb, ghcb_field::rax);
    require_valid(e.ghcb, ghcb_field::rdx);
    if (exit_code == EXIT_RDTSCP)
        require_valid(e.ghcb, ghcb_field::rcx);
    e.frame->rax = answer32(e.ghcb, ghcb_field::rax);
    e.frame->rdx = answer32(e.ghcb, ghcb_field::rdx);
    if (exit_code == EXIT_RDTSCP)
        e.frame->rcx = answer32(e.ghcb, ghcb_field::rcx);
    return step::complete;
}

// ---- port I/O --------------------------------------------------------------

struct port_instruction {
    bool in;
    bool string;
    bool port_from_dx;
    bool wide; // 16 or 32 bits by the operand size, else 8
};

bool classify_port_instruction(u8 opcode, port_instruction& p)
{
    switch (opcode) {
    case 0x6C: p = {true, true, true, false}; return true;   // INSB
    case 0x6D: p = {true, true, true, true}; return true;    // INSW, INSD
    case 0x6E: p = {false, true, true, false}; return true;  // OUTSB
    case 0x6F: p = {false, true, true, true}; return true;   // OUTSW, OUTSD
    case 0xE4: p = {true, false, false, false}; return true; // IN AL, imm8
    case 0xE5: p = {true, false, false, true}; return true;  // IN eAX, imm8
    case 0xE6: p = {false, false, false, false}; return true; // OUT imm8, AL
    case 0xE7: p = {false, false, false, true}; return true; // OUT imm8, eAX
    case 0xEC: p = {true, false, true, false}; return true;  // IN AL, DX
    case 0xED: p = {true, false, true, true}; return true;   // IN eAX, DX
    case 0xEE: p = {false, false, true, false}; return true; // OUT DX, AL
    case 0xEF: p = {false, false, true, true}; return true;  // OUT DX, eAX
    default: return false;
    }
}

bool has_rep_prefix(const x86_decode_state& insn)
{
    for (u32 i = 0; i < MAX_LEGACY_PREFIXES; ++i)
        if (insn.legacy_prefixes.bytes[i] == 0xF2 || insn.legacy_prefixes.bytes[i] == 0xF3)
            return true;
    return false;
}

u64 element_bytes(const port_instruction& p, const x86_decode_state& insn)
{
    if (!p.wide)
        return 1;
    return insn.operand_size == 2 ? 2 : 4;
}

u64 address_size_bit(u8 address_size)
{
    switch (address_size) {
    case 2: return IOIO_ADDRESS_16;
    case 4: return IOIO_ADDRESS_32;
    default: return IOIO_ADDRESS_64;
    }
}

u64 ioio_exit_info(const port_instruction& p, const x86_decode_state& insn, u64 size, u16 port)
{
    u64 info = 0;
    if (p.in)
        info |= IOIO_IN;
    if (p.string)
        info |= IOIO_STRING;
    if (has_rep_prefix(insn))
        info |= IOIO_REP;
    info |= size == 1 ? IOIO_DATA_8 : size == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    info |= address_size_bit(insn.address_size);
    u64 segment = (p.string && !p.in) ? IOIO_SEGMENT_DS : IOIO_SEGMENT_ES;
    info |= segment << IOIO_SEGMENT_SHIFT;
    info |= u64(port) << IOIO_PORT_SHIFT;
    return info;
}

u64 size_mask(u64 size) { return size == 8 ? ~u64(0) : (u64(1) << (8 * size)) - 1; }

step emulate_port_value(const emulation& e, const port_instruction& p, u64 size, u64 info)
{
    ghcb_set(e.ghcb, ghcb_field::rax, p.in ? 0 : e.frame->rax & size_mask(size));
    submit_or_terminate(e, EXIT_IOIO, info, 0);
    if (!p.in)
        return step::complete;
    require_valid(e.ghcb, ghcb_field::rax);
    u64 value = ghcb_get(e.ghcb, ghcb_field::rax);
    if (size == 4)
        e.frame->rax = u32(value);
    else
        e.frame->rax = (e.frame->rax & ~size_mask(size)) | (value & size_mask(size));
    return step::complete;
}

// The count register of a string instruction is as wide as its address
// size: the whole RCX with 64-bit addresses, ECX otherwise.
u64 count_mask(u8 address_size) { return address_size == 8 ? ~u64(0) : 0xFFFFFFFFu; }

u8* element_at(u64 base, u64 index, u64 size, bool backwards)
{
    u64 offset = index * size;
    return static_cast<u8*>(phys::map(backwards ? base - offset : base + offset, size));
}

step emulate_port_string(const emulation& e, const port_instruction& p, u64 size, u64 info)
{
    register_frame* f = e.frame;
    bool rep = info & IOIO_REP;
    bool backwards = f->rflags & x86::FLAGS_DIRECTION;
    u64 limit = STRING_IO_BUFFER_BYTES / size;
    u64 count = rep ? f->rcx & count_mask(e.insn.address_size) : 1;
    u64 n = count < limit ? count : limit;
    u64& pointer = p.in ? f->rdi : f->rsi;
    u8* buffer = e.ghcb->shared_buffer;

    if (n != 0) {
        if (!p.in)
            for (u64 i = 0; i < n; ++i)
                memcpy(buffer + i * size, element_at(pointer, i, size, backwards), size);
        ghcb_set(e.ghcb, ghcb_field::sw_scratch, phys::address_of(buffer));
        submit_or_terminate(e, EXIT_IOIO, info, n);
        if (p.in)
            for (u64 i = 0; i < n; ++i)
                memcpy(element_at(pointer, i, size, backwards), buffer + i * size, size);
        pointer = backwards ? pointer - n * size : pointer + n * size;
    }

    if (!rep)
        return step::complete;
    f->rcx -= n;
    // The remaining elements raise the next #VC when the instruction runs
    // again.
    return (f->rcx & count_mask(e.insn.address_size)) == 0 ? step::complete : step::again;
}

step emulate_port_io(const emulation& e)
{
    port_instruction p;
    if (!classify_port_instruction(e.insn.opcode.bytes[0], p))
        vc_terminate();
    u64 size = element_bytes(p, e.insn);
    u16 port = p.port_from_dx ? u16(e.frame->rdx) : u16(u8(e.insn.imm1.value));
    u64 info = ioio_exit_info(p, e.insn, size, port);
    return p.string ? emulate_port_string(e, p, size, info) : emulate_port_value(e, p, size, info);
}

bool is_escaped_opcode(const x86_decode_state& insn, u8 second)
{
    return insn.vex.nbytes == 0 && insn.opcode.nbytes == 2 && insn.opcode.bytes[0] == OPCODE_ESCAPE &&
           insn.opcode.bytes[1] == second;
}

bool instruction_matches_exit(const x86_decode_state& insn, u64 exit_code)
{
    port_instruction p;
    switch (exit_code) {
    case EXIT_CPUID: return is_escaped_opcode(insn, OPCODE_CPUID);
    case EXIT_RDTSC: return is_escaped_opcode(insn, OPCODE_RDTSC);
    case EXIT_RDTSCP:
        return is_escaped_opcode(insn, OPCODE_GROUP_7) && insn.modrm.nbytes == 1 &&
               insn.modrm.bytes[0] == MODRM_RDTSCP;
    // Only the legacy one-byte forms: VEX and EVEX reuse their opcode bytes.
    case EXIT_IOIO:
        return insn.vex.nbytes == 0 && insn.opcode.nbytes == 1 && classify_port_instruction(insn.opcode.bytes[0], p);
    default: return false;
    }
}

bool is_exception_intercept(u64 exit_code)
{
    return exit_code >= EXIT_EXCEPTION_FIRST && exit_code <= EXIT_EXCEPTION_LAST;
}

} // namespace
} // namespace boot

using namespace boot;

extern "C" {

void early_vc_exception_handler(register_frame* frame, u64 exit_code)
{
    enter_handler();
    if (exit_code != EXIT_CPUID || !cpuid_at(frame->rip))
        vc_terminate();

    cpuid_record r{};
    r.leaf = u32(frame->rax);
    r.subleaf = u32(frame->rcx);
    s32 result = cpuid_table_resolve(nullptr, nullptr, &r);
    if (result == CPUID_NO_TABLE)
        result = msr_protocol_cpuid(&r);
    if (result != 0)
        vc_terminate();

    write_answer(frame, r);
    check_encryption_leaves(r.leaf, r.eax);
    frame->rip += 2; // CPUID, checked to be its two bytes; nothing is decoded this early
    leave_handler();
}

void ghcb_vc_exception_handler(register_frame* frame, u64 exit_code)
{
    enter_handler();
    if (!active_ghcb && !ghcb_page_prepare())
        vc_terminate();
    ghcb_page* ghcb = active_ghcb;
    begin_exchange(ghcb);
    vc_context context;
    mem_fill(&context, 0, sizeof context);
    context.frame = frame;

    if (is_exception_intercept(exit_code))
        vc_terminate();

    u8 bytes[MAX_INSN_LENGTH];
    memcpy(bytes, phys::map(frame->rip, MAX_INSN_LENGTH), MAX_INSN_LENGTH);
    if (decoder_decode_instruction(&context.insn, bytes, MAX_INSN_LENGTH, 1) < 0)
        vc_terminate();
    if (!instruction_matches_exit(context.insn, exit_code))
        vc_terminate();

    emulation e{frame, ghcb, &context, context.insn};
    step done;
    switch (exit_code) {
    case EXIT_CPUID: done = emulate_cpuid(e); break;
    case EXIT_RDTSC:
    case EXIT_RDTSCP: done = emulate_timestamp(e, exit_code); break;
    case EXIT_IOIO: done = emulate_port_io(e); break;
    default: vc_terminate();
    }
    // The decoded length counts every prefix, a forced-emulation prefix too.
    if (done == step::complete)
        frame->rip += context.insn.total_length;
    leave_handler();
}

} // extern "C"
