// The GHCB handler's first #VC prepares the page on the real identity maps
// (the split of its 2 MiB leaf, the encryption bit removed); when that
// cannot be done the guest ends with (0, 0), without recursing into #VC.
#include "tests/paging/paging_globals.h"
#include "vc_fixture.h"

#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "sim/mmu.h"

namespace vc_testing {
namespace {

constexpr u64 TABLES = 0x10000000;
constexpr u64 MAPPING_PAGES = 3; // top, level-3 and level-2 table of the page's 2 MiB
constexpr u64 ENCRYPTION_BIT = 1ull << 51;
constexpr u64 REGION_2M = 0x200000;

class ghcb_prepare : public vc_machine {
protected:
    void SetUp() override
    {
        vc_machine::SetUp();
        active_ghcb = nullptr; // the first #VC of the GHCB handler
        reset_paging();
    }
    void TearDown() override
    {
        reset_paging();
        vc_machine::TearDown();
    }
    static void reset_paging() { restore_paging_start_values(); }
    // The 2 MiB around the GHCB page as identity_maps_setup leaves it (one
    // encrypted 2 MiB leaf), with spare_pages left in the pool.
    static void map_ghcb_region(u64 spare_pages)
    {
        memory_encryption_mask = ENCRYPTION_BIT;
        sim::set_encryption_mask(ENCRYPTION_BIT);
        physical_address_mask &= ~ENCRYPTION_BIT;
        u64 pages = MAPPING_PAGES + spare_pages;
        sim::map_region(TABLES, pages * 0x1000);
        page_table_pool = {TABLES, pages * 0x1000, 0};
        ident_map_params = {page_table_pool_take, &page_table_pool, ENCRYPTION_BIT | LARGE_LEAF_FLAGS, 0, false,
                            ENCRYPTION_BIT | TABLE_ENTRY_FLAGS};
        top_page_table = page_table_pool_take(&page_table_pool);
        u64 region = reinterpret_cast<u64>(&ghcb_storage_page) & ~(REGION_2M - 1);
        ASSERT_EQ(kernel_ident_mapping_init(&ident_map_params, top_page_table, region, region + REGION_2M), 0);
        sim::cpu().cr3 = top_page_table;
    }
};

TEST_F(ghcb_prepare, TheFirstVcMakesThePageSharedAndUsesIt)
{
    map_ghcb_region(1);
    ASSERT_FALSE(vc({0x0F, 0x31}, 0x6E));
    EXPECT_EQ(active_ghcb, &ghcb_storage_page);
    sim::translation t = sim::walk(top_page_table, false, reinterpret_cast<u64>(&ghcb_storage_page));
    EXPECT_TRUE(t.ok());
    EXPECT_FALSE(t.encrypted) << "shared with the hypervisor";
    EXPECT_EQ(t.page_size, 0x1000u);
    EXPECT_EQ(sim::hv().exit_log.size(), 1u);
    EXPECT_EQ(frame.rip, CODE + 2);
    // Decoded with the attribute tables the preparation filled: RDTSCP's
    // ModRM byte counts.
    ASSERT_FALSE(vc({0x0F, 0x01, 0xF9}, 0x87));
    EXPECT_EQ(frame.rip, CODE + 3);
}

TEST_F(ghcb_prepare, APageThatCannotBeSharedEndsTheGuest)
{
    map_ghcb_region(0); // no page left for the split
    EXPECT_TRUE(vc({0x0F, 0x31}, 0x6E));
    EXPECT_TRUE(terminated_with_vc_failure());
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_TRUE(sim::hv().exit_log.empty());
    EXPECT_TRUE(sim::port_trace().empty()) << "nothing printed: console output would raise #VC";
}

} // namespace
} // namespace vc_testing
