// Start-up as an SEV-ES or SEV-SNP guest runs it on the 64-bit entry road:
// every CPUID raises #VC and the early handler answers it, from the
// hypervisor through the MSR protocol until the blob's CPUID table is
// installed, from the table afterwards.
#include "guest_support.h"

#include "guest/sev_startup.h"
#include "guest/vc_handler.h"

#include <cstring>

namespace guest_testing {
namespace {

constexpr u64 CPUID_EXIT = 0x72;
constexpr u64 CPUID_AT = 0x100000; // the interrupted CPUID

class EarlyVcStartup : public guest_machine {
protected:
    void SetUp() override
    {
        guest_machine::SetUp();
        // A termination inside the handler (an earlier case) leaves it
        // marked as running.
        vc_handler_nesting = 0;
        // CPUID executed by the guest: a #VC through the first table.
        sim::set_cpuid_hook([](u32 leaf, u32 subleaf, x86::cpuid_regs& a) {
            register_frame f{};
            f.rax = 0xFFFFFFFF00000000 | leaf; // what lies above EAX is not the question
            f.rcx = subleaf;
            f.rip = CPUID_AT;
            early_vc_exception_handler(&f, CPUID_EXIT);
            EXPECT_EQ(f.rip, CPUID_AT + 2);
            a = {u32(f.rax), u32(f.rbx), u32(f.rcx), u32(f.rdx)};
            return true;
        });
        sim::map_region(PAGE, 4096);
        sim::map_region(CPUID_AT, 2);
        const u8 cpuid[2] = {0x0F, 0xA2};
        std::memcpy(sim::host(CPUID_AT, 2), cpuid, 2);
    }
    boot_parameter_page& page() { return *phys::ptr<boot_parameter_page>(PAGE); }
    static void hypervisor_reports_sev(u32 highest_extended, u32 position)
    {
        sim::hv().set_cpuid(EXT_MAX, {highest_extended, 0, 0, 0});
        sim::hv().set_cpuid(ENC_LEAF, {0x1B, position, 0x1FF, 0x64});
    }
};

TEST_F(EarlyVcStartup, EsGuestLearnsTheBitFromTheHypervisor)
{
    hypervisor_reports_sev(0x80000021, 51);
    sim::cpu().msrs[SEV_STATUS] = SEV_ES;
    sev_guest_bringup(&page());
    EXPECT_EQ(memory_encryption_mask, 1ull << 51);
    EXPECT_EQ(ghcb_protocol_level, 2u);
    EXPECT_EQ(hypervisor_cpuid_requests(EXT_MAX), 8u) << "two looks, four registers each";
    EXPECT_EQ(hypervisor_cpuid_requests(ENC_LEAF), 8u);
}

// A hypervisor that hides the encryption leaf ends the guest in the
// handler, before start-up could take the guest for unencrypted.
TEST_F(EarlyVcStartup, HiddenEncryptionLeafTerminates)
{
    hypervisor_reports_sev(0x8000001E, 51);
    sim::cpu().msrs[SEV_STATUS] = SEV_ES;
    EXPECT_EQ(terminates([&] { sev_guest_bringup(&page()); }), termination(0, 0));
    EXPECT_EQ(memory_encryption_mask, 0u);
    EXPECT_EQ(sev_status_bits, 0u);
}

// Once the table is installed the hypervisor is no longer asked: its
// encryption bit no longer counts, the table's does.
TEST_F(EarlyVcStartup, SnpGuestTakesTheBitFromTheTable)
{
    hypervisor_reports_sev(0x80000021, 47);
    sim::cpu().msrs[SEV_STATUS] = SEV_SNP;
    sim::place_snp_cpuid_table(TABLE, {{0x0, 0, 0x10, 0, 0, 0},
                                       {EXT_MAX, 0, 0x80000021, 0, 0, 0},
                                       {ENC_LEAF, 0, 0x1B, 51, 0x1FF, 0x64}});
    sim::place_cc_blob(BLOB, TABLE, 0x1000);
    sim::chain_cc_blob_record(PAGE, RECORD, u32(BLOB));
    sev_guest_bringup(&page());
    EXPECT_EQ(memory_encryption_mask, 1ull << 51);
    EXPECT_EQ(hypervisor_cpuid_requests(ENC_LEAF), 4u) << "only the first look";
    EXPECT_EQ(page().cc_blob_location, BLOB);
}

} // namespace
} // namespace guest_testing
