// A hypervisor may inject a #VC with any error code: whatever exit code
// arrives, a handler emulates only the instruction that exit stands for.
// Anything else at RIP ends the guest with (0, 0) before a register, a byte
// of memory or a port changes.
#include "support/vc_fixture.h"

namespace vc_testing {
namespace {

struct injected {
    const char* name;
    std::vector<u8> instruction;
    u64 exit_code;
};

class injected_exit : public vc_machine, public ::testing::WithParamInterface<injected> {
protected:
    void SetUp() override
    {
        vc_machine::SetUp();
        // Every register distinct, so that any write shows; RDI and RSI
        // point into memory a string form would use.
        u64* r = &frame.r15;
        for (u64 i = 0; i < sizeof frame / 8; ++i)
            r[i] = 0x0101010101010101ull * (i + 1);
        frame.rsi = DATA + 0x100;
        frame.rdi = DATA + 0x200;
        frame.rcx = 4;
        frame.rdx = 0x60;
        frame.rflags = 0x2;
        std::memset(sim::host(DATA, DATA_SIZE), 0x5A, DATA_SIZE);
        // Answers a hypervisor would give had the exit been real.
        sim::cpuid_exits().answers[{u32(frame.rax), u32(frame.rcx)}] = {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
        sim::vc().tsc = 0x1122334455667788ull;
    }

    void expect_untouched(const register_frame& before)
    {
        EXPECT_TRUE(terminated_with_vc_failure());
        EXPECT_EQ(std::memcmp(&frame, &before, sizeof frame), 0) << "the interrupted registers changed";
        EXPECT_EQ(std::vector<u8>(sim::host(DATA, DATA_SIZE), sim::host(DATA, DATA_SIZE) + DATA_SIZE),
                  std::vector<u8>(DATA_SIZE, 0x5A))
            << "memory changed";
        EXPECT_TRUE(sim::hv().exit_log.empty()) << "the hypervisor was asked";
        EXPECT_TRUE(sim::port_trace().empty());
    }
};

TEST_P(injected_exit, GhcbHandlerEndsTheGuestUntouched)
{
    const auto& c = GetParam();
    place(c.instruction);
    register_frame before = frame;
    EXPECT_TRUE(again(c.exit_code));
    expect_untouched(before);
}

const injected injections[] = {
    {"RdtscExitOnACall", {0xE8, 0x10, 0x00, 0x00, 0x00}, 0x6E},
    {"CpuidExitOnAStore", {0x48, 0x89, 0x07}, 0x72},
    {"CpuidExitOnRdtsc", {0x0F, 0x31}, 0x72},
    {"CpuidExitOnACpuidMissingItsEscape", {0xA2}, 0x72},
    {"RdtscExitOnRdtscp", {0x0F, 0x01, 0xF9}, 0x6E},
    {"RdtscpExitOnRdtsc", {0x0F, 0x31}, 0x87},
    {"RdtscpExitOnAnotherGroup7Instruction", {0x0F, 0x01, 0xD9}, 0x87},
    {"PortIoExitOnVexInsb", {0xC5, 0xF9, 0x6C, 0xC0}, 0x7B},
    {"PortIoExitOnVexOutsb", {0xC5, 0xF9, 0x6E, 0xC0}, 0x7B},
    {"PortIoExitOnThreeByteVex", {0xC4, 0xE1, 0x79, 0x6E, 0xC0}, 0x7B},
    {"PortIoExitOnEvex", {0x62, 0xF1, 0x7D, 0x08, 0x6E, 0xC0}, 0x7B},
    {"PortIoExitOnAnEscapedOpcode", {0x0F, 0xEC, 0xC0}, 0x7B},
    {"PortIoExitOnCpuid", {0x0F, 0xA2}, 0x7B},
};
INSTANTIATE_TEST_SUITE_P(mismatches, injected_exit, ::testing::ValuesIn(injections),
                         [](const auto& info) { return std::string(info.param.name); });

// The early handler emulates CPUID only and decodes nothing: only CPUID's
// two bytes themselves pass, since it steps over exactly two.
const injected early_injections[] = {
    {"CpuidExitOnACall", {0xE8, 0x10, 0x00, 0x00, 0x00}, 0x72},
    {"CpuidExitOnAStore", {0x48, 0x89, 0x07}, 0x72},
    {"CpuidExitOnRdtsc", {0x0F, 0x31}, 0x72},
    {"CpuidExitOnACpuidMissingItsEscape", {0xA2}, 0x72},
    {"CpuidWithAPrefix", {0x66, 0x0F, 0xA2}, 0x72},
    {"CpuidBehindAForcedEmulationPrefix", {0x0F, 0x0B, 'x', 'e', 'n', 0x0F, 0xA2}, 0x72},
};
class injected_early : public injected_exit {};
TEST_P(injected_early, EarlyHandlerEndsTheGuestUntouched)
{
    const auto& c = GetParam();
    active_ghcb = nullptr;
    place(c.instruction);
    register_frame before = frame;
    register_frame* f = &frame;
    u64 exit_code = c.exit_code;
    EXPECT_TRUE(sim::run_until_halt([f, exit_code] { early_vc_exception_handler(f, exit_code); }));
    expect_untouched(before);
    EXPECT_TRUE(sim::hv().msr_log.size() == 1 && sim::hv().msr_log[0].request == 0x100)
        << "nothing but the termination request";
}
INSTANTIATE_TEST_SUITE_P(mismatches, injected_early, ::testing::ValuesIn(early_injections),
                         [](const auto& info) { return std::string(info.param.name); });

// The instructions themselves still pass (with prefixes the decoder counts).
struct genuine {
    const char* name;
    std::vector<u8> instruction;
    u64 exit_code;
};
class genuine_exit : public vc_machine, public ::testing::WithParamInterface<genuine> {};
TEST_P(genuine_exit, IsEmulated)
{
    const auto& c = GetParam();
    frame.rdx = 0x60;
    frame.rcx = 1;
    frame.rsi = frame.rdi = DATA;
    ASSERT_FALSE(vc(c.instruction, c.exit_code));
    EXPECT_EQ(frame.rip, CODE + c.instruction.size());
    EXPECT_EQ(sim::hv().exit_log.size(), 1u);
}
const genuine genuines[] = {
    {"Cpuid", {0x0F, 0xA2}, 0x72},
    {"CpuidWithRex", {0x48, 0x0F, 0xA2}, 0x72},
    {"Rdtsc", {0x0F, 0x31}, 0x6E},
    {"Rdtscp", {0x0F, 0x01, 0xF9}, 0x87},
    {"InAlImmediate", {0xE4, 0x61}, 0x7B},
    {"OutDxEaxWithRexW", {0x48, 0xEF}, 0x7B},
    {"RepInsb", {0xF3, 0x6C}, 0x7B},
    {"OutswWithOperandSize", {0x66, 0x6F}, 0x7B},
};
INSTANTIATE_TEST_SUITE_P(matches, genuine_exit, ::testing::ValuesIn(genuines),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vc_testing
