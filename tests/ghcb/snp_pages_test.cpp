// SEV-SNP page-state moves against the reverse-map model: the requests and
// PVALIDATE at literal values, their order (the model refuses PVALIDATE of a
// page the guest does not own), every refusal's termination, and the touch
// of a newly private page.
#include "guest/snp_pages.h"
#include "guest_fixture.h"

#include <gtest/gtest-spi.h>

namespace guest_testing {
namespace {

// Checks how snp_assign_page_private and snp_assign_page_shared move one page between guest and
// hypervisor. Going private asks the hypervisor first, validates second and, without coherent
// encryption, reads the page last; going shared rescinds validation first and asks second. Each
// test sets the page's reverse-map state, runs one move under run_until_halt, then compares the
// MSR log, PVALIDATE log, terminations and final state. Tests that call start_machine() must map
// memory and set the guest status again.
constexpr u64 PAGE = 0x7000000;
constexpr u64 HIGH_PAGE = 0xFFF0000012345000; // bits above 51 set

class snp_pages : public guest_machine {
protected:
    // The base SetUp comes first because the remaining lines adjust the machine it prepares. PAGE
    // has to be mapped: with coherent encryption reported absent, a private move reads the page.
    void SetUp() override
    {
        guest_machine::SetUp();
        sim::map_region(PAGE, 0x1000);
        run_as_guest(STATUS_SEV_SNP);
        report_coherent_encryption(false);
    }
    // Returns true if the guest ended, so false is the successful outcome. The address goes
    // through a static because the lambda captures nothing.
    static bool assign_private(u64 address)
    {
        static u64 a;
        a = address;
        return sim::run_until_halt([] { snp_assign_page_private(a); });
    }
    static bool assign_shared(u64 address)
    {
        static u64 a;
        a = address;
        return sim::run_until_halt([] { snp_assign_page_shared(a); });
    }
    // In these tests set 1, code 1 stands for a refused or malformed page-state answer, and set 1,
    // code 2 for a failed PVALIDATE.
    static sim::termination terminated(u32 set, u32 code) { return {set, code, false, 0}; }
};

TEST_F(snp_pages, WithoutSnpNeitherMoveAsksOrValidates)
{
    // None of these statuses is the SNP one, so both moves must return without doing anything.
    for (u64 status : {u64(0), u64(0x1), STATUS_SEV_ES}) {
        run_as_guest(status);
        // Unmapped: a touch would fail the case too.
        snp_assign_page_private(0x9000000);
        snp_assign_page_shared(0x9000000);
        EXPECT_TRUE(sim::hv().msr_log.empty()) << status;
        EXPECT_TRUE(sim::hv().pvalidate_log.empty()) << status;
    }
}

TEST_F(snp_pages, PrivateNeedsTheHypervisorsAssignmentBeforeValidation)
{
    // The page starts in the hypervisor's hands. Validating before the request would be refused as
    // not assigned and end the guest.
    sim::hv().set_rmp_state(PAGE, {false, false});
    EXPECT_FALSE(assign_private(PAGE));

    EXPECT_TRUE(sim::hv().terminations.empty());
    EXPECT_EQ(sim::hv().msr_log, (std::vector<sim::msr_exchange>{{0x0010000007000014, 0x015}}));
    // The last two values are the result and the carry; 0 and false mean the page really changed
    // state.
    EXPECT_EQ(sim::hv().pvalidate_log, (std::vector<sim::pvalidate_call>{{PAGE, 0, true, 0, false}}));
    EXPECT_EQ(sim::hv().rmp_state(PAGE), (sim::rmp_entry{true, true}));
}

TEST_F(snp_pages, SharedRescindsBeforeTheHypervisorTakesThePage)
{
    EXPECT_FALSE(assign_shared(PAGE));

    EXPECT_TRUE(sim::hv().terminations.empty());
    // The two logs are separate and do not show the order between them. The model does: had the
    // hypervisor taken the page first, the rescind would have failed and terminated the guest.
    EXPECT_EQ(sim::hv().pvalidate_log, (std::vector<sim::pvalidate_call>{{PAGE, 0, false, 0, false}}));
    EXPECT_EQ(sim::hv().msr_log, (std::vector<sim::msr_exchange>{{0x0020000007000014, 0x015}}));
    EXPECT_EQ(sim::hv().rmp_state(PAGE), (sim::rmp_entry{false, false}));
}

TEST_F(snp_pages, ARoundTripLeavesThePagePrivateAndValidated)
{
    EXPECT_FALSE(assign_shared(PAGE));
    EXPECT_FALSE(assign_private(PAGE));
    EXPECT_TRUE(sim::hv().terminations.empty());
    EXPECT_EQ(sim::hv().rmp_state(PAGE), (sim::rmp_entry{true, true}));
}

TEST_F(snp_pages, ARefusedOrMalformedPageStateChangeTerminates)
{
    // The low 12 bits must be exactly 0x015 and bits 63:32 must be zero. The top-bit row catches a
    // check that narrows the error and loses bit 63.
    struct Case {
        const char* what;
        u64 response;
        bool terminates;
    } cases[] = {
        {"error code 1", 0x0000000100000015, true},
        {"error code in the top bits", 0x8000000000000015, true},
        {"wrong response code", 0x016, true},
        {"another protocol's answer", 0x013, true},
        {"bits 31:12 are not looked at", 0x00000000FFFFF015, false},
    };
    for (bool to_private : {true, false}) {
        for (auto& c : cases) {
            start_machine();
            sim::map_region(PAGE, 0x1000);
            run_as_guest(STATUS_SEV_SNP);
            report_coherent_encryption(true);
            // The page starts in the state the move expects to leave.
            sim::hv().set_rmp_state(PAGE, to_private ? sim::rmp_entry{true, false} : sim::rmp_entry{true, true});
            // A scripted answer leaves the reverse map alone. In the private direction the page
            // must therefore already be assigned, or the harmless last row would fail at
            // PVALIDATE.
            sim::hv().script_msr(0x014, c.response);
            bool ended = to_private ? assign_private(PAGE) : assign_shared(PAGE);
            EXPECT_EQ(ended, c.terminates) << c.what;
            // Both directions report the same reason, and the one accepted answer must leave no
            // termination at all.
            auto expected = c.terminates ? std::vector<sim::termination>{terminated(1, 1)}
                                         : std::vector<sim::termination>{};
            EXPECT_EQ(sim::hv().terminations, expected) << c.what;
        }
    }
}

TEST_F(snp_pages, AFailedPvalidateTerminates)
{
    // The first and third rows fail through carry with result 0, the second and fourth through a
    // nonzero result. Both kinds must end in the same termination.
    struct Case {
        const char* what;
        bool to_private;
        sim::rmp_entry before;
        bool script_change; // the hypervisor claims the change without making it
    } cases[] = {
        {"validating an already validated page (carry)", true, {true, true}, true},
        {"validating a page the hypervisor kept", true, {false, false}, true},
        {"rescinding a page not validated (carry)", false, {true, false}, false},
        {"rescinding a page the hypervisor holds", false, {false, false}, false},
    };
    for (auto& c : cases) {
        start_machine();
        sim::map_region(PAGE, 0x1000);
        run_as_guest(STATUS_SEV_SNP);
        sim::hv().set_rmp_state(PAGE, c.before);
        // The scripted success keeps the page in its starting state, so the private move gets past
        // the request and fails at PVALIDATE.
        if (c.script_change)
            sim::hv().script_msr(0x014, 0x015);
        bool ended = c.to_private ? assign_private(PAGE) : assign_shared(PAGE);
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(sim::hv().terminations, (std::vector<sim::termination>{terminated(1, 2)})) << c.what;
        // A refused rescind never asks the hypervisor for the page.
        if (!c.to_private) {
            // The termination is itself an MSR message: 0x21100 is set 1, code 2. As the only log
            // entry, it shows that no 0x014 request went out.
            EXPECT_EQ(sim::hv().msr_log, (std::vector<sim::msr_exchange>{{0x21100, 0x21100}})) << c.what;
        }
    }
}

TEST_F(snp_pages, AnAddressAboveBit51GivesOnlyItsFrameBitsToTheRequest)
{
    // HIGH_PAGE is not mapped here, so the move must not go on to read it.
    report_coherent_encryption(true);
    sim::hv().set_rmp_state(HIGH_PAGE, {true, false});
    sim::hv().script_msr(0x014, 0x015);
    EXPECT_FALSE(assign_private(HIGH_PAGE));

    EXPECT_EQ(sim::hv().msr_log, (std::vector<sim::msr_exchange>{{0x0010000012345014, 0x015}}));
    // PVALIDATE receives the whole address, while the request above carries only frame 0x12345.
    EXPECT_EQ(sim::hv().pvalidate_log, (std::vector<sim::pvalidate_call>{{HIGH_PAGE, 0, true, 0, false}}));
}

// The touch reads the page's first and last byte; an unmapped byte fails the
// case, which shows each read is made.
constexpr u64 TOUCHED = 0x9000000;
// EXPECT_NONFATAL_FAILURE cannot use a test's local variables in its statement, so this takes its
// address from a constant.
void assign_touched_private() { snp_assign_page_private(TOUCHED); }

TEST_F(snp_pages, ANewlyPrivatePageIsReadAtBothEndsWithoutCoherentEncryption)
{
    struct Case {
        // Each listed address is mapped as a single byte. Leaving one end out makes exactly that
        // read fail, and the message names its address and its length of one byte.
        std::vector<u64> mapped_bytes;
        const char* failure; // null: the move succeeds
    } cases[] = {
        {{TOUCHED, TOUCHED + 0xFFF}, nullptr},
        {{TOUCHED}, "access to unmapped physical memory [0x9000fff, +0x1)"},
        {{TOUCHED + 0xFFF}, "access to unmapped physical memory [0x9000000, +0x1)"},
    };
    for (auto& c : cases) {
        // A fresh machine drops the earlier case's mappings, which would otherwise hide a missing
        // byte.
        start_machine();
        run_as_guest(STATUS_SEV_SNP);
        report_coherent_encryption(false);
        sim::hv().set_rmp_state(TOUCHED, {false, false});
        for (u64 byte : c.mapped_bytes)
            sim::map_region(byte, 1);
        if (c.failure) {
            // The macro wants exactly one failure containing this text, so the read at the mapped
            // end must pass.
            EXPECT_NONFATAL_FAILURE(sim::run_until_halt(assign_touched_private), c.failure);
        } else {
            EXPECT_FALSE(sim::run_until_halt(assign_touched_private));
            EXPECT_TRUE(sim::hv().terminations.empty());
        }
    }
}

TEST_F(snp_pages, WithCoherentEncryptionThePageIsNotTouched)
{
    report_coherent_encryption(true);
    sim::hv().set_rmp_state(TOUCHED, {false, false});
    EXPECT_FALSE(assign_private(TOUCHED)); // unmapped: any read would fail
    EXPECT_EQ(sim::hv().rmp_state(TOUCHED), (sim::rmp_entry{true, true}));
}

} // namespace
} // namespace guest_testing
