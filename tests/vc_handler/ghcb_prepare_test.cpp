// The GHCB handler's first #VC prepares the page on the real identity maps
// (the split of its 2 MiB leaf, the encryption bit removed); when that
// cannot be done the guest ends with (0, 0), without recursing into #VC.
#include "support/encrypted_region.h"
#include "support/paging_globals.h"
#include "support/vc_fixture.h"

#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "sim/mmu.h"

namespace vc_testing {
namespace {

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
    // encrypted 2 MiB leaf), with spare_pages left in the pool; the
    // interrupted code and the tables themselves mapped beside it, as the
    // image's identity maps hold them.
    void map_ghcb_region(u64 spare_pages)
    {
        u64 pages = REGION_MAPPING_PAGES + spare_pages;
        // Built under the fixture's tables, then run under their own.
        map_table_region(tables->top(), pages);
        map_encrypted_region(ghcb_address(), spare_pages);
        map_guest_memory(top_page_table);
        map_table_region(top_page_table, pages);
        sim::flush_translations();
    }
    void map_table_region(u64 top, u64 pages)
    {
        for (u64 i = 0; i < pages; ++i)
            tables->map(top, false, REGION_TABLES + 0x1000 * i, true);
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
