// CPUID through the hypervisor: the four MSR-protocol requests at their
// literal encodings, what the protocol cannot carry, wrong answers, and the
// full GHCB exit with its fields, valid bits and 32-bit answers.
#include "guest_support.h"

#include "guest/sev_cpuid.h"

namespace guest_testing {
namespace {

class HypervisorCpuid : public guest_machine {};

TEST_F(HypervisorCpuid, MsrProtocolAsksFourRegistersInOrder)
{
    hypervisor_cpuid(0x1, {0xA1, 0xB2, 0xC3, 0xD4});
    cpuid_record r{0x1, 0x55, 0, 0, 0, 0}; // leaf 1 has no sub-leaves: any sub-leaf goes
    EXPECT_EQ(msr_protocol_cpuid(&r), 0);
    // Leaf in bits 63:32, register in 31:30, request code 0x004 at the bottom: 0x0000000140000004
    // asks for EBX of leaf 1.
    EXPECT_EQ(msr_requests(), (std::vector<u64>{0x0000000100000004, 0x0000000140000004, 0x0000000180000004,
                                                0x00000001C0000004}));
    EXPECT_EQ(r.eax, 0xA1u);
    EXPECT_EQ(r.ebx, 0xB2u);
    EXPECT_EQ(r.ecx, 0xC3u);
    EXPECT_EQ(r.edx, 0xD4u);
}

TEST_F(HypervisorCpuid, MsrProtocolCannotCarrySubleaves)
{
    // The answers of these leaves depend on the sub-leaf, which the request cannot express.
    // Sub-leaf 1 is refused with -22 (EINVAL) before anything is sent, so the request log stays
    // empty.
    for (u32 leaf : {0x4u, 0x7u, 0xBu, 0xDu, 0xFu, 0x10u, 0x12u, 0x14u, 0x17u, 0x18u, 0x1Du, 0x1Eu, 0x1Fu,
                     0x8000001Du}) {
        cpuid_record r{leaf, 1, 0, 0, 0, 0};
        EXPECT_EQ(msr_protocol_cpuid(&r), -22) << std::hex << leaf;
    }
    EXPECT_TRUE(msr_requests().empty());
    // Sub-leaf 0 of those, and leaves without sub-leaves, are asked.
    for (u32 leaf : {0x7u, 0x5u, 0x6u, 0x8u, 0x11u, 0x19u, 0x20u, 0x8000001Eu}) {
        hypervisor_cpuid(leaf, {1, 2, 3, 4});
        // Leaf 7 passes because its sub-leaf is 0; the others pass with 9 because the sub-leaf has
        // no meaning for them.
        cpuid_record r{leaf, leaf == 0x7 ? 0u : 9u, 0, 0, 0, 0};
        EXPECT_EQ(msr_protocol_cpuid(&r), 0) << std::hex << leaf;
    }
}

TEST_F(HypervisorCpuid, WrongResponseCodeStopsAtOnce)
{
    hypervisor_cpuid_wrong_code(0x80000000);
    cpuid_record r{0x80000000, 0, 0, 0, 0, 0};
    // The EAX answer already carries code 0x006, so -5 (EIO) comes back and the other three
    // registers are not requested.
    EXPECT_EQ(msr_protocol_cpuid(&r), -5);
    EXPECT_EQ(msr_requests().size(), 1u);
}

TEST_F(HypervisorCpuid, QueryWithoutGhcbTerminatesOnFailure)
{
    hypervisor_cpuid_wrong_code(0x1);
    cpuid_record r{0x1, 0, 0, 0, 0, 0};
    EXPECT_EQ(terminates([&] { hypervisor_cpuid_query(nullptr, nullptr, &r); }), termination(1, 5));
    // Here the hypervisor is not at fault: sub-leaf 2 of leaf 4 cannot be sent without a GHCB, and
    // that failure ends the guest with the same reason.
    cpuid_record s{0x4, 2, 0, 0, 0, 0};
    EXPECT_EQ(terminates([&] { hypervisor_cpuid_query(nullptr, nullptr, &s); }), termination(1, 5));
}

TEST_F(HypervisorCpuid, GhcbExitCarriesLeafSubleafAndXcr0)
{
    ghcb_ready();
    hypervisor_cpuid(0xD, 1, {0x0F, 0x348, 0x1800, 0});
    // Bit 18 is OSXSAVE, which allows XGETBV. XCR0 matters because the sizes reported by leaf 0xD
    // depend on the enabled state components.
    sim::cpu().cr4 = 1u << 18;
    sim::cpu().xcr0 = 0x7;
    cpuid_record r{0xD, 1, 0, 0, 0, 0};
    hypervisor_cpuid_query(ghcb(), context(), &r);
    const auto exit = last_cpuid_exit();
    EXPECT_EQ(exit.rax, 0xDu);
    EXPECT_EQ(exit.rcx, 1u);
    EXPECT_EQ(exit.xcr0, 0x7u);
    EXPECT_EQ(r.eax, 0x0Fu);
    EXPECT_EQ(r.ebx, 0x348u);
    EXPECT_EQ(r.ecx, 0x1800u);

    // Without OSXSAVE the XCR0 sent is 1, and XGETBV is not executed. (A
    // new #VC: the handler starts from a clean page.)
    ghcb_ready();
    sim::cpu().cr4 = 0;
    sim::cpu().xcr_reads = 0;
    hypervisor_cpuid_query(ghcb(), context(), &r);
    EXPECT_EQ(last_cpuid_exit().xcr0, 1u);
    EXPECT_EQ(sim::cpu().xcr_reads, 0);
}

TEST_F(HypervisorCpuid, GhcbAnswersAreTaken32Bits)
{
    ghcb_ready();
    hypervisor_cpuid(0x80000008, {0x3030, 0x1000, 0x7, 0});
    // Fills the upper half of the 64-bit answer fields with 0xDEADBEEF; the record must keep the
    // low half, so EDX still reads 0.
    hypervisor_garbage_upper_halves(true);
    cpuid_record r{0x80000008, 0, 0, 0, 0, 0};
    hypervisor_cpuid_query(ghcb(), context(), &r);
    EXPECT_EQ(r.eax, 0x3030u);
    EXPECT_EQ(r.ebx, 0x1000u);
    EXPECT_EQ(r.ecx, 0x7u);
    EXPECT_EQ(r.edx, 0x0u);
}

TEST_F(HypervisorCpuid, GhcbFailuresTerminate)
{
    struct failure {
        const char* name;
        std::function<void()> arrange;
    };
    // Either a non-zero exit result or one register not marked valid is enough to end the guest.
    // Each register has its own row, so a check that skips one of them is noticed.
    const failure failures[] = {
        {"exit_result_error", [] { hypervisor_cpuid_exit_result(2); }},
        {"rax_not_valid", [] { hypervisor_cpuid_drop_valid(sim::ghcb_layout::RAX); }},
        {"rbx_not_valid", [] { hypervisor_cpuid_drop_valid(sim::ghcb_layout::RBX); }},
        {"rcx_not_valid", [] { hypervisor_cpuid_drop_valid(sim::ghcb_layout::RCX); }},
        {"rdx_not_valid", [] { hypervisor_cpuid_drop_valid(sim::ghcb_layout::RDX); }},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        start_over();
        // Has to follow start_over, which clears the active GHCB pointer and the negotiated level.
        ghcb_ready();
        hypervisor_cpuid(0x1, {1, 2, 3, 4});
        // Comes after start_over as well, since a fresh machine would drop the arranged failure.
        f.arrange();
        cpuid_record r{0x1, 0, 0, 0, 0, 0};
        EXPECT_EQ(terminates([&] { hypervisor_cpuid_query(ghcb(), context(), &r); }), termination(1, 5));
    }
}

} // namespace
} // namespace guest_testing
