// The early #VC handler of the first 64-bit table: CPUID only, from the
// SEV-SNP CPUID table when one is installed, else through the MSR protocol;
// the two answers the entry code relies on are checked.
#include "support/vc_fixture.h"

namespace vc_testing {
namespace {

class early_handler : public vc_machine {
protected:
    void SetUp() override
    {
        vc_machine::SetUp();
        active_ghcb = nullptr; // no GHCB page this early
        // The two opcode bytes of CPUID; place also points rip at them.
        place({0x0F, 0xA2});
    }
    // True means the guest was terminated, false that the handler returned to the interrupted
    // code.
    bool early(u64 exit_code)
    {
        register_frame* f = &frame;
        return sim::run_until_halt([f, exit_code] { early_vc_exception_handler(f, exit_code); });
    }
    size_t cpuid_requests() const
    {
        size_t n = 0;
        // The low twelve bits of a logged request hold its code, and the rest is masked off before
        // comparing.
        for (auto& e : sim::hv().msr_log)
            n += (e.request & 0xFFF) == 0x004;
        return n;
    }
};

TEST_F(early_handler, WithoutATableAsksTheHypervisorRegisterByRegister)
{
    sim::hv().set_cpuid(0x8000001F, {0x0001000F, 0x00000173, 0x000001FD, 0x00000001});
    // The set upper halves of rax and rcx must neither disturb the lookup nor survive in the
    // results, which are compared as full 64-bit values.
    frame.rax = 0xFFFFFFFF8000001Full;
    frame.rcx = 0xABCDABCD00000000ull;
    ASSERT_FALSE(early(0x72));
    EXPECT_EQ(frame.rax, 0x0001000Fu);
    EXPECT_EQ(frame.rbx, 0x00000173u);
    EXPECT_EQ(frame.rcx, 0x000001FDu);
    EXPECT_EQ(frame.rdx, 0x00000001u);
    EXPECT_EQ(frame.rip, CODE + 2);
    // One request for each of the four result registers.
    EXPECT_EQ(cpuid_requests(), 4u);
    EXPECT_TRUE(sim::hv().exit_log.empty()) << "no GHCB page, no full exit";
}

TEST_F(early_handler, SubLeafZeroOfALeafWithSubLeavesIsAnswered)
{
    sim::hv().set_cpuid(4, {0x1C004121, 0x01C0003F, 0x3F, 0});
    frame.rax = 4;
    frame.rcx = 0;
    ASSERT_FALSE(early(0x72));
    EXPECT_EQ(frame.rax, 0x1C004121u);
}

TEST_F(early_handler, FromTheInstalledTableWithoutAskingTheHypervisor)
{
    cpuid_table_image.count = 1;
    cpuid_table_image.entries[0].leaf = 0x8000001F;
    cpuid_table_image.entries[0].eax = 0x0001000F;
    cpuid_table_image.entries[0].ebx = 0x00000173;
    // The maximum is raised to the leaf being asked for, as the fixture cleared it to zero.
    cpuid_max_extended = 0x8000001F;
    frame.rax = 0x8000001F;
    ASSERT_FALSE(early(0x72));
    EXPECT_EQ(frame.rax, 0x0001000Fu);
    EXPECT_EQ(frame.rbx, 0x00000173u);
    EXPECT_EQ(cpuid_requests(), 0u);
}

struct refusal {
    const char* name;
    u64 exit_code;
    u32 leaf, subleaf;
    boot::x86::cpuid_regs answer;
    std::optional<u64> scripted_response; // the next CPUID answer, raw
    // Shows how far the handler got: 0 means refused before asking, 1 stopped at the first
    // response, 4 fetched every register and then rejected the values.
    size_t requests;
};

class early_refusal : public early_handler, public ::testing::WithParamInterface<refusal> {};

TEST_P(early_refusal, EndsTheGuestWithReasonZero)
{
    const auto& c = GetParam();
    // The answer is installed even for rows that expect no request, so those refusals do not come
    // from a missing answer.
    sim::hv().set_cpuid(c.leaf, c.answer);
    if (c.scripted_response)
        sim::hv().script_msr(0x004, *c.scripted_response);
    frame.rax = c.leaf;
    frame.rcx = c.subleaf;
    EXPECT_TRUE(early(c.exit_code));
    EXPECT_TRUE(terminated_with_vc_failure());
    EXPECT_EQ(cpuid_requests(), c.requests);
    // A refused instruction is not skipped: rip still points at it.
    EXPECT_EQ(frame.rip, CODE);
}

// In the value checks, 0x8000001E is one below the encryption leaf 0x8000001F, and 0x1 has bit 1,
// the SEV bit, clear, unlike 0x0001000F in the successful tests. The scripted response carries
// 0x006 in its low twelve bits.
const refusal refusals[] = {
    {"NotCpuid", 0x6E, 0, 0, {}, std::nullopt, 0},
    {"PortIo", 0x7B, 0, 0, {}, std::nullopt, 0},
    {"SubLeafTheProtocolCannotCarry", 0x72, 4, 1, {1, 2, 3, 4}, std::nullopt, 0},
    {"MaximumExtendedLeafTooLow", 0x72, 0x80000000, 0, {0x8000001E, 0, 0, 0}, std::nullopt, 4},
    {"EncryptionLeafWithoutSev", 0x72, 0x8000001F, 0, {0x1, 0x173, 0, 0}, std::nullopt, 4},
    {"WrongResponseCode", 0x72, 1, 0, {1, 2, 3, 4}, 0x0000000100000006ull, 1},
};
// The row names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(answers, early_refusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(early_handler, AVcInsideTheHandlerEndsTheGuest)
{
    // Set by hand to look as if a handler were already running. The request count of zero shows
    // the refusal comes before any CPUID work.
    vc_handler_nesting = 1;
    frame.rax = 1;
    EXPECT_TRUE(early(0x72));
    EXPECT_TRUE(terminated_with_vc_failure());
    EXPECT_EQ(cpuid_requests(), 0u);
}

} // namespace
} // namespace vc_testing
