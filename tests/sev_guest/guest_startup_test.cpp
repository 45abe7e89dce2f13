// Guest start-up on the host: the early returns without an encrypted guest,
// the status and its refusal mask, the GHCB protocol negotiation, the
// SEV-SNP prerequisites, the blob against CPUID and the status, and the
// mapping of the SEV-SNP tables before a new top-level table is loaded.
#include "guest_support.h"

#include "decompressor/sev_state.h"
#include "guest/sev_cpuid.h"
#include "guest/sev_startup.h"

namespace guest_testing {
namespace {



// SEV information answer: code 0x001, highest version in 63:48, lowest in 47:32.
constexpr u64 sev_info(u64 lowest, u64 highest) { return highest << 48 | lowest << 32 | 0x001; }
// The low twelve bits are the response code 0x081 and the feature bitmap starts at bit 12, so
// 0x1000 is its lowest bit, the one that reports SEV-SNP support.
constexpr u64 SNP_FEATURES = 0x1000 | 0x081;

// The cases script CPUID, the status MSR and the hypervisor's answers, then check how far
// sev_guest_bringup gets. The order they pin down is: first CPUID look, blob installation, second
// CPUID look, status MSR, GHCB negotiation, SEV-SNP prerequisites. The encryption mask comes last,
// so a start-up that ends early leaves it 0.
class GuestStartup : public guest_machine {
protected:
    boot_parameter_page& page() { return *phys::ptr<boot_parameter_page>(PAGE); }

    // Bit 1 of leaf_eax announces SEV, and the low six bits of position, returned in EBX, place
    // the encryption bit: 51 gives the mask 1 << 51. A highest_extended below 0x8000001F hides the
    // leaf whatever leaf_eax holds.
    void sev_cpu(u32 highest_extended, u32 leaf_eax, u32 position, u64 status)
    {
        sim::set_cpuid(EXT_MAX, 0, {highest_extended, 0, 0, 0});
        sim::set_cpuid(ENC_LEAF, 0, {leaf_eax, position, 0x1FF, 0x64});
        sim::cpu().msrs[SEV_STATUS] = status;
    }

    // A page whose cc_blob_location holds a stale value, and all else that
    // a run must not touch.
    void stale_page()
    {
        sim::map_region(PAGE, 4096);
        // Has to run before blob_with_table: the fill covers the whole page, so a record chained
        // earlier would be lost.
        std::memset(sim::host(PAGE, 4096), 0x5A, 4096);
        // Left at 0x5A bytes, the head would look like the address of a record; zero means an
        // empty list.
        page().header.boot_data_head = 0;
        page().firmware.loader_signature[0] = 0;
    }

    // An SEV-SNP table that reports the encryption leaf as the hypervisor does.
    void blob_with_table(u32 table_highest_extended = 0x80000021)
    {
        // Each entry is leaf, sub-leaf, EAX, EBX, ECX, EDX. With table_highest_extended at
        // 0x8000001E the encryption leaf lies out of range, although its own record is still in
        // the table.
        sim::place_snp_cpuid_table(TABLE, {{0x0, 0, 0x10, 0, 0, 0},
                                           {EXT_MAX, 0, table_highest_extended, 0, 0, 0},
                                           {ENC_LEAF, 0, 0x1B, 51, 0x1FF, 0x64}});
        sim::place_cc_blob(BLOB, TABLE, 0x1000);
        sim::chain_cc_blob_record(PAGE, RECORD, u32(BLOB));
    }
};

// ---- without an encrypted guest --------------------------------------------

struct no_guest_case {
    const char* name;
    bool leaf_present;
    u32 leaf_eax;
};

// The first case has the SEV bit set in a leaf that lies beyond the highest one reported; the
// second has a readable leaf with bit 0 set but the SEV bit, bit 1, clear.
const no_guest_case no_guests[] = {
    {"no_encryption_leaf", false, 0x2},
    {"leaf_without_sev", true, 0x1},
};

TEST_F(GuestStartup, WithoutEncryptedGuestEveryEntryReturnsAtOnce)
{
    for (const auto& c : no_guests) {
        for (const bool with_page : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (with_page ? " with page" : " without page"));
            start_over();
            // The status MSR holds a full SEV-SNP value in both cases, so a start-up that read it
            // in spite of CPUID would carry on as a guest and fail the checks below.
            sev_cpu(c.leaf_present ? 0x80000021 : 0x8000001E, c.leaf_eax, 51, SEV_SNP);
            stale_page();
            // A blob that would be installed if anything looked for it.
            blob_with_table();
            // Taken after the blob is chained, so the comparison shows what start-up changes and
            // not what the set-up wrote.
            std::vector<u8> before(sim::host(PAGE, 4096), sim::host(PAGE, 4096) + 4096);
            sim::cpu().cr3 = 0x1000;
            const auto cpu_before = sim::cpu();
            boot_parameter_page* p = with_page ? &page() : nullptr;
            // Counting starts after the set-up and after p is resolved, so that their own accesses
            // are not held against start-up.
            count_physical_accesses();

            EXPECT_EQ(sev_status_query(), 0u);
            EXPECT_EQ(sev_status_unknown_bits(sev_status_query()), 0u);
            sev_guest_bringup(p);
            // Outside an SEV-SNP guest the top-level table address comes back as it was given,
            // with nothing mapped and CR3 left alone.
            EXPECT_EQ(snp_identity_map_tables(0x5000), 0x5000u);
            EXPECT_EQ(physical_accesses(), 0) << "no memory read or written through the seam";

            // Only cc_blob_location changed, to 0.
            std::vector<u8> after(sim::host(PAGE, 4096), sim::host(PAGE, 4096) + 4096);
            // 0x13C is the offset of the four-byte cc_blob_location. Without a page pointer
            // start-up cannot reach the field, so there the stale 0x5A bytes must survive too.
            if (with_page)
                std::memset(before.data() + 0x13C, 0, 4);
            EXPECT_EQ(after, before);
            EXPECT_EQ(sev_status_bits, 0u);
            EXPECT_EQ(memory_encryption_mask, 0u);
            EXPECT_EQ(cpuid_table_image.count, 0u);
            EXPECT_EQ(ghcb_protocol_level, 0u);
            EXPECT_TRUE(sim::cpu().msr_reads.empty()) << "the status MSR exists only with SEV";
            EXPECT_EQ(sim::cpu().cr3, cpu_before.cr3);
            EXPECT_EQ(sim::cpu().cr4, cpu_before.cr4);
            EXPECT_EQ(hypervisor_requests(), 0u);
            EXPECT_TRUE(sim::hv().rmpadjust_log.empty());
            EXPECT_TRUE(sim::encryption_check().checked_tables.empty());
        }
    }
}

// ---- status --------------------------------------------------------------

TEST_F(GuestStartup, StatusQueryReadsTheMsrEachTime)
{
    sev_cpu(0x8000001F, 0x2, 51, 0x10007);
    EXPECT_EQ(sev_status_query(), 0x10007u);
    sim::cpu().msrs[SEV_STATUS] = 0x3;
    EXPECT_EQ(sev_status_query(), 0x3u);
    EXPECT_EQ(sev_status_bits, 0u) << "nothing cached";
}

TEST_F(GuestStartup, UnknownStatusBits)
{
    struct c {
        u64 status, unknown;
    };
    // With bit 2 (SEV-SNP) set, the result is the status without the bits of 0x24307: 0x10C leaves
    // 0x8, and all ones leave 0xFFFFFFFFFFFDBCF8. With bit 2 clear the result is 0, even for
    // 0xFFFFFFFFFFFFFFFB.
    for (const auto& x : {c{0x5, 0}, c{0x104, 0}, c{0x10C, 0x8}, c{0x8, 0}, c{0x24307, 0},
                          c{0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFDBCF8}, c{0xFFFFFFFFFFFFFFFB, 0}, c{0x20004, 0},
                          c{0x40004, 0x40000}}) {
        EXPECT_EQ(sev_status_unknown_bits(x.status), x.unknown) << std::hex << x.status;
    }
}

// ---- start-up --------------------------------------------------------------

TEST_F(GuestStartup, StatusWithoutSevKeepsTheMaskZero)
{
    // 0x6 has the ES and SNP bits but not bit 0, SEV itself. Start-up stores the status and stops
    // there, before any negotiation.
    sev_cpu(0x8000001F, 0x2, 51, 0x6);
    stale_page();
    blob_with_table();
    sev_guest_bringup(&page());
    EXPECT_EQ(sev_status_bits, 0x6u);
    EXPECT_EQ(memory_encryption_mask, 0u);
    EXPECT_EQ(page().cc_blob_location, BLOB) << "the blob was installed before the status was read";
    EXPECT_EQ(hypervisor_requests(), 0u);
    EXPECT_EQ(console(), "") << "no message even with a blob";
}

TEST_F(GuestStartup, SevWithoutEsAsksTheHypervisorNothing)
{
    // All bits of EBX above the six-bit position are set, so a missing mask would give a wrong
    // shift instead of 47.
    sev_cpu(0x8000001F, 0x2, 0xFFFFFFC0 | 47, SEV);
    sev_guest_bringup(nullptr);
    EXPECT_EQ(sev_status_bits, SEV);
    EXPECT_EQ(memory_encryption_mask, 1ull << 47);
    EXPECT_EQ(ghcb_protocol_level, 0u);
    EXPECT_EQ(hypervisor_requests(), 0u);
}

struct version_case {
    const char* name;
    u64 answer;
    std::optional<termination> ends;
    u16 level;
};

// The guest speaks levels 1 and 2 and takes the higher one both sides share: 2 to 5 gives 2, 1 to
// 1 gives 1. A lowest of 3 or a highest of 0 leaves no common level. The last two rows offer
// usable levels, so it is the response code alone that ends them.
const version_case versions[] = {
    {"range_1_1", sev_info(1, 1), {}, 1},
    {"range_2_5", sev_info(2, 5), {}, 2},
    {"range_1_7", sev_info(1, 7), {}, 2},
    {"range_3_5", sev_info(3, 5), termination(0, 1), 0},
    {"highest_0", sev_info(1, 0), termination(0, 1), 0},
    {"highest_0_lowest_0", sev_info(0, 0), termination(0, 1), 0},
    {"wrong_code", sev_info(1, 2) + 1, termination(0, 1), 0},
    {"cpuid_response_code", (u64(1) << 48) | (u64(1) << 32) | 0x005, termination(0, 1), 0},
};

TEST_F(GuestStartup, GhcbProtocolNegotiation)
{
    for (const auto& c : versions) {
        SCOPED_TRACE(c.name);
        start_over();
        sev_cpu(0x8000001F, 0xF, 51, SEV_ES);
        hypervisor_sev_info(c.answer);
        const auto t = terminates([&] { sev_guest_bringup(nullptr); });
        // The SEV information request comes first, before any other message to the hypervisor.
        EXPECT_EQ(msr_requests().front(), 0x002u);
        EXPECT_EQ(t, c.ends);
        EXPECT_EQ(ghcb_protocol_level, c.level);
        EXPECT_EQ(memory_encryption_mask, c.ends ? 0u : 1ull << 51);
    }
}

struct snp_case {
    const char* name;
    u64 status;
    u64 info;
    u64 features;
    u32 vmpl;
    std::optional<termination> ends;
};

// Each failing row breaks one condition. Level 1 is below what the features request needs, 0x080
// is the wrong response code beside a good SNP bit, and 0xFFFFFFFFFFFFE081 has every feature bit
// set except bit 12.
const snp_case snp_cases[] = {
    {"snp_at_vmpl0", SEV_SNP, sev_info(2, 2), SNP_FEATURES, 0, {}},
    {"snp_level_1", SEV_SNP, sev_info(1, 1), SNP_FEATURES, 0, termination(0, 2)},
    // SNP without ES: no negotiation, level 0.
    {"snp_without_es", 0x5, sev_info(2, 2), SNP_FEATURES, 0, termination(0, 2)},
    {"features_wrong_code", SEV_SNP, sev_info(2, 2), 0x1000 | 0x080, 0, termination(0, 2)},
    {"features_without_snp_bit", SEV_SNP, sev_info(2, 2), 0xFFFFFFFFFFFFE081, 0, termination(0, 2)},
    {"not_vmpl0", SEV_SNP, sev_info(2, 2), SNP_FEATURES, 1, termination(1, 3)},
};

TEST_F(GuestStartup, SnpPrerequisites)
{
    for (const auto& c : snp_cases) {
        SCOPED_TRACE(c.name);
        start_over();
        sev_cpu(0x8000001F, 0x1F, 51, c.status);
        hypervisor_sev_info(c.info);
        hypervisor_features(c.features);
        sim::hv().vmpl = c.vmpl;
        const auto t = terminates([&] { sev_guest_bringup(nullptr); });
        EXPECT_EQ(t, c.ends);
        EXPECT_EQ(memory_encryption_mask, c.ends ? 0u : 1ull << 51);
        // These are the rows that reach the VMPL probe: one RMPADJUST on the GHCB page as a 4 KiB
        // page, with target VMPL 1 and no permissions. The instruction can change only less
        // privileged levels, so it succeeds at VMPL0 and fails at VMPL1.
        if (!c.ends || *c.ends == termination(1, 3)) {
            ASSERT_EQ(sim::hv().rmpadjust_log.size(), 1u);
            const auto call = sim::hv().rmpadjust_log[0];
            EXPECT_EQ(call.address, ghcb_page_address());
            EXPECT_EQ(call.page_size, 0u);
            EXPECT_EQ(call.attributes, 1u);
        }
    }
}

TEST_F(GuestStartup, SnpWithBlobInstallsTheTable)
{
    sev_cpu(0x8000001F, 0x1F, 51, SEV_SNP);
    hypervisor_sev_info(sev_info(1, 2));
    hypervisor_features(SNP_FEATURES);
    stale_page();
    blob_with_table();
    // Makes the second CPUID look read the installed table; until then the leaves scripted by
    // sev_cpu answer.
    answer_cpuid_from_table_once_installed();
    sev_guest_bringup(&page());
    EXPECT_EQ(page().cc_blob_location, BLOB);
    EXPECT_EQ(cpuid_table_image.count, 3u);
    EXPECT_EQ(sev_status_bits, SEV_SNP);
    EXPECT_EQ(ghcb_protocol_level, 2u);
    EXPECT_EQ(memory_encryption_mask, 1ull << 51);
}

// The hypervisor reported the encryption leaf, the table the blob brought
// does not: the answers after the installation come from the table.
TEST_F(GuestStartup, BlobButCpuidNoLongerReportsSev)
{
    sev_cpu(0x8000001F, 0x1F, 51, SEV_SNP);
    stale_page();
    // The first look still sees the scripted 0x8000001F and goes on to the blob; the second gets
    // 0x8000001E from the table.
    blob_with_table(0x8000001E);
    answer_cpuid_from_table_once_installed();
    EXPECT_TRUE(halts_with([&] { sev_guest_bringup(&page()); },
                           "SEV-SNP support indicated by CC blob, but not CPUID."));
    EXPECT_EQ(memory_encryption_mask, 0u);
}

// The encryption leaf hidden on the second look, without a blob: not a guest.
TEST_F(GuestStartup, LeafHiddenWithoutBlobReturns)
{
    sev_cpu(0x8000001F, 0x1F, 51, SEV_SNP);
    int asked = 0;
    sim::set_cpuid_hook([&](u32 leaf, u32, x86::cpuid_regs& a) {
        // The short circuit counts queries for EXT_MAX alone. The first falls through to the
        // scripted 0x8000001F; the second gets 0x80000008, which puts the encryption leaf out of
        // range.
        if (leaf != EXT_MAX || ++asked == 1)
            return false;
        a = {0x80000008, 0, 0, 0};
        return true;
    });
    sev_guest_bringup(nullptr);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(sev_status_bits, 0u);
    EXPECT_EQ(memory_encryption_mask, 0u);
    EXPECT_TRUE(sim::cpu().msr_reads.empty());
}

TEST_F(GuestStartup, BlobButStatusWithoutSnp)
{
    // Status 0x3 stops short of SEV-SNP while the blob promises it, and start-up halts on that
    // contradiction with a message.
    sev_cpu(0x8000001F, 0xF, 51, SEV_ES);
    hypervisor_sev_info(sev_info(1, 2));
    stale_page();
    blob_with_table();
    answer_cpuid_from_table_once_installed();
    EXPECT_TRUE(halts_with([&] { sev_guest_bringup(&page()); },
                           "SEV-SNP supported indicated by CC blob, but not SEV status MSR."));
    EXPECT_EQ(memory_encryption_mask, 0u);
}

// A bad blob ends the guest before the status is read.
TEST_F(GuestStartup, BadBlobTerminatesDuringStartup)
{
    sev_cpu(0x8000001F, 0x1F, 51, SEV_SNP);
    stale_page();
    blob_with_table();
    // Overwrites the first four bytes of the blob after it was placed and chained, so it is found
    // but refused.
    poke<u32>(BLOB, 0x12345678);
    EXPECT_EQ(terminates([&] { sev_guest_bringup(&page()); }), termination(0, 2));
    EXPECT_TRUE(sim::cpu().msr_reads.empty());
}

} // namespace
} // namespace guest_testing
