// The 32-bit #VC table and handler, run from the linked image under the
// unicorn emulator in 32-bit protected mode. The MSR-protocol exchange is
// played by a small hypervisor model: WRMSR/RDMSR of the GHCB MSR and
// VMGEXIT are caught before they execute.
#include "support/emulator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using image_test::protected_image;
using image_test::u32;
using image_test::u64;
using image_test::u8;

constexpr u64 IMAGE_BASE = 0x01000000; // where the "loader" put the image
constexpr u64 GDT_BASE = 0x00700000;
constexpr u64 STACK_BASE = 0x00800000;
constexpr u64 STACK_SIZE = 0x10000;
constexpr u64 SCRATCH_BASE = 0x00900000; // interrupted code lives here
constexpr u32 MSR_GHCB = 0xC0010130;

u64 image_symbol(const char* name) { return protected_image::get().symbol(name); }

// The hypervisor's half of the MSR protocol.
struct hypervisor_model {
    // The position in the array is the register index a request carries in bits 31:30, so the
    // order must not change.
    std::map<u32, std::array<u32, 4>> leaves; // EAX, EBX, ECX, EDX
    u64 bad_response_bits = 0;                // ORed into every CPUID answer
    // Every VMGEXIT request in order, terminations included, which is why tests expecting a
    // refusal count one more than the CPUID requests.
    std::vector<u64> requests;
    std::vector<std::pair<u32, u32>> terminations; // (set, code)

    // Takes the MSR value at VMGEXIT and returns the one that replaces it. With EBX of leaf
    // 0x8000001F set to 0x173, the request 0x8000001F40000004 selects register 1 and is answered
    // with 0x0000017340000005. An unknown request code is answered with 0.
    u64 answer(u64 request)
    {
        requests.push_back(request);
        u32 code = request & 0xFFF;
        if (code == 0x100) {
            // The reason set sits in bits 15:12 and the reason code in bits 23:16, so the plain
            // request 0x100 is recorded as (0, 0).
            terminations.emplace_back(u32(request >> 12) & 0xF, u32(request >> 16) & 0xFF);
            return request;
        }
        if (code != 0x004)
            return 0;
        u32 reg = u32(request >> 30) & 3;
        u32 leaf = u32(request >> 32);
        auto it = leaves.find(leaf);
        // A leaf the test did not fill in reads as zero in all four registers.
        u32 value = it == leaves.end() ? 0 : it->second[reg];
        // The register index comes back in bits 31:30, as sent.
        return (u64(value) << 32) | (u64(reg) << 30) | 0x005 | bad_response_bits;
    }
};

// The image at IMAGE_BASE in 32-bit protected mode, the hypervisor model
// behind the instructions it would exit on.
class emulator {
public:
    emulator()
    {
        if (!cpu_.ready())
            return;
        cpu_.map_image(IMAGE_BASE);
        cpu_.map(GDT_BASE, 0x1000);
        cpu_.map(STACK_BASE, STACK_SIZE);
        cpu_.map(SCRATCH_BASE, 0x1000);

        // Flat segments as the entry code sets them: 0x08 code, 0x18 data.
        cpu_.load_gdt(GDT_BASE, {0, 0x00CF9A000000FFFFull, 0, 0x00CF92000000FFFFull});
        for (int s : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES})
            cpu_.set(s, 0x18);
        cpu_.set(UC_X86_REG_CS, 0x08);
        // The callback keeps a pointer to this object, so the emulator must stay where it was
        // constructed.
        cpu_.on_instruction([this](u64 address) { on_instruction(address); });
    }

    bool ready() const { return cpu_.ready(); }

    u32 reg(int id) { return u32(cpu_.reg(id)); }
    void set(int id, u32 v) { cpu_.set(id, v); }
    uc_x86_mmr idtr() { return cpu_.table_register(UC_X86_REG_IDTR); }
    void write(u64 address, const void* data, u64 n) { cpu_.write(address, data, n); }
    std::vector<u8> read(u64 address, u64 n) { return cpu_.read(address, n); }
    void push(u32 v)
    {
        u32 sp = reg(UC_X86_REG_ESP) - 4;
        write(sp, &v, 4);
        set(UC_X86_REG_ESP, sp);
    }

    // Runs from start until the processor reaches stop (or halts twice).
    void run(u64 start, u64 stop)
    {
        uc_err e = cpu_.run(start, stop, 200000);
        EXPECT_EQ(e, UC_ERR_OK) << uc_strerror(e);
    }

    hypervisor_model hv;
    // One value serves both directions, as in the real MSR: WRMSR stores the request, VMGEXIT
    // replaces it with the answer and RDMSR reads that back.
    u64 ghcb_msr = 0;
    int other_msr_accesses = 0;
    int cpuid_executed = 0;
    int vmgexits = 0;
    int halts = 0;
    int resume_after_halts = 0; // HLT is stepped over this many times

private:
    // Called before each instruction executes. It recognises the ones to be modelled by their
    // bytes, applies their effect and moves EIP past them, so the emulated processor never runs
    // them. Anything else leaves skip at 0 and executes normally.
    void on_instruction(u64 address)
    {
        const auto b = cpu_.read(address, 4);
        u32 ecx = reg(UC_X86_REG_ECX);
        u64 skip = 0;
        if (b[0] == 0x0F && b[1] == 0x30) { // WRMSR
            if (ecx == MSR_GHCB)
                ghcb_msr = (u64(reg(UC_X86_REG_EDX)) << 32) | reg(UC_X86_REG_EAX);
            else
                other_msr_accesses++;
            skip = 2;
        } else if (b[0] == 0x0F && b[1] == 0x32) { // RDMSR
            if (ecx == MSR_GHCB) {
                set(UC_X86_REG_EAX, u32(ghcb_msr));
                set(UC_X86_REG_EDX, u32(ghcb_msr >> 32));
            } else {
                other_msr_accesses++;
            }
            skip = 2;
        } else if (b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x01 && b[3] == 0xD9) { // VMGEXIT
            vmgexits++;
            ghcb_msr = hv.answer(ghcb_msr);
            skip = 4;
        } else if (b[0] == 0x0F && b[1] == 0xA2) {
            // Only counted, not skipped. The tests expect zero, since the handler must get its
            // answers through the MSR instead of executing CPUID.
            cpuid_executed++;
        } else if (b[0] == 0xF4) {
            halts++;
            // With the default of 0 the first HLT ends the run. With 2, the first and second are
            // stepped over and the third stops the processor, with EIP left unmodified.
            if (halts > resume_after_halts) {
                cpu_.stop();
                return;
            }
            skip = 1;
        }
        if (skip)
            cpu_.set(UC_X86_REG_EIP, u32(address + skip));
    }

    image_test::emulator cpu_{image_test::emulator::mode::protected32};
};

// Symbols hold link-time offsets, while the emulated image sits at IMAGE_BASE.
u64 run_address(const char* name) { return IMAGE_BASE + image_symbol(name); }

constexpr u64 RETURN_ADDRESS = SCRATCH_BASE + 0x100; // holds HLT
constexpr u64 INTERRUPTED_CPUID = SCRATCH_BASE + 0x200;

class idt32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cpu.ready());
        const u8 halt = 0xF4, cpuid_then_halt[3] = {0x0F, 0xA2, 0xF4};
        cpu.write(RETURN_ADDRESS, &halt, 1);
        cpu.write(INTERRUPTED_CPUID, cpuid_then_halt, 3);
        cpu.set(UC_X86_REG_ESP, u32(STACK_BASE + STACK_SIZE - 0x100));
    }

    // Imitates a near call: the pushed address is where the function's RET lands, and reaching it
    // ends the run.
    void install()
    {
        cpu.push(u32(RETURN_ADDRESS));
        cpu.run(run_address("idt32_install"), RETURN_ADDRESS);
    }

    // The processor's #VC entry: EFLAGS, CS, EIP of the CPUID, error code;
    // then the handler named by gate 29 of the installed table.
    void raise_vc(u32 exit_code, u32 eax, u32 ecx)
    {
        // The gate can be read only after this, since the table is all zero until the install code
        // fills it.
        install();
        auto gate = cpu.read(run_address("idt32") + 29 * 8, 8);
        // A 32-bit gate splits the handler's offset: bytes 0 and 1 hold the low half, bytes 6 and
        // 7 the high half. Bytes 2 to 5 hold the selector and attributes.
        u32 handler = gate[0] | gate[1] << 8 | gate[6] << 16 | u32(gate[7]) << 24;
        cpu.set(UC_X86_REG_EAX, eax);
        cpu.set(UC_X86_REG_ECX, ecx);
        // Each register gets its own recognisable pattern, so one that the handler clobbers or
        // mixes up can be told apart.
        cpu.set(UC_X86_REG_EBX, 0xBBBBBBBB);
        cpu.set(UC_X86_REG_EDX, 0xDDDDDDDD);
        cpu.set(UC_X86_REG_ESI, 0x51515151);
        cpu.set(UC_X86_REG_EDI, 0xD1D1D1D1);
        cpu.set(UC_X86_REG_EBP, 0xB0B0B0B0);
        // Taken before the exception frame is pushed, because this is the value ESP must have
        // again after IRET.
        interrupted_esp = cpu.reg(UC_X86_REG_ESP);
        // No SS or ESP is pushed, as the processor does when the privilege level stays the same.
        // The error code goes last and ends up at the lowest address.
        cpu.push(0x2);  // EFLAGS
        cpu.push(0x08); // CS
        cpu.push(u32(INTERRUPTED_CPUID));
        cpu.push(exit_code);
        // CPUID is two bytes long, so a handled exception resumes at INTERRUPTED_CPUID + 2. A
        // refused one ends at the model's HLT instead.
        cpu.run(handler, INTERRUPTED_CPUID + 2);
    }

    void expect_terminated()
    {
        // Fatal on purpose: the lines below index the list and need its one entry.
        ASSERT_EQ(cpu.hv.terminations.size(), 1u);
        EXPECT_EQ(cpu.hv.terminations[0], std::make_pair(0u, 0u));
        EXPECT_EQ(cpu.hv.requests.back(), 0x100u) << "the plain reason-0 request";
        EXPECT_EQ(cpu.halts, 1);
        EXPECT_NE(cpu.reg(UC_X86_REG_EIP), INTERRUPTED_CPUID + 2) << "never returned";
    }

    emulator cpu;
    u32 interrupted_esp = 0;
};

TEST_F(idt32, InstallLoadsTheTableWithOnlyTheVcGate)
{
    install();
    u64 table = run_address("idt32");
    auto bytes = cpu.read(table, 256);
    u64 handler = run_address("vc_handler32");
    // Selector 0x08 is the flat code segment, and 0x8E marks a present, ring 0, 32-bit interrupt
    // gate.
    const u8 gate29[8] = {u8(handler), u8(handler >> 8), 0x08, 0x00, 0x00, 0x8E, u8(handler >> 16),
                          u8(handler >> 24)};
    for (int v = 0; v < 32; ++v)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(bytes[v * 8 + i], v == 29 ? gate29[i] : 0) << "gate " << v << " byte " << i;
    auto descriptor = cpu.read(run_address("idt32_descriptor"), 6);
    // The limit is the size minus one: 32 gates of 8 bytes make 256, hence 0xFF.
    EXPECT_EQ(descriptor[0] | descriptor[1] << 8, 0xFF);
    EXPECT_EQ(descriptor[2] | descriptor[3] << 8 | descriptor[4] << 16 | u32(descriptor[5]) << 24, table);
    // What LIDT put into the processor.
    EXPECT_EQ(cpu.idtr().base, table);
    EXPECT_EQ(cpu.idtr().limit, 0xFFu);
}

TEST_F(idt32, TheTableIsEmptyAtLoadInTheEarlyData)
{
    const auto& image = protected_image::get();
    u64 table = image_symbol("idt32"), descriptor = image_symbol("idt32_descriptor");
    EXPECT_GE(table, image_symbol("early_data_start"));
    EXPECT_LE(descriptor + 6, image_symbol("early_data_end"));
    EXPECT_EQ(image.bytes_at(table, 256), std::vector<unsigned char>(256, 0));
    // The limit is already in the file, while the base stays zero until the install code knows
    // where the image runs.
    EXPECT_EQ(image.bytes_at(descriptor, 6), (std::vector<unsigned char>{0xFF, 0x00, 0, 0, 0, 0}));
}

// EBX, ESI, EDI and EBP are the registers a 32-bit function must preserve for its caller, so each
// is given a value to check afterwards.
TEST_F(idt32, InstallTouchesNoHypervisorState)
{
    cpu.set(UC_X86_REG_EBX, 0x12345678);
    cpu.set(UC_X86_REG_ESI, 0x0BADF00D);
    cpu.set(UC_X86_REG_EDI, 0xFEEDFACE);
    cpu.set(UC_X86_REG_EBP, 0xCAFEBABE);
    u32 esp = cpu.reg(UC_X86_REG_ESP);
    install();
    EXPECT_EQ(cpu.vmgexits, 0);
    EXPECT_EQ(cpu.cpuid_executed, 0);
    EXPECT_EQ(cpu.ghcb_msr, 0u);
    EXPECT_EQ(cpu.other_msr_accesses, 0);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EBX), 0x12345678u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_ESI), 0x0BADF00Du);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EDI), 0xFEEDFACEu);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EBP), 0xCAFEBABEu);
    EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), esp) << "returned, return address popped";
}

TEST_F(idt32, CpuidIsAnsweredRegisterByRegisterAndSteppedOver)
{
    // EAX has bit 1 set, which reports SEV. The refusal case with EAX 0x1 shows what happens
    // without it.
    cpu.hv.leaves[0x8000001F] = {0x0001000F, 0x00000173, 0x000001FD, 0x00000001};
    raise_vc(0x72, 0x8000001F, 0);

    EXPECT_EQ(cpu.reg(UC_X86_REG_EIP), INTERRUPTED_CPUID + 2);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EAX), 0x0001000Fu);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EBX), 0x00000173u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_ECX), 0x000001FDu);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EDX), 0x00000001u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_ESI), 0x51515151u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EDI), 0xD1D1D1D1u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_EBP), 0xB0B0B0B0u);
    EXPECT_EQ(cpu.reg(UC_X86_REG_ESP), interrupted_esp) << "IRET took EIP, CS, EFLAGS; error code dropped";
    // EAX, EBX, ECX, EDX in this order, index in bits 31:30, leaf in 63:32.
    const std::vector<u64> expected = {0x8000001F00000004ull, 0x8000001F40000004ull, 0x8000001F80000004ull,
                                       0x8000001FC0000004ull};
    EXPECT_EQ(cpu.hv.requests, expected);
    EXPECT_TRUE(cpu.hv.terminations.empty());
    EXPECT_EQ(cpu.cpuid_executed, 0);
}

// Asks for sub-leaf 5 in ECX. Masking out the register index in bits 31:30 leaves only the leaf
// and the request code, so any trace of the 5 would break the comparison.
TEST_F(idt32, TheSubLeafIsNotPassedOn)
{
    cpu.hv.leaves[7] = {0, 0x029C67AF, 0x40000000, 0};
    raise_vc(0x72, 7, 5);
    ASSERT_EQ(cpu.hv.requests.size(), 4u);
    for (u64 r : cpu.hv.requests)
        EXPECT_EQ(r & ~u64(0xC0000000), 0x0000000700000004ull) << std::hex << r;
    EXPECT_EQ(cpu.reg(UC_X86_REG_EBX), 0x029C67AFu);
}

struct refusal {
    const char* name;
    u32 exit_code;
    u32 leaf;
    std::array<u32, 4> answer;
    u64 bad_response_bits;
    // How many CPUID requests are made before the handler gives up: 0 if the exit code is refused,
    // 1 if the first response is malformed, 4 if the values themselves are refused once all
    // registers are in.
    size_t cpuid_requests;
};

class idt32_refusal : public idt32, public ::testing::WithParamInterface<refusal> {};

TEST_P(idt32_refusal, EndsTheGuestWithTheGeneralReason)
{
    const auto& c = GetParam();
    cpu.hv.leaves[c.leaf] = c.answer;
    cpu.hv.bad_response_bits = c.bad_response_bits;
    raise_vc(c.exit_code, c.leaf, 0);
    expect_terminated();
    // The one added is the termination request, which the model logs in the same list.
    EXPECT_EQ(cpu.hv.requests.size(), c.cpuid_requests + 1);
}

// The malformed answers differ in one bit each: 0x2 turns the response code 0x005 into 0x007,
// while 0x1000 leaves the code intact and sets bit 12, outside both the code and the register
// index.
const refusal refusals[] = {
    {"ExitCodeOtherThanCpuid", 0x6E, 0, {0xD, 0, 0, 0}, 0, 0},
    {"MaximumExtendedLeafBelowTheEncryptionLeaf", 0x72, 0x80000000, {0x8000001E, 0, 0, 0}, 0, 4},
    {"EncryptionLeafWithoutSev", 0x72, 0x8000001F, {0x1, 0x173, 0, 0}, 0, 4},
    {"WrongResponseCode", 0x72, 1, {1, 2, 3, 4}, 0x2, 1},
    {"ReservedResponseBitsSet", 0x72, 1, {1, 2, 3, 4}, 0x1000, 1},
};
INSTANTIATE_TEST_SUITE_P(answers, idt32_refusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A hypervisor may inject #VC 0x72 wherever the guest is: only CPUID's own
// two bytes at the interrupted EIP are answered.
struct injected {
    const char* name;
    std::vector<u8> instruction;
};

class idt32_injected : public idt32, public ::testing::WithParamInterface<injected> {};

TEST_P(idt32_injected, EndsTheGuestWithoutAskingForCpuid)
{
    const auto& c = GetParam();
    // The leaf could be answered, so the refusal can only come from the bytes at the interrupted
    // EIP.
    cpu.hv.leaves[1] = {1, 2, 3, 4};
    // Replaces the CPUID that SetUp placed there and must come before raise_vc, which runs the
    // handler that inspects these bytes.
    cpu.write(INTERRUPTED_CPUID, c.instruction.data(), c.instruction.size());
    raise_vc(0x72, 1, 0);
    expect_terminated();
    EXPECT_EQ(cpu.hv.requests.size(), 1u) << "the termination request only";
}

// The last two come closest to CPUID: its bytes in reverse order, and a real CPUID whose prefix
// makes the first two bytes 66 0F instead of 0F A2.
const injected injections[] = {
    {"ACall", {0xE8, 0x10, 0x00, 0x00, 0x00}},
    {"AStore", {0x89, 0x07}},
    {"Rdtsc", {0x0F, 0x31}},
    {"CpuidMissingItsEscape", {0xA2, 0x0F}},
    {"PrefixedCpuid", {0x66, 0x0F, 0xA2}},
};
INSTANTIATE_TEST_SUITE_P(mismatches, idt32_injected, ::testing::ValuesIn(injections),
                         [](const auto& info) { return std::string(info.param.name); });

// The boundary partner of the refusal with 0x8000001E: a maximum of exactly 0x8000001F is
// accepted.
TEST_F(idt32, MaximumExtendedLeafThatReachesTheEncryptionLeafPasses)
{
    cpu.hv.leaves[0x80000000] = {0x8000001F, 0, 0, 0};
    raise_vc(0x72, 0x80000000, 0);
    EXPECT_TRUE(cpu.hv.terminations.empty());
    EXPECT_EQ(cpu.reg(UC_X86_REG_EAX), 0x8000001Fu);
}

// Two halts are stepped over, and each time the handler must ask again instead of running on. That
// makes three requests and three halts, the third ending the run.
TEST_F(idt32, TerminationIsRepeatedIfTheGuestIsEverResumed)
{
    cpu.resume_after_halts = 2;
    raise_vc(0x7B, 0, 0);
    EXPECT_EQ(cpu.hv.terminations.size(), 3u);
    EXPECT_EQ(cpu.halts, 3);
}

} // namespace
