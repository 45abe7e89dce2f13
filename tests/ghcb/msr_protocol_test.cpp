// MSR-protocol messages at literal values, the exchange through the GHCB MSR
// and VMGEXIT, and the termination request.
#include "guest_fixture.h"

namespace guest_testing {
namespace {

using namespace boot::msr_protocol;

// Pins the message encoders and decoders to literal 64-bit values, then sends such messages
// through the simulated GHCB MSR. The first two tests are pure arithmetic and need no machine; the
// others use the guest_machine fixture and read back the simulator's logs. For terminations,
// run_until_halt reports whether the guest ended, and the halt count tells a hypervisor stop from
// a HLT.
TEST(msr_protocol, RequestsAtLiteralValues)
{
    // A CPUID request holds the leaf in bits 63:32 and the register in bits 31:30, so leaf 7 with
    // ECX (2) gives 0x0000000780000004. A termination holds the code from bit 16 and the set from
    // bit 12, so (1, 5) is 0x50000 + 0x1000 + 0x100 = 0x51100.
    struct Case {
        const char* what;
        u64 value;
        u64 expected;
    } cases[] = {
        {"SEV information", sev_info_request(), 0x002},
        {"CPUID leaf 1, EAX", cpuid_request(CPUID_EAX, 1), 0x0000000100000004},
        {"CPUID 0x8000001F, EBX", cpuid_request(CPUID_EBX, 0x8000001F), 0x8000001F40000004},
        {"CPUID leaf 7, ECX", cpuid_request(CPUID_ECX, 7), 0x0000000780000004},
        {"CPUID 0x80000000, EDX", cpuid_request(CPUID_EDX, 0x80000000), 0x80000000C0000004},
        {"GHCB registration", register_ghcb_request(0x12345), 0x0000000012345012},
        {"page state, private", page_state_request(0x12345000, PAGE_STATE_PRIVATE), 0x0010000012345014},
        {"page state, shared", page_state_request(0x12345000, PAGE_STATE_SHARED), 0x0020000012345014},
        {"page state, bits 51:12 only", page_state_request(0xFFF0000012345FFF, PAGE_STATE_PRIVATE),
         0x0010000012345014},
        {"page state, highest frame", page_state_request(0x000FFFFFFFFFF000, PAGE_STATE_SHARED), 0x002FFFFFFFFFF014},
        {"hypervisor features", features_request(), 0x080},
        {"termination (0, 0)", termination_request(0, 0), 0x100},
        {"termination (0, 2)", termination_request(0, 2), 0x20100},
        {"termination (1, 0)", termination_request(1, 0), 0x1100},
        {"termination (1, 5)", termination_request(1, 5), 0x51100},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.what;
}

TEST(msr_protocol, AnswersAtLiteralValues)
{
    EXPECT_EQ(code_of(0x0007000512345001), 0x001u);
    // The highest version is in bits 63:48 and the lowest in bits 47:32; the 0x33 below them must
    // not leak into either.
    EXPECT_EQ(highest_version(0x0007000333000001), 7);
    EXPECT_EQ(lowest_version(0x0007000333000001), 3);
    EXPECT_EQ(cpuid_value(0xDEADBEEF00000005), 0xDEADBEEFu);
    EXPECT_EQ(registered_frame(0x0000000012345013), 0x12345u);
    EXPECT_EQ(page_state_error(0x0000000100000015), 1u);
    // The error is bits 63:32 alone, so set bits in 31:12 still read as no error.
    EXPECT_EQ(page_state_error(0x00000000FFFFF015), 0u);
    // The bitmap starts at bit 12: 0x1081 gives 1, with the SNP bit set, and 0x2081 gives 2, with
    // it clear.
    EXPECT_EQ(feature_bitmap(0x0000000000001081) & FEATURE_SNP, 1u);
    EXPECT_EQ(feature_bitmap(0x0000000000002081) & FEATURE_SNP, 0u);
}

class msr_exchange_test : public guest_machine {};

TEST_F(msr_exchange_test, ExchangeWritesTheRequestAndReadsTheAnswerBack)
{
    sim::hv().lowest_version = 1;
    sim::hv().highest_version = 2;
    // 51 is 0x33, which appears in bits 31:24 of the answer.
    sim::hv().encryption_bit = 51;
    u64 answer = ghcb_msr_exchange(0x002);

    EXPECT_EQ(answer, 0x0002000133000001u);
    EXPECT_EQ(sim::hv().msr_log, (std::vector<sim::msr_exchange>{{0x002, 0x0002000133000001}}));
    // Request and answer share one register, so the answer has replaced 0x002.
    EXPECT_EQ(sim::cpu().msrs[0xC0010130], 0x0002000133000001u);
}

TEST_F(msr_exchange_test, TheModelAnswersEveryRequestTheImageSends)
{
    sim::hv().set_cpuid(0x8000001F, {0x1000F, 0x0000016F, 0, 0});
    // Shifted up by 12 and joined with code 0x081, this becomes the 0x3081 in the last row.
    sim::hv().feature_bitmap = 0x3;
    struct Case {
        u64 request, response;
    } cases[] = {
        {0x002, 0x0002000133000001},
        {0x8000001F40000004, 0x0000016F00000005},
        {0x0000000012345012, 0x0000000012345013},
        {0x0010000012345014, 0x015},
        {0x0020000012345014, 0x015},
        {0x080, 0x0000000000003081},
    };
    for (auto& c : cases)
        EXPECT_EQ(ghcb_msr_exchange(c.request), c.response) << std::hex << c.request;
    EXPECT_EQ(sim::hv().registered_frame, 0x12345u);
}

class termination_test : public guest_machine {};

TEST_F(termination_test, EveryReasonTravelsInItsBitsAndEndsTheGuest)
{
    struct Case {
        u32 set, code;
        u64 value;
    } cases[] = {{0, 0, 0x100}, {0, 1, 0x10100}, {0, 2, 0x20100}, {1, 0, 0x1100},
                 {1, 1, 0x11100}, {1, 2, 0x21100}, {1, 3, 0x31100}, {1, 4, 0x41100}, {1, 5, 0x51100}};
    for (auto& c : cases) {
        start_machine();
        // The lambda captures nothing, so the values reach it through statics, set afresh for each
        // case.
        static u32 set, code;
        set = c.set;
        code = c.code;
        bool ended = sim::run_until_halt([] { ghcb_msr_request_termination(set, code); });

        EXPECT_TRUE(ended);
        // A termination gets no reply, so the log shows the request itself where an answer would
        // be.
        EXPECT_EQ(sim::hv().msr_log, (std::vector<sim::msr_exchange>{{c.value, c.value}}));
        EXPECT_EQ(sim::hv().terminations, (std::vector<sim::termination>{{c.set, c.code, false, 0}}));
        // The hypervisor ended it, not a HLT.
        EXPECT_EQ(sim::cpu().halts, 0);
    }
}

TEST_F(termination_test, AGuestResumedAfterTerminationHalts)
{
    // The model now hands control back after the termination. The guest must then stop itself with
    // one HLT, without returning to its caller or asking a second time.
    sim::hv().resume_after_termination = true;
    bool ended = sim::run_until_halt([] { ghcb_msr_request_termination(1, 2); });

    EXPECT_TRUE(ended);
    EXPECT_EQ(sim::hv().terminations.size(), 1u);
    EXPECT_EQ(sim::cpu().halts, 1);
}

} // namespace
} // namespace guest_testing
