// The two loads of the 64-bit table and its removal: gate bytes in the
// processor's format, the descriptor the processor was given.
#include "exceptions_fixture.h"

namespace exceptions_testing {
namespace {

// The tests run the install and teardown routines against the simulated processor, then compare
// the gate table in memory and the descriptor that the processor was given. The fixture clears the
// table, the status bits and the simulated machine before each test, so a test for an SEV guest
// sets sev_status_bits first and installs afterwards. The table comparison covers absent gates as
// well as present ones, so a gate at an unexpected vector fails too.
class idt : public exceptions_machine {};

// The descriptor the processor was given (packed: read by value).
u16 loaded_limit() { return sim::cpu().idtr.limit; }
u64 loaded_base() { return sim::cpu().idtr.base; }

void expect_only_gates(const std::map<u32, std::array<u8, 16>>& gates)
{
    // A limit of 0x1FF is 32 gates of 16 bytes less one, so these 32 vectors are the whole table.
    // A vector missing from the map must hold 16 zero bytes.
    for (u32 v = 0; v < 32; ++v) {
        auto it = gates.find(v);
        std::array<u8, 16> expected{};
        if (it != gates.end())
            expected = it->second;
        EXPECT_EQ(gate_bytes(v), expected) << "gate " << v;
    }
}

TEST_F(idt, EarlyTableHoldsOnlyTheEarlyVcGate)
{
    install_early_idt();
    expect_only_gates({{29, trap_gate(address_of(early_vc_entry_stub))}});
    EXPECT_EQ(loaded_limit(), 0x1FF);
    EXPECT_EQ(loaded_base(), reinterpret_cast<u64>(decompressor_idt));
}

TEST_F(idt, BootTableWithoutSevEsHasAVcGateLeadingNowhere)
{
    install_early_idt();
    install_boot_idt();
    // Same type and selector, handler address 0: rewritten over the early gate.
    const std::array<u8, 16> nowhere = {0x00, 0x00, 0x10, 0x00, 0x00, 0x8F, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    expect_only_gates({{2, trap_gate(address_of(nmi_entry_stub))},
                       {14, trap_gate(address_of(page_fault_entry_stub))},
                       {29, nowhere}});
    EXPECT_EQ(loaded_limit(), 0x1FF);
    EXPECT_EQ(loaded_base(), reinterpret_cast<u64>(decompressor_idt));
}

TEST_F(idt, BootTableOfAnSevEsGuestLeadsVcToTheGhcbHandler)
{
    // This must be set before install_boot_idt, because the expected gate 29 depends on it: with
    // 0x3 it leads to the GHCB entry, with 0x1 or 0 to address 0.
    sev_status_bits = 0x3;
    install_early_idt();
    install_boot_idt();
    expect_only_gates({{2, trap_gate(address_of(nmi_entry_stub))},
                       {14, trap_gate(address_of(page_fault_entry_stub))},
                       {29, trap_gate(address_of(ghcb_vc_entry_stub))}});
}

TEST_F(idt, SevWithoutEsStillGetsTheEmptyVcGate)
{
    sev_status_bits = 0x1;
    install_boot_idt();
    EXPECT_EQ(gate_bytes(29)[5], 0x8F);
    // The OR is 0 only if bits 0 to 31 of the handler address are all clear.
    EXPECT_EQ(gate_bytes(29)[0] | gate_bytes(29)[1] | gate_bytes(29)[6] | gate_bytes(29)[7], 0);
}

TEST_F(idt, TeardownLeavesLimitZeroAndBaseZero)
{
    install_early_idt();
    install_boot_idt();
    exceptions_teardown();
    EXPECT_EQ(loaded_limit(), 0);
    EXPECT_EQ(loaded_base(), 0u);
    EXPECT_EQ(u16(decompressor_idt_descriptor.limit), 0);
    EXPECT_EQ(u64(decompressor_idt_descriptor.base), 0u);
}

TEST_F(idt, WithoutAnEncryptedGuestNothingButTheTablesIsTouched)
{
    install_early_idt();
    install_boot_idt();
    exceptions_teardown();
    EXPECT_TRUE(sim::cpu().msrs.empty()) << "no GHCB MSR, no status MSR";
    EXPECT_EQ(sim::cpuid_queries(0x8000001F), 0);
    EXPECT_EQ(sim::cpuid_queries(0x80000000), 0);
    EXPECT_EQ(sim::cpuid_queries(1), 0) << "not even the RDRAND check of the GHCB release";
    EXPECT_EQ(sim::cpu().halts, 0);
    EXPECT_EQ(printed(), "");
}

} // namespace
} // namespace exceptions_testing
