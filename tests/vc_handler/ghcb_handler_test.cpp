// The GHCB #VC handler: CPUID, RDTSC and RDTSCP through full exits, the
// step over the instruction, and every refusal ending in (0, 0).
#include "support/vc_fixture.h"

#include <gtest/gtest-spi.h>

namespace vc_testing {
namespace {

// Drives single instructions through the GHCB #VC handler against a simulated hypervisor and
// checks both sides of the exchange. A test seeds the register frame and the scripted answers,
// calls vc() with instruction bytes and an exit code, then reads back the frame, the exit log or
// the terminations. vc() returns true when the guest was halted, so emulations are asserted false
// and refusals expected true. Encrypted page mappings, refused exits and bad answers have
// parameterised suites built on the same fixture.
class ghcb_handler : public vc_machine {};

TEST_F(ghcb_handler, CpuidWithoutTableAsksWithEaxAndEcxOnly)
{
    // Answers are keyed by leaf and subleaf. The upper halves set in RAX and RCX below must be cut
    // off before the exit, or the question would not be for {0x8000001F, 0}.
    sim::cpuid_exits().answers[{0x8000001F, 0}] = {0x0001000F, 0x00000173, 0x000001FD, 0x00000001};
    sim::cpuid_exits().upper_half_garbage = 0xDEADBEEF;
    frame.rax = 0xFFFFFFFF8000001Full;
    frame.rcx = 0x1234567800000000ull;
    // These bits would survive in RBX and RDX if the handler merged the 32-bit answers instead of
    // replacing the whole registers.
    frame.rbx = frame.rdx = 0x5555555555555555ull;
    ASSERT_FALSE(vc({0x0F, 0xA2}, 0x72));

    ASSERT_EQ(sim::cpuid_exits().log.size(), 1u);
    EXPECT_EQ(sim::cpuid_exits().log[0], (sim::cpuid_exit_inputs{0x8000001F, 0, 1})) << "XCR0 1 without OSXSAVE";
    // 32-bit answers, zero-extended: the garbage upper halves are dropped.
    EXPECT_EQ(frame.rax, 0x0001000Fu);
    EXPECT_EQ(frame.rbx, 0x00000173u);
    EXPECT_EQ(frame.rcx, 0x000001FDu);
    EXPECT_EQ(frame.rdx, 0x00000001u);
    EXPECT_EQ(frame.rip, CODE + 2);
    EXPECT_TRUE(sim::hv().terminations.empty());
}

TEST_F(ghcb_handler, TheGhcbHandlerDoesNotCheckTheEncryptionLeaves)
{
    // The hypervisor claims 0x8000001E as its highest extended leaf, which hides leaf 0x8000001F,
    // the one describing memory encryption. The handler passes the answer on instead of ending the
    // guest.
    sim::cpuid_exits().answers[{0x80000000, 0}] = {0x8000001E, 0, 0, 0};
    frame.rax = 0x80000000;
    ASSERT_FALSE(vc({0x0F, 0xA2}, 0x72));
    EXPECT_EQ(frame.rax, 0x8000001Eu);
}

TEST_F(ghcb_handler, CpuidFromTheTableNeedsNoExit)
{
    cpuid_table_image.count = 1;
    cpuid_table_image.entries[0] = {};
    cpuid_table_image.entries[0].leaf = 0x80000008;
    cpuid_table_image.entries[0].eax = 0x00003030;
    cpuid_max_extended = 0x80000008;
    frame.rax = 0x80000008;
    ASSERT_FALSE(vc({0x0F, 0xA2}, 0x72));
    EXPECT_EQ(frame.rax, 0x00003030u);
    EXPECT_EQ(frame.rip, CODE + 2);
    // An empty log shows that the table gave the answer, since a question to the hypervisor would
    // be recorded here.
    EXPECT_TRUE(sim::hv().exit_log.empty());
}

TEST_F(ghcb_handler, ATableFixUpAsksTheHypervisorThroughTheCleanPage)
{
    // Leaf 1 takes the APIC ID (EBX 31:24) from the hypervisor: one full
    // exit inside this #VC, after an earlier exit left answers in the page.
    ASSERT_FALSE(vc({0x0F, 0x31}, 0x6E));
    cpuid_table_image.count = 1;
    cpuid_table_image.entries[0] = {};
    cpuid_table_image.entries[0].leaf = 1;
    cpuid_table_image.entries[0].ebx = 0x00000800;
    cpuid_max_standard = 1;
    sim::cpuid_exits().answers[{1, 0}] = {0, 0x05000000, 0, 0};
    frame.rax = 1;
    ASSERT_FALSE(vc({0x0F, 0xA2}, 0x72));
    // The table's 0x00000800 supplies bits 23:0 and the hypervisor's 0x05000000 supplies bits
    // 31:24, APIC ID 5.
    EXPECT_EQ(frame.rbx, 0x05000800u);
    EXPECT_EQ(sim::hv().exit_log.size(), 2u);
}

TEST_F(ghcb_handler, RipSkipsAForcedEmulationPrefix)
{
    frame.rax = 1;
    ASSERT_FALSE(vc({0x0F, 0x0B, 'x', 'e', 'n', 0x0F, 0xA2}, 0x72));
    EXPECT_EQ(frame.rip, CODE + 7);
    // Either prefix is five bytes and CPUID two, which gives CODE + 7. vc() starts at CODE again,
    // so the second run does not add to the first.
    ASSERT_FALSE(vc({0x0F, 0x0B, 'q', 'h', 'x', 0x0F, 0xA2}, 0x72));
    EXPECT_EQ(frame.rip, CODE + 7);
}

TEST_F(ghcb_handler, RdtscAnswersEdxEaxZeroExtended)
{
    sim::vc().tsc = 0x0000000A87654321ull;
    sim::vc().garbage_upper_half = 0xFFFFFFFF;
    frame.rax = frame.rdx = frame.rcx = 0x7777777777777777ull;
    ASSERT_FALSE(vc({0x0F, 0x31}, 0x6E));
    EXPECT_EQ(frame.rax, 0x87654321u);
    EXPECT_EQ(frame.rdx, 0x0000000Au);
    EXPECT_EQ(frame.rcx, 0x7777777777777777ull) << "RDTSC leaves RCX";
    EXPECT_EQ(frame.rip, CODE + 2);
    ASSERT_EQ(sim::hv().exit_log.size(), 1u);
    EXPECT_EQ(sim::hv().exit_log[0].exit_code, 0x6Eu);
    EXPECT_EQ(sim::hv().exit_log[0].exit_info_1, 0u);
    EXPECT_EQ(sim::hv().exit_log[0].exit_info_2, 0u);
}

TEST_F(ghcb_handler, RdtscpAlsoAnswersTheAuxiliaryValue)
{
    sim::vc().tsc = 0x0000000100000002ull;
    sim::vc().tsc_aux = 0x3;
    sim::vc().garbage_upper_half = 0x1;
    ASSERT_FALSE(vc({0x0F, 0x01, 0xF9}, 0x87));
    EXPECT_EQ(frame.rax, 0x2u);
    EXPECT_EQ(frame.rdx, 0x1u);
    EXPECT_EQ(frame.rcx, 0x3u);
    EXPECT_EQ(frame.rip, CODE + 3);
}

TEST_F(ghcb_handler, UnderSevSnpTheExitsGoThroughTheRegisteredSharedPage)
{
    u64 ghcb = reinterpret_cast<u64>(&ghcb_storage_page);
    sim::cpu().msrs[MSR_SEV_STATUS] = 0x7;
    // 0x7 sets the SEV, SEV-ES and SEV-SNP bits. The MSR and the guest's own copy are changed
    // together so that the simulated processor and the handler see the same guest type.
    sev_status_bits = 0x7;
    sim::hv().registered_frame = sim::hypervisor::frame_of(ghcb);
    sim::hv().set_rmp_state(ghcb, {false, false});
    frame.rdx = 0x80;
    ASSERT_FALSE(vc({0xEE}, 0x7B));
    ASSERT_FALSE(vc({0x0F, 0x31}, 0x6E));
    EXPECT_EQ(sim::hv().exit_log.size(), 2u);
    EXPECT_TRUE(sim::hv().terminations.empty());
}

TEST_F(ghcb_handler, ConsecutiveExitsEachSendExactlyTheirInputs)
{
    // The hypervisor's leak check runs at every exit: an earlier exit's
    // inputs or answers left in the page would fail it.
    frame.rax = 7;
    // Exits with register inputs alternate with exits without: RDTSCP follows CPUID, and RDTSC
    // follows the OUT. Whatever the earlier one left behind would be surplus in the later one.
    ASSERT_FALSE(vc({0x0F, 0xA2}, 0x72));
    ASSERT_FALSE(vc({0x0F, 0x01, 0xF9}, 0x87));
    frame.rax = 0x41;
    frame.rdx = 0x80;
    ASSERT_FALSE(vc({0xEE}, 0x7B));
    ASSERT_FALSE(vc({0x0F, 0x31}, 0x6E));
    EXPECT_EQ(sim::hv().exit_log.size(), 4u);
}

// Under SEV-ES only the guest's mapping makes the page shared (there is no
// reverse map to ask): a GHCB page mapped with the encryption bit reaches
// the hypervisor as ciphertext, which the model reports at the exit.
struct encrypted_ghcb {
    const char* name;
    u64 status;
};

class ghcb_mapped_encrypted : public ghcb_handler, public ::testing::WithParamInterface<encrypted_ghcb> {};

TEST_P(ghcb_mapped_encrypted, IsReportedAndTheHypervisorReadsCiphertext)
{
    sim::cpu().msrs[MSR_SEV_STATUS] = GetParam().status;
    sev_status_bits = GetParam().status;
    // Registration and reverse-map state describe a shared page, so the encryption bit mapped
    // below is what keeps the hypervisor from reading it.
    sim::hv().registered_frame = sim::hypervisor::frame_of(ghcb_address());
    sim::hv().set_rmp_state(ghcb_address(), {false, false});
    tables->map(ghcb_address(), true);
    sim::flush_translations();

    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // The model reports the encrypted page as a test failure, so the interceptor has to
        // enclose this call. Its scope ends before the checks below, whose own failures must still
        // count.
        vc({0x0F, 0x31}, 0x6E);
    }
    bool reported = false;
    for (int i = 0; i < failures.size(); ++i)
        reported = reported || std::strstr(failures.GetTestPartResult(i).message(), "maps encrypted") != nullptr;
    EXPECT_TRUE(reported) << failures.size() << " failures, none about the page's mapping";
    ASSERT_EQ(sim::hv().exit_log.size(), 1u);
    EXPECT_NE(sim::hv().exit_log[0].exit_code, 0x6Eu) << "the hypervisor read the guest's plaintext";
    EXPECT_EQ(frame.rip, CODE) << "no answer got through";
}

const encrypted_ghcb encrypted_ghcbs[] = {{"SevEs", 0x3}, {"SevSnp", 0x7}};
INSTANTIATE_TEST_SUITE_P(guests, ghcb_mapped_encrypted, ::testing::ValuesIn(encrypted_ghcbs),
                         [](const auto& info) { return std::string(info.param.name); });

struct refusal {
    const char* name;
    std::vector<u8> instruction;
    u64 exit_code;
    size_t exits; // full exits made before the termination
};

class ghcb_refusal : public ghcb_handler, public ::testing::WithParamInterface<refusal> {};

TEST_P(ghcb_refusal, EndsTheGuestWithReasonZero)
{
    const auto& c = GetParam();
    EXPECT_TRUE(vc(c.instruction, c.exit_code));
    EXPECT_TRUE(terminated_with_vc_failure());
    // The exit count shows how far the handler got; the rows below expect 0, so they are refused
    // before the hypervisor is asked.
    EXPECT_EQ(sim::hv().exit_log.size(), c.exits);
    EXPECT_EQ(frame.rip, CODE) << "the instruction is not stepped over";
}

// The two exception rows mark both ends of the range 0x40 to 0x5F. They carry a genuine CPUID, so
// the exit code alone has to cause the refusal.
const refusal refusals[] = {
    {"MsrAccess", {0x0F, 0x32}, 0x7C, 0},
    {"FirstExceptionIntercept", {0x0F, 0xA2}, 0x40, 0},
    {"LastExceptionIntercept", {0x0F, 0xA2}, 0x5F, 0},
    {"VmmcallExit", {0x0F, 0x01, 0xD9}, 0x81, 0},
    // Fifteen operand-size prefixes and no opcode: runs past 15 bytes.
    {"UndecodableInstruction", std::vector<u8>(15, 0x66), 0x72, 0},
    {"PortIoExitOnANonPortInstruction", {0x90}, 0x7B, 0},
};
INSTANTIATE_TEST_SUITE_P(exit_codes, ghcb_refusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

struct bad_answer {
    const char* name;
    std::vector<u8> instruction;
    u64 exit_code;
    // Exit information 1 and 2 as the hypervisor returns them; nullopt leaves the simulated
    // hypervisor's normal status.
    std::optional<std::pair<u64, u64>> status;
    std::set<u64> drop_valid;
};

class ghcb_bad_answer : public ghcb_handler, public ::testing::WithParamInterface<bad_answer> {};

TEST_P(ghcb_bad_answer, EndsTheGuestWithReasonZero)
{
    const auto& c = GetParam();
    sim::vc().status = c.status;
    sim::vc().drop_valid = c.drop_valid;
    frame.rdx = 0x60;
    EXPECT_TRUE(vc(c.instruction, c.exit_code));
    EXPECT_TRUE(terminated_with_vc_failure());
    // One exit in the log separates these cases from the refusals above: the question was sent,
    // and its answer was rejected.
    EXPECT_EQ(sim::hv().exit_log.size(), 1u);
    EXPECT_EQ(frame.rip, CODE);
}

constexpr u64 RAX = 0x1F8, RCX = 0x308, RDX = 0x310, RBX = 0x318;
// A #GP (vector 13) of type 3 (exception), valid, with an error code.
constexpr u64 INJECT_GP = 0x80000B0Dull | (0x1234ull << 32);
// A well-formed injected exception also ends the guest instead of being delivered. 0x80000306 is
// vector 6 (#UD) of type 3 with the valid bit set and no error code. Rows without a status drop a
// single valid bit, so one missing register is enough for a refusal.
const bad_answer bad_answers[] = {
    {"CpuidHypervisorError", {0x0F, 0xA2}, 0x72, std::pair<u64, u64>{2, 0}, {}},
    {"CpuidInjectedException", {0x0F, 0xA2}, 0x72, std::pair<u64, u64>{1, INJECT_GP}, {}},
    {"CpuidWithoutRax", {0x0F, 0xA2}, 0x72, std::nullopt, {RAX}},
    {"CpuidWithoutRbx", {0x0F, 0xA2}, 0x72, std::nullopt, {RBX}},
    {"CpuidWithoutRcx", {0x0F, 0xA2}, 0x72, std::nullopt, {RCX}},
    {"CpuidWithoutRdx", {0x0F, 0xA2}, 0x72, std::nullopt, {RDX}},
    {"RdtscWithoutRax", {0x0F, 0x31}, 0x6E, std::nullopt, {RAX}},
    {"RdtscWithoutRdx", {0x0F, 0x31}, 0x6E, std::nullopt, {RDX}},
    {"RdtscpWithoutRcx", {0x0F, 0x01, 0xF9}, 0x87, std::nullopt, {RCX}},
    {"RdtscInjectedUndefinedOpcode", {0x0F, 0x31}, 0x6E, std::pair<u64, u64>{1, 0x80000306ull}, {}},
    {"InWithoutRax", {0xEC}, 0x7B, std::nullopt, {RAX}},
    {"OutHypervisorError", {0xEE}, 0x7B, std::pair<u64, u64>{0xFFFFFFFF00000003ull, 0}, {}},
    {"InsInjectedException", {0x6C}, 0x7B, std::pair<u64, u64>{1, INJECT_GP}, {}},
};
INSTANTIATE_TEST_SUITE_P(answers, ghcb_bad_answer, ::testing::ValuesIn(bad_answers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ghcb_handler, AVcInsideAVcHandlerEndsTheGuestAtOnce)
{
    // What an intercepted instruction in the handler's own path would cause.
    vc_handler_nesting = 1;
    // The handler finds the nesting count already raised and ends the guest before it makes the
    // exit this RDTSC would need.
    EXPECT_TRUE(vc({0x0F, 0x31}, 0x6E));
    EXPECT_TRUE(terminated_with_vc_failure());
    EXPECT_TRUE(sim::hv().exit_log.empty());
}

TEST_F(ghcb_handler, NoHandlerCountsAsRunningAfterAnEmulation)
{
    ASSERT_FALSE(vc({0x0F, 0x31}, 0x6E));
    // A count left raised here would make the next genuine #VC look nested and end the guest.
    EXPECT_FALSE(vc_handler_active());
}

} // namespace
} // namespace vc_testing
