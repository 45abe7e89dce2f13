// The simulated hypervisor's own rules, which the guest's tests lean on:
// malformed requests are caught, scripted answers change no state, the
// reverse-map instructions follow the page's state.
#include "arch/x86/sev_ops.h"
#include "guest_fixture.h"

#include <gtest/gtest-spi.h>

namespace guest_testing {
namespace {

// Exercises the simulated hypervisor through the same calls the guest uses: MSR exchanges,
// PVALIDATE, RMPADJUST and a full GHCB exit. Each test sets up sim::hv(), makes the call, then
// compares the answer and the simulator's state afterwards. That simulator is shared, so the
// table-driven test calls start_machine() before each case to keep one row from leaking into the
// next.
class hypervisor_model : public guest_machine {};

// The low 12 bits carry the request code, so 0x1002 is request 0x002 with bit 12 set as well. That
// stray bit is the 0x1000 the expected message reports.
void exchange_sev_info_with_reserved_bits() { ghcb_msr_exchange(0x1002); }
// Leaf 1 sits in bits 63:32 and code 0x004 in the low bits; bit 12 lies in the gap between them.
void exchange_cpuid_with_bits_29_12() { ghcb_msr_exchange(0x0000000100001004); }
void exchange_unknown_code() { ghcb_msr_exchange(0x0FE); }

TEST_F(hypervisor_model, MalformedRequestsFailTheCase)
{
    EXPECT_NONFATAL_FAILURE(exchange_sev_info_with_reserved_bits(), "has reserved bits set: 0x1000");
    EXPECT_NONFATAL_FAILURE(exchange_cpuid_with_bits_29_12(), "has reserved bits set: 0x1000");
    EXPECT_NONFATAL_FAILURE(exchange_unknown_code(), "with an unknown code");
}

TEST_F(hypervisor_model, ScriptedAnswersComeFirstInOrderAndChangeNoState)
{
    // Both answers are queued under request code 0x012. They name frames 1 and 0, while the guest
    // asks for 0x55, so neither can be mistaken for the model's own reply.
    sim::hv().script_msr(0x012, 0x0000000000001013);
    sim::hv().script_msr(0x012, 0x013);
    EXPECT_EQ(ghcb_msr_exchange(0x0000000000055012), 0x0000000000001013u);
    EXPECT_EQ(ghcb_msr_exchange(0x0000000000055012), 0x013u);
    EXPECT_FALSE(sim::hv().registered_frame.has_value());
    // The queue is used up, so the same request now reaches the model, which echoes frame 0x55 and
    // records it.
    EXPECT_EQ(ghcb_msr_exchange(0x0000000000055012), 0x0000000000055013u);
    EXPECT_EQ(sim::hv().registered_frame, 0x55u);
}

TEST_F(hypervisor_model, PvalidateFollowsThePagesState)
{
    struct Case {
        const char* what;
        u64 address;
        u32 size;
        bool validate;
        // The pair reads as assigned to the guest, then validated: validating turns {true, false}
        // into {true, true}.
        sim::rmp_entry before;
        u32 result;
        // Carry with result 0 means the instruction ran but the page was already in the requested
        // state, so a caller has to check both.
        bool carry;
        sim::rmp_entry after;
    } cases[] = {
        {"validate an assigned page", 0x5000, 0, true, {true, false}, 0, false, {true, true}},
        {"validate twice", 0x5000, 0, true, {true, true}, 0, true, {true, true}},
        {"validate a hypervisor page", 0x5000, 0, true, {false, false}, sim::RMP_RESULT_NOT_ASSIGNED, false,
         {false, false}},
        {"rescind", 0x5000, 0, false, {true, true}, 0, false, {true, false}},
        {"rescind twice", 0x5000, 0, false, {true, false}, 0, true, {true, false}},
        {"unaligned", 0x5008, 0, true, {true, false}, sim::RMP_RESULT_BAD_INPUT, false, {true, false}},
        {"2 MiB page", 0x5000, 1, true, {true, false}, sim::RMP_RESULT_BAD_INPUT, false, {true, false}},
    };
    for (auto& c : cases) {
        start_machine();
        sim::hv().set_rmp_state(c.address, c.before);
        auto status = x86::pvalidate(c.address, c.size, c.validate);
        EXPECT_EQ(status.result, c.result) << c.what;
        EXPECT_EQ(status.state_unchanged, c.carry) << c.what;
        EXPECT_EQ(sim::hv().rmp_state(c.address), c.after) << c.what;
    }
}

TEST_F(hypervisor_model, PageStateChangesMoveThePageBetweenGuestAndHypervisor)
{
    // Operation 2 in bits 55:52 gives frame 5 to the hypervisor; operation 1 below takes it back.
    // The page returns assigned but not validated, so it needs a PVALIDATE before use.
    EXPECT_EQ(ghcb_msr_exchange(0x0020000000005014), 0x015u);
    EXPECT_EQ(sim::hv().rmp_state(0x5000), (sim::rmp_entry{false, false}));
    EXPECT_EQ(ghcb_msr_exchange(0x0010000000005014), 0x015u);
    EXPECT_EQ(sim::hv().rmp_state(0x5000), (sim::rmp_entry{true, false}));
    EXPECT_EQ(ghcb_msr_exchange(0x0030000000005014), 0x0000000100000015u) << "no such operation";
}

TEST_F(hypervisor_model, RmpadjustSucceedsOnlyAtVmplZero)
{
    EXPECT_EQ(x86::rmpadjust(0x5000, 0, 1), 0u);
    sim::hv().vmpl = 1;
    EXPECT_EQ(x86::rmpadjust(0x5000, 0, 1), sim::RMP_RESULT_NOT_PERMITTED);
    // The refused call is logged as well as the successful one.
    EXPECT_EQ(sim::hv().rmpadjust_log.size(), 2u);
}

TEST_F(hypervisor_model, AnAnswerCarriesExactlyItsOutputsAndCanBeTamperedWith)
{
    sim::exit_handler h;
    h.contents = [](const sim::full_exit&) { return sim::exit_contents({sim::ghcb_layout::RAX}); };
    h.answer = [](sim::full_exit& e) {
        EXPECT_TRUE(e.is_valid(sim::ghcb_layout::RAX)) << "the guest's inputs, while answering";
        e.output(sim::ghcb_layout::RDX, 0x22);
        e.output(sim::ghcb_layout::RBX, 0x33);
    };
    sim::hv().on_exit(0x6E, h);
    // The hook runs on the finished answer and clears only RBX's valid bit.
    sim::hv().after_exit = [](sim::full_exit& e) { e.set_valid(sim::ghcb_layout::RBX, false); };
    ghcb_protocol_level = 2;
    ghcb_set(&ghcb_storage_page, ghcb_field::rax, 1);
    EXPECT_EQ(ghcb_submit_exit(&ghcb_storage_page, nullptr, 0x6E, 0, 0), ghcb_call_result::success);

    EXPECT_FALSE(ghcb_is_valid(&ghcb_storage_page, ghcb_field::rax)) << "inputs are not answers";
    EXPECT_FALSE(ghcb_is_valid(&ghcb_storage_page, ghcb_field::sw_exit_code));
    EXPECT_TRUE(ghcb_is_valid(&ghcb_storage_page, ghcb_field::rdx));
    EXPECT_FALSE(ghcb_is_valid(&ghcb_storage_page, ghcb_field::rbx)) << "dropped by the tamper hook";
    // The value outlives its valid bit, so a reader that skips the validity check would still pick
    // up 0x33.
    EXPECT_EQ(ghcb_get(&ghcb_storage_page, ghcb_field::rbx), 0x33u);
}

} // namespace
} // namespace guest_testing
