// The GHCB #VC handler against a scripted malicious hypervisor. The input
// chooses the exit code of the injected #VC, the bytes at RIP, the
// interrupted registers and, exit by exit, what the hypervisor answers
// (status, register values and their valid bits, the shared buffer).
//
// Property: the registers and memory change only as the instruction at RIP
// names it, read here by a decoder of this file's own and checked against
// the exit code: CPUID only RAX, RBX, RCX and RDX; RDTSC RAX and RDX (RDTSCP
// RCX too); IN only the bits of RAX its size covers; INS only the elements
// at RDI within the count; OUTS and INS their pointer and, under REP, RCX;
// RIP by the instruction's length once it is complete. Anything else ends
// the guest with (0, 0) and changes nothing. The simulated hypervisor's own
// checks (exactly the exit's inputs in the page, the page mapped shared)
// hold at every exit.
#include "fuzz_support.h"

#include "support/vc_fixture.h"

#include <gtest/gtest-spi.h>

#include <cstdio>
#include <vector>

namespace {

using namespace boot;
using namespace vc_testing;

struct input_reader {
    const u8* data;
    size_t size;

    // Zero once the input is used up: an honest, successful answer.
    u8 byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    u64 word()
    {
        u64 v = 0;
        for (int i = 0; i < 8; ++i)
            v |= u64(byte()) << (8 * i);
        return v;
    }
};

// ---- the instruction at RIP, as this target reads it --------------------------

enum class kind { other, cpuid, rdtsc, rdtscp, port };

struct instruction {
    kind what = kind::other;
    u64 length = 0;
    bool in = false, string = false, port_from_dx = false, rep = false;
    u64 size = 1;            // data size in bytes
    u64 address_mask = ~0ull; // the count register's width
    u8 immediate = 0;
};

bool is_legacy_prefix(u8 b)
{
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3: return true;
    default: return false;
    }
}

// b: the 15 bytes at RIP and zeros behind them, so that an opcode cut short
// reads on without leaving the buffer.
instruction read_instruction(const u8* b)
{
    static const u8 emulation_prefixes[2][5] = {{0x0F, 0x0B, 'x', 'e', 'n'}, {0x0F, 0x0B, 'q', 'h', 'x'}};
    instruction r;
    u64 i = 0;
    for (auto& p : emulation_prefixes)
        if (std::memcmp(b, p, 5) == 0)
            i = 5;
    bool operand16 = false, address32 = false;
    for (; i < 15 && is_legacy_prefix(b[i]); ++i) {
        operand16 |= b[i] == 0x66;
        address32 |= b[i] == 0x67;
        r.rep |= b[i] == 0xF2 || b[i] == 0xF3;
    }
    bool rex_w = false;
    if (i < 15 && (b[i] & 0xF0) == 0x40)
        rex_w = b[i++] & 0x08;
    u8 op = b[i];
    if (op == 0x0F && b[i + 1] == 0xA2)
        r = {kind::cpuid, i + 2};
    else if (op == 0x0F && b[i + 1] == 0x31)
        r = {kind::rdtsc, i + 2};
    else if (op == 0x0F && b[i + 1] == 0x01 && b[i + 2] == 0xF9)
        r = {kind::rdtscp, i + 3};
    else if ((op >= 0x6C && op <= 0x6F) || (op >= 0xE4 && op <= 0xE7) || (op >= 0xEC && op <= 0xEF)) {
        r.what = kind::port;
        r.string = op <= 0x6F;
        r.in = r.string ? op <= 0x6D : (op & 2) == 0;
        r.port_from_dx = r.string || op >= 0xEC;
        bool wide = op & 1;
        r.size = !wide ? 1 : (operand16 && !rex_w) ? 2 : 4;
        r.address_mask = address32 ? 0xFFFFFFFFull : ~0ull;
        r.immediate = r.port_from_dx ? 0 : b[i + 1];
        r.length = i + (r.port_from_dx ? 1 : 2);
    }
    if (r.length > 15)
        return {};
    return r;
}

kind kind_of_exit(u64 exit_code)
{
    switch (exit_code) {
    case 0x72: return kind::cpuid;
    case 0x6E: return kind::rdtsc;
    case 0x87: return kind::rdtscp;
    case 0x7B: return kind::port;
    default: return kind::other;
    }
}

// ---- the malicious hypervisor ---------------------------------------------------

constexpr u64 GHCB_RAX = 0x1F8, GHCB_RCX = 0x308, GHCB_RDX = 0x310, GHCB_RBX = 0x318;
constexpr u64 SHARED_BUFFER_SIZE = 0x7F0;

// What the guest found in the page after an exit.
struct answer {
    u64 rax, rbx, rcx, rdx;
    std::vector<u8> shared_buffer;
};

struct script {
    input_reader* in = nullptr;
    std::vector<answer> answers;
};
script the_script;

void store(u8* page, u64 offset, u64 value) { std::memcpy(page + offset, &value, 8); }
u64 load(const u8* page, u64 offset)
{
    u64 v;
    std::memcpy(&v, page + offset, 8);
    return v;
}

// After the honest answer: a mode byte per exit rewrites the status, the
// registers and their valid bits, the shared buffer, the valid bitmap.
void tamper(sim::full_exit& e)
{
    input_reader& in = *the_script.in;
    u8 mode = in.byte();
    switch (mode & 3) {
    case 1: e.status_info_1 = 1; e.status_info_2 = in.word(); break; // an event to inject
    case 2: e.status_info_1 = in.word(); e.status_info_2 = in.word(); break;
    case 3: e.status_info_1 = in.word() << 32; e.status_info_2 = in.word(); break; // done, garbage above
    default: break;
    }
    if (mode & 4) {
        u8 valid = in.byte();
        const u64 registers[4] = {GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX};
        for (int i = 0; i < 4; ++i) {
            store(e.page, registers[i], in.word());
            e.set_valid(registers[i], (valid >> i) & 1);
        }
    }
    if (mode & 8) {
        u8 period = in.byte();
        std::vector<u8> pattern(period ? period : 1);
        for (auto& b : pattern)
            b = in.byte();
        for (u64 i = 0; i < SHARED_BUFFER_SIZE; ++i)
            e.shared_buffer()[i] = pattern[i % pattern.size()];
    }
    if (mode & 16)
        for (u64 bit = 0; bit < 128; ++bit)
            if (in.byte() & 1)
                e.set_valid(bit * 8, true);
}

void record(const sim::full_exit& e)
{
    the_script.answers.push_back({load(e.page, GHCB_RAX), load(e.page, GHCB_RBX), load(e.page, GHCB_RCX),
                                  load(e.page, GHCB_RDX),
                                  std::vector<u8>(e.shared_buffer(), e.shared_buffer() + SHARED_BUFFER_SIZE)});
}

// ---- the property ------------------------------------------------------------------

u64 size_mask(u64 size) { return size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1; }

struct outcome {
    const register_frame& before;
    const register_frame& after;
    const std::vector<u8>& memory_before;
    const std::vector<u8>& memory_after;
    const instruction& insn;
    bool direction_down;
};

// The frame and memory the emulation of insn must leave.
void expect_emulated(const outcome& o)
{
    register_frame want = o.before;
    std::vector<u8> memory = o.memory_before;
    auto& exits = sim::hv().exit_log;
    auto& answers = the_script.answers;
    bool complete = true;

    switch (o.insn.what) {
    case kind::cpuid:
    case kind::rdtsc:
    case kind::rdtscp: {
        fuzz::check(exits.size() == 1 && answers.size() == 1);
        const answer& a = answers[0];
        want.rax = u32(a.rax);
        want.rdx = u32(a.rdx);
        if (o.insn.what == kind::cpuid)
            want.rbx = u32(a.rbx);
        if (o.insn.what != kind::rdtsc)
            want.rcx = u32(a.rcx);
        break;
    }
    case kind::port: {
        u64 port = o.insn.port_from_dx ? u16(o.before.rdx) : o.insn.immediate;
        u64 count = !o.insn.string ? 1 : o.insn.rep ? o.before.rcx & o.insn.address_mask : 1;
        u64 limit = 2032 / o.insn.size;
        u64 n = count < limit ? count : limit;
        fuzz::check(exits.size() == (n ? 1u : 0u));
        if (n) {
            const auto& sent = sim::vc().io.at(0);
            fuzz::check((sent.exit_info_1 & 1) == o.insn.in);
            fuzz::check(((sent.exit_info_1 >> 4) & 7) == (o.insn.size == 1 ? 1u : o.insn.size == 2 ? 2u : 4u));
            fuzz::check(sent.exit_info_1 >> 16 == port);
        }
        if (!o.insn.string) {
            if (o.insn.in) {
                u64 value = answers.at(0).rax & size_mask(o.insn.size);
                want.rax = o.insn.size == 4 ? value : (o.before.rax & ~size_mask(o.insn.size)) | value;
            } else {
                fuzz::check(sim::vc().io.at(0).rax == (o.before.rax & size_mask(o.insn.size)));
            }
            break;
        }
        u64& pointer = o.insn.in ? want.rdi : want.rsi;
        for (u64 i = 0; i < n; ++i) {
            u64 element = o.direction_down ? pointer - i * o.insn.size : pointer + i * o.insn.size;
            u8* at = memory.data() + (element - DATA);
            if (o.insn.in)
                std::memcpy(at, answers.at(0).shared_buffer.data() + i * o.insn.size, o.insn.size);
            else
                fuzz::check(std::memcmp(at, sim::vc().io.at(0).sent.data() + i * o.insn.size, o.insn.size) == 0);
        }
        pointer = o.direction_down ? pointer - n * o.insn.size : pointer + n * o.insn.size;
        if (o.insn.rep) {
            want.rcx -= n;
            complete = (want.rcx & o.insn.address_mask) == 0;
        }
        break;
    }
    case kind::other: fuzz::check(false);
    }
    if (complete)
        want.rip += o.insn.length;
    fuzz::check(std::memcmp(&want, &o.after, sizeof want) == 0);
    fuzz::check(memory == o.memory_after);
}

// The bytes at RIP: a form byte puts in front what random bytes rarely
// spell (a VEX or EVEX escape, a forced-emulation prefix, REX, a legacy
// prefix), raw bytes follow up to 15.
std::vector<u8> instruction_bytes(input_reader& in)
{
    static const u8 legacy[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
    u8 form = in.byte();
    std::vector<u8> b;
    switch (form & 7) {
    case 1: b = {0xC5}; break;
    case 2: b = {0xC4}; break;
    case 3: b = {0x62}; break;
    case 4: b = {0x0F, 0x0B, 'x', 'e', 'n'}; break;
    case 5: b = {0x0F, 0x0B, 'q', 'h', 'x'}; break;
    case 6: b = {u8(0x40 | form >> 4)}; break;
    case 7: b = {legacy[(form >> 4) % sizeof legacy]}; break;
    default: break;
    }
    while (b.size() < u64(MAX_INSN_LENGTH))
        b.push_back(in.byte());
    return b;
}

// Pointers for string I/O stay in the middle of the data, so that a whole
// buffer load either way lies inside it.
u64 data_pointer(input_reader& in) { return DATA + 0x1000 + (in.byte() | u64(in.byte()) << 8) % 0x2000; }

std::vector<u8> data_memory()
{
    const u8* memory = sim::host(DATA, DATA_SIZE);
    return {memory, memory + DATA_SIZE};
}

void report_and_abort(const ::testing::TestPartResultArray& failures)
{
    for (int i = 0; i < failures.size(); ++i)
        std::fprintf(stderr, "%s\n", failures.GetTestPartResult(i).message());
    std::abort();
}

constexpr u64 emulated_exits[4] = {0x72, 0x6E, 0x87, 0x7B};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const fuzz::u8* data, size_t size)
{
    ::testing::TestPartResultArray failures;
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    input_reader in{data, size};

    vc_guest guest;
    guest.start();
    // Mostly the four emulated exits; one selector in four an exit code of
    // the input's choosing.
    u8 selector = in.byte();
    u64 exit_code = (selector & 0xC0) == 0xC0 ? in.byte() | u64(in.byte()) << 8 : emulated_exits[selector & 3];
    u8 flags = in.byte();
    if (flags & 2) {
        sim::cpu().msrs[MSR_SEV_STATUS] = 0x7;
        sev_status_bits = 0x7;
        sim::hv().registered_frame = sim::hypervisor::frame_of(guest.ghcb_address());
        sim::hv().set_rmp_state(guest.ghcb_address(), {false, false});
    }
    const std::vector<u8> bytes = instruction_bytes(in);
    guest.place(bytes);
    register_frame& f = guest.frame;
    f.rax = in.word();
    f.rbx = in.word();
    f.rcx = in.word();
    f.rdx = in.word();
    f.rsi = data_pointer(in);
    f.rdi = data_pointer(in);
    f.rbp = 0xB0B0B0B0B0B0B0B0;
    f.r8 = 0x0808080808080808;
    f.r15 = 0x1515151515151515;
    f.rsp = 0x7FF000;
    f.cs = 0x10;
    f.ss = 0x18;
    f.error_code = exit_code;
    f.rflags = 0x2 | (flags & 1 ? FLAGS_DF : 0);
    u8* memory = sim::host(DATA, DATA_SIZE);
    for (u64 i = 0; i < DATA_SIZE; ++i)
        memory[i] = u8(i * 7 + 3);

    the_script = {&in, {}};
    auto honest = sim::hv().after_exit;
    sim::hv().after_exit = [honest](sim::full_exit& e) {
        if (honest)
            honest(e);
        tamper(e);
        record(e);
    };

    const register_frame before = f;
    const std::vector<u8> memory_before = data_memory();
    bool terminated = guest.again(exit_code);
    const std::vector<u8> memory_after = data_memory();
    if (failures.size() != 0)
        report_and_abort(failures);

    if (terminated) {
        // Nonsense, or an answer the handler refused: the guest ends as it
        // was.
        fuzz::check(guest.terminated_with_vc_failure());
        fuzz::check(std::memcmp(&before, &f, sizeof f) == 0);
        fuzz::check(memory_before == memory_after);
    } else {
        u8 padded[MAX_INSN_LENGTH + 3] = {};
        std::memcpy(padded, bytes.data(), MAX_INSN_LENGTH);
        instruction insn = read_instruction(padded);
        fuzz::check(insn.what != kind::other && insn.what == kind_of_exit(exit_code));
        expect_emulated({before, f, memory_before, memory_after, insn, (flags & 1) != 0});
    }
    guest.stop();
    if (failures.size() != 0)
        report_and_abort(failures);
    return 0;
}
