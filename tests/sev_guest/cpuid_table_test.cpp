// Answers from the SEV-SNP CPUID table: the search with its sub-leaf and
// XSAVE rules, the zero answers inside and outside the table's ranges, the
// fix-ups of the values only the running system or the hypervisor knows,
// and the XSAVE area sizes.
#include "guest_support.h"

#include "guest/sev_cpuid.h"

namespace guest_testing {
namespace {

constexpr u64 CR4_OSXSAVE = 1u << 18;
constexpr u64 CR4_PKE = 1u << 22;

// A table as a firmware would hand it over (values of a family-19h part).
std::vector<sim::snp_leaf> typical_table()
{
    return {
        {0x0, 0, 0x10, 0x68747541, 0x444D4163, 0x69746E65},
        {0x1, 0, 0x00A00F11, 0x00100800, 0x76F8320B, 0x178BF9FF}, // no APIC ID, no on-chip APIC bit
        {0x2, 0, 0x2, 0x3, 0x4, 0x5},
        {0x4, 0, 0x4121, 0x1C0003F, 0x3F, 0x0},
        {0x4, 1, 0x4122, 0x1C0003F, 0x3F, 0x0},
        {0x4, 2, 0x4143, 0x1C0003F, 0x3FF, 0x2},
        {0x7, 0, 0x0, 0x219C97A9, 0x0040069C | 0x10, 0x10}, // OSPKE set as the firmware saw it
        {0x7, 1, 0x0, 0x0, 0x10, 0x0},
        {0xB, 0, 0x1, 0x2, 0x100, 0xAAAA},
        {0xB, 1, 0x7, 0x10, 0x201, 0xBBBB},
        // Sub-leaf 0 for an XCR0 the image never runs with, then the legacy one.
        {0xD, 0, 0x207, 0x988, 0x988, 0x0, 0x207, 0},
        {0xD, 0, 0x207, 0x111, 0x988, 0x0, 0x1, 0},
        {0xD, 1, 0xF, 0x222, 0x1800, 0x0, 0x3, 0},
        {0xD, 2, 0x100, 0x240, 0x0, 0x0},
        {0x40000000, 0, 0x40000001, 0x4B4D564B, 0x564B4D56, 0x4D},
        {0x40000001, 0, 0x1, 0x0, 0x0, 0x0},
        {0x80000000, 0, 0x80000021, 0x68747541, 0x444D4163, 0x69746E65},
        {0x8000001D, 0, 0x121, 0x1C0003F, 0x3F, 0x0},
        {0x8000001D, 3, 0x163, 0x3C0003F, 0x7FFF, 0x1},
        {0x8000001E, 0, 0xDEAD, 0x0101, 0x0202, 0x0},
        {0x8000001F, 0, 0x1B, 0xB3, 0x0, 0x0},
    };
}

class CpuidTable : public guest_machine {
protected:
    void install(const std::vector<sim::snp_leaf>& entries)
    {
        sim::place_snp_cpuid_table(TABLE, entries);
        install_table_from(TABLE);
    }
    cpuid_record resolve(u32 leaf, u32 subleaf, s32 expected = 0)
    {
        cpuid_record r{leaf, subleaf, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
        EXPECT_EQ(cpuid_table_resolve(nullptr, nullptr, &r), expected) << std::hex << leaf << "/" << subleaf;
        return r;
    }
};

TEST_F(CpuidTable, WithoutTableNothingIsAnswered)
{
    cpuid_record r{1, 0, 7, 7, 7, 7};
    EXPECT_EQ(cpuid_table_resolve(nullptr, nullptr, &r), -95);
    EXPECT_EQ(r.eax, 7u);
    EXPECT_EQ(hypervisor_requests(), 0u);
}

struct lookup_case {
    const char* name;
    u32 leaf, subleaf;
    u32 eax, ebx, ecx, edx;
};

const lookup_case lookups[] = {
    {"plain_leaf", 0x0, 0, 0x10, 0x68747541, 0x444D4163, 0x69746E65},
    // Leaf 2 has no sub-leaves: ECX does not matter.
    {"subleaf_ignored", 0x2, 5, 0x2, 0x3, 0x4, 0x5},
    {"leaf4_subleaf1", 0x4, 1, 0x4122, 0x1C0003F, 0x3F, 0x0},
    {"leaf4_subleaf3_missing_is_zero", 0x4, 3, 0, 0, 0, 0},
    {"unlisted_standard_leaf_is_zero", 0x6, 0, 0, 0, 0, 0},
    {"above_highest_extended_is_zero", 0x80000022, 0, 0, 0, 0, 0},
    {"above_highest_standard_is_zero", 0x11, 0, 0, 0, 0, 0},
    {"between_ranges_is_zero", 0x20000000, 0, 0, 0, 0, 0},
    {"extended_topology_subleaf", 0x8000001D, 3, 0x163, 0x3C0003F, 0x7FFF, 0x1},
    {"extended_topology_missing_subleaf", 0x8000001D, 1, 0, 0, 0, 0},
    {"hypervisor_leaf", 0x40000001, 0, 0x1, 0, 0, 0},
    {"encryption_leaf", 0x8000001F, 0, 0x1B, 0xB3, 0, 0},
    // The other XSAVE sub-leaves come unchanged from the table.
    {"xsave_component", 0xD, 2, 0x100, 0x240, 0, 0},
    {"xsave_missing_component", 0xD, 9, 0, 0, 0, 0},
};

TEST_F(CpuidTable, LooksUpLeafAndSubleaf)
{
    install(typical_table());
    for (const auto& c : lookups) {
        SCOPED_TRACE(c.name);
        const cpuid_record r = resolve(c.leaf, c.subleaf);
        EXPECT_EQ(r.eax, c.eax);
        EXPECT_EQ(r.ebx, c.ebx);
        EXPECT_EQ(r.ecx, c.ecx);
        EXPECT_EQ(r.edx, c.edx);
    }
    EXPECT_EQ(hypervisor_requests(), 0u) << "none of these leaves has a hypervisor fix-up";
}

TEST_F(CpuidTable, HypervisorRangeWithoutEntriesIsZero)
{
    auto t = typical_table();
    std::erase_if(t, [](const sim::snp_leaf& l) { return l.leaf >> 28 == 4; });
    install(t);
    EXPECT_EQ(cpuid_max_hypervisor, 0u);
    const cpuid_record r = resolve(0x40000001, 0);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx, 0u);
}

TEST_F(CpuidTable, Leaf1TakesApicFieldsFromTheHypervisor)
{
    install(typical_table());
    hypervisor_cpuid(0x1, {0xFFFFFFFF, 0x07FFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    sim::cpu().cr4 = 0;
    cpuid_record r = resolve(0x1, 0);
    EXPECT_EQ(r.eax, 0x00A00F11u);
    EXPECT_EQ(r.ebx, 0x07100800u) << "initial APIC ID from the hypervisor, the rest from the table";
    EXPECT_EQ(r.ecx, 0x76F8320Bu) << "OSXSAVE stays as the table has it";
    EXPECT_EQ(r.edx, 0x178BFBFFu) << "on-chip APIC bit from the hypervisor";

    sim::cpu().cr4 = CR4_OSXSAVE;
    r = resolve(0x1, 0);
    EXPECT_EQ(r.ecx, 0x76F8320Bu | 1u << 27);
}

TEST_F(CpuidTable, Leaf7FollowsProtectionKeysInCr4)
{
    install(typical_table());
    sim::cpu().cr4 = 0;
    EXPECT_EQ(resolve(0x7, 0).ecx, 0x0040068Cu);
    EXPECT_EQ(resolve(0x7, 1).ecx, 0x0u);
    sim::cpu().cr4 = CR4_PKE;
    EXPECT_EQ(resolve(0x7, 0).ecx, 0x0040069Cu);
    EXPECT_EQ(resolve(0x7, 1).ecx, 0x10u);
    // A sub-leaf the table lacks still gets the bit (a zero answer, fixed up).
    EXPECT_EQ(resolve(0x7, 3).ecx, 0x10u);
}

TEST_F(CpuidTable, Leaf0BTakesTheX2ApicIdOfSubleaf0)
{
    install(typical_table());
    hypervisor_cpuid(0xB, {0x1, 0x2, 0x100, 0x1234});
    const cpuid_record r = resolve(0xB, 1);
    EXPECT_EQ(r.eax, 0x7u);
    EXPECT_EQ(r.ecx, 0x201u);
    EXPECT_EQ(r.edx, 0x1234u);
    EXPECT_EQ(hypervisor_cpuid_requests(0xB), 4u) << "sub-leaf 0 goes through the MSR protocol";
}

TEST_F(CpuidTable, Leaf8000001ETakesEaxAndLowBytes)
{
    install(typical_table());
    hypervisor_cpuid(0x8000001E, {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00});
    const cpuid_record r = resolve(0x8000001E, 0);
    EXPECT_EQ(r.eax, 0x11223344u);
    EXPECT_EQ(r.ebx, 0x0188u);
    EXPECT_EQ(r.ecx, 0x02CCu);
    EXPECT_EQ(r.edx, 0x0u);
}

// From the GHCB handler the fix-up's question is a full exit through the
// caller's page (its leak check holds), not the MSR protocol.
TEST_F(CpuidTable, FixupWithGhcbGoesThroughAFullExit)
{
    install(typical_table());
    ghcb_ready();
    hypervisor_cpuid(0x8000001E, {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00});
    hypervisor_garbage_upper_halves(true);
    cpuid_record r{0x8000001E, 0, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_table_resolve(ghcb(), context(), &r), 0);
    EXPECT_EQ(r.eax, 0x11223344u);
    EXPECT_EQ(r.ebx, 0x0188u);
    EXPECT_EQ(last_cpuid_exit(), (sim::cpuid_exit_inputs{0x8000001E, 0, 1}));
    EXPECT_EQ(sim::hv().exit_log.size(), 1u);
    EXPECT_EQ(hypervisor_cpuid_requests(0x8000001E), 0u);
}

TEST_F(CpuidTable, FixupQueryThatFailsTerminates)
{
    install(typical_table());
    hypervisor_cpuid_wrong_code(0x1);
    EXPECT_EQ(terminates([&] { resolve(0x1, 0); }), termination(1, 5));
}

// ---- XSAVE area sizes ---------------------------------------------------------

struct xsave_case {
    const char* name;
    u64 cr4;
    u64 xcr0;
    u64 xss;
    u32 subleaf;
    std::vector<sim::snp_leaf> extra; // components and sub-leaves 0/1
    s32 result;
    u32 ebx;
};

sim::snp_leaf xsave_leaf(u32 subleaf, u32 eax, u32 xcr0_in = 1) { return {0xD, subleaf, eax, 0x111, 0, 0, xcr0_in, 0}; }
sim::snp_leaf component(u32 n, u32 size, u32 offset) { return {0xD, n, size, offset, 0, 0}; }

const xsave_case xsave_cases[] = {
    {"x87_only_without_osxsave", 0, 0x7, 0, 0, {xsave_leaf(0, 0x7)}, 0, 0x240},
    {"avx_standard", CR4_OSXSAVE, 0x7, 0, 0, {xsave_leaf(0, 0x7), component(2, 0x100, 0x240)}, 0, 0x340},
    {"avx_standard_without_entry", CR4_OSXSAVE, 0x7, 0, 0, {xsave_leaf(0, 0x7)}, -22, 0},
    // Standard format: the end of the furthest component.
    {"standard_furthest_end", CR4_OSXSAVE, 0x27, 0, 0,
     {xsave_leaf(0, 0x27), component(5, 0x40, 0x340), component(2, 0x100, 0x240)}, 0, 0x380},
    // The first entry for a component counts; later ones are ignored.
    {"first_entry_counts", CR4_OSXSAVE, 0x7, 0, 0,
     {xsave_leaf(0, 0x7), component(2, 0x100, 0x240), component(2, 0x800, 0x240)}, 0, 0x340},
    // A component the table lists but XCR0 does not enable is not counted.
    {"disabled_component_ignored", CR4_OSXSAVE, 0x7, 0, 0,
     {xsave_leaf(0, 0x7), component(2, 0x100, 0x240), component(9, 0x8, 0xA80)}, 0, 0x340},
    {"entry_for_other_xcr0_not_used", CR4_OSXSAVE, 0x7, 0, 0,
     {xsave_leaf(0, 0x7, 0x7), component(2, 0x100, 0x240)}, 0, 0x340},
    {"compacted_needs_xsavec_or_xsaves", CR4_OSXSAVE, 0x7, 0, 1,
     {xsave_leaf(1, 0x1, 3), component(2, 0x100, 0x240)}, -22, 0},
    {"compacted_xsavec_sums", CR4_OSXSAVE, 0x27, 0, 1,
     {xsave_leaf(1, 0x3, 3), component(2, 0x100, 0x240), component(5, 0x40, 0x340)}, 0, 0x380},
    // XSAVES adds the supervisor components of XSS.
    {"compacted_xsaves_adds_xss", CR4_OSXSAVE, 0x7, 0x1800, 1,
     {xsave_leaf(1, 0xF, 3), component(2, 0x100, 0x240), component(11, 0x10, 0), component(12, 0x18, 0)}, 0,
     0x240 + 0x100 + 0x10 + 0x18},
    {"compacted_xss_component_missing", CR4_OSXSAVE, 0x7, 0x1800, 1,
     {xsave_leaf(1, 0xF, 3), component(2, 0x100, 0x240), component(11, 0x10, 0)}, -22, 0},
    // With XSAVEC only, XSS is not read and its components are not needed.
    {"compacted_xsavec_ignores_xss", CR4_OSXSAVE, 0x7, 0x1800, 1,
     {xsave_leaf(1, 0x3, 3), component(2, 0x100, 0x240)}, 0, 0x340},
    // Sizes that add up past 4 GiB are refused, not wrapped.
    {"standard_end_past_4g", CR4_OSXSAVE, 0x7, 0, 0, {xsave_leaf(0, 0x7), component(2, 0x200, 0xFFFFFF00)}, -22, 0},
    {"compacted_sum_past_4g", CR4_OSXSAVE, 0x27, 0, 1,
     {xsave_leaf(1, 0x3, 3), component(2, 0xFFFFFE00, 0), component(5, 0x200, 0)}, -22, 0},
};

TEST_F(CpuidTable, XsaveAreaSizes)
{
    for (const auto& c : xsave_cases) {
        SCOPED_TRACE(c.name);
        reset_guest_state();
        std::vector<sim::snp_leaf> t = {{0x0, 0, 0x10, 0, 0, 0}};
        t.insert(t.end(), c.extra.begin(), c.extra.end());
        install(t);
        sim::cpu().cr4 = c.cr4;
        sim::cpu().xcr0 = c.xcr0;
        sim::cpu().msrs[0xDA0] = c.xss;
        sim::cpu().msr_reads.clear();
        const cpuid_record r = resolve(0xD, c.subleaf, c.result);
        if (c.result == 0) {
            EXPECT_EQ(r.ebx, c.ebx);
        }
        const bool xsaves = c.subleaf == 1 && (t[1].eax & 0x8) != 0;
        EXPECT_EQ(std::count(sim::cpu().msr_reads.begin(), sim::cpu().msr_reads.end(), 0xDA0u), xsaves ? 1 : 0);
    }
}

} // namespace
} // namespace guest_testing
