// snp_identity_map_tables: under SEV-SNP the blob and its CPUID table are
// mapped under the new top-level table before it is loaded (checked with
// the reference walker), and the encryption bit of that table is checked
// on every road.
#include "support/paging_globals.h"
#include "guest_support.h"

#include "guest/sev_startup.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "sim/mmu.h"

namespace guest_testing {
namespace {

constexpr u64 MiB = 1ull << 20;
// The literal addresses below are chosen so that each 2 MiB region a test expects can be worked
// out by hand.
constexpr u64 TOP = 0x200000;
constexpr u64 POOL = 0x201000;
constexpr u64 POOL_PAGES = 8;
constexpr u64 STRADDLING_BLOB = 0x7FFFF0; // its 40 bytes straddle 8 MiB
// Above 4 GiB, in the 2 MiB region that starts at 0x123400000.
constexpr u64 HIGH_TABLE = 0x1'2345'6000;

// Points the identity-map globals at a small page pool and at an empty top-level table, so that a
// test can compare what the call mapped with what it left alone.
class SnpTablesMap : public guest_machine {
protected:
    void SetUp() override
    {
        guest_machine::SetUp();
        restore_paging_start_values();
        // One region backs the top-level table and the pool right behind it: nine pages from
        // 0x200000, the pool starting at 0x201000.
        sim::map_region(TOP, (1 + POOL_PAGES) * 4096);
        // Two pages, 0x7FF000 and 0x800000, because the blob has bytes in both.
        sim::map_region(STRADDLING_BLOB & ~0xFFFull, 0x2000);
        sim::map_region(PAGE, 4096);
        pool = {POOL, POOL_PAGES * 4096, 0};
        ident_map_params = {};
        ident_map_params.alloc = page_table_pool_take;
        ident_map_params.alloc_context = &pool;
        ident_map_params.leaf_flags = 0x1E3;
        ident_map_params.table_flags = 0x63;
        top_page_table = TOP;
        boot_page = phys::ptr<boot_parameter_page>(PAGE);
        memory_encryption_mask = 1ull << 51;
    }
    void TearDown() override
    {
        // alloc_context points at this fixture's pool, which dies with the fixture, so the global
        // must not keep it.
        ident_map_params = {};
        top_page_table = 0;
        boot_page = nullptr;
        guest_machine::TearDown();
    }
    static bool mapped(u64 a) { return sim::walk(TOP, false, a).ok(); }

    page_pool pool{};
};

TEST_F(SnpTablesMap, MapsBlobAndCpuidTableThenChecks)
{
    sev_status_bits = SEV_SNP;
    sim::place_cc_blob(STRADDLING_BLOB, HIGH_TABLE, 0x3000);
    boot_page->cc_blob_location = u32(STRADDLING_BLOB);
    EXPECT_EQ(snp_identity_map_tables(TOP), TOP);
    // The blob covers 0x7FFFF0 to 0x800017 and so touches the regions at 6 and 8 MiB; the table
    // lies in the third.
    for (u64 a : {6 * MiB, 8 * MiB, HIGH_TABLE & ~(2 * MiB - 1)})
        EXPECT_TRUE(mapped(a)) << std::hex << a;
    // The neighbours on both sides stay unmapped, which shows that no more than the touched
    // regions was added.
    for (u64 a : {4 * MiB, 10 * MiB, (HIGH_TABLE & ~(2 * MiB - 1)) + 2 * MiB, HIGH_TABLE - 2 * MiB})
        EXPECT_FALSE(mapped(a)) << std::hex << a;
    EXPECT_EQ(sim::encryption_check().checked_tables, std::vector<u64>{TOP});
}

TEST_F(SnpTablesMap, TableStraddling2MiBMapsBothRegions)
{
    sev_status_bits = SEV_SNP;
    // The table runs from 0x31FF000 to 0x3200FFF, one page on each side of the 0x3200000 boundary.
    sim::place_cc_blob(STRADDLING_BLOB, 0x31FF000, 0x2000);
    boot_page->cc_blob_location = u32(STRADDLING_BLOB);
    snp_identity_map_tables(TOP);
    EXPECT_TRUE(mapped(0x3000000));
    EXPECT_TRUE(mapped(0x3200000));
    EXPECT_FALSE(mapped(0x3400000));
}

struct nothing_to_map_case {
    const char* name;
    u64 status;
    u32 blob_location;
};

// The last two rows carry a non-zero location without SNP status, so a location alone must not
// lead to a mapping.
const nothing_to_map_case nothing_to_map[] = {
    // Accepted at start-up; there is no record to map.
    {"snp_without_blob", SEV_SNP, 0},
    {"es_with_stale_location", SEV_ES, u32(STRADDLING_BLOB)},
    {"sev_only", 0x1, u32(STRADDLING_BLOB)},
};

TEST_F(SnpTablesMap, OnlySnpWithABlobMapsAnything)
{
    for (const auto& c : nothing_to_map) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the check's record and the pool count start afresh for
        // each.
        sim::reset_encryption_check();
        pool.used = 0;
        sev_status_bits = c.status;
        sim::place_cc_blob(STRADDLING_BLOB, HIGH_TABLE, 0x1000);
        boot_page->cc_blob_location = c.blob_location;
        // Counting starts once the blob is placed, so the zero expected below covers the call
        // alone: the blob is not even read.
        count_physical_accesses();
        EXPECT_EQ(snp_identity_map_tables(TOP), TOP);
        EXPECT_EQ(pool.used, 0u) << "no page taken";
        EXPECT_EQ(physical_accesses(), 0);
        EXPECT_EQ(sim::encryption_check().checked_tables, std::vector<u64>{TOP}) << "the check runs on every road";
    }
}

TEST_F(SnpTablesMap, LyingEncryptionBitHalts)
{
    // ES without SNP maps nothing, so the halt can come only from the encryption-bit check.
    sev_status_bits = SEV_ES;
    sim::encryption_check().encryption_bit_lies = true;
    EXPECT_TRUE(sim::run_until_halt([] { snp_identity_map_tables(TOP); }));
    EXPECT_TRUE(sim::hv().terminations.empty()) << "a failed check halts without a request";
}

} // namespace
} // namespace guest_testing
