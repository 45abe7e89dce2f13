// The page-fault handler: the faults it refuses, with their report, and
// the faults it maps.
#include "support/paging_globals.h"
#include "exceptions_fixture.h"

#include "arch/x86/layout.h"
#include "arch/x86/physmem.h"
#include "guest/ghcb.h"
#include "guest/vc_handler.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"
#include "sim/hypervisor.h"
#include "sim/layout.h"
#include "sim/mmu.h"

#include <cstdio>

namespace exceptions_testing {
namespace {

// The tests give boot_page_fault_handler a register frame, an error code and a CR2 value, then
// check the exact console text, the page tables or the termination requests that result. This
// fixture calls the handler directly with no identity maps in place, so its faults end in a report
// and a halt. The derived page_fault_mapping builds a top table and a pool, turns on simulated
// paging and hooks the handler to the simulated processor, so a missed access can fault, be mapped
// and complete.
class page_fault : public exceptions_machine {
protected:
    register_frame frame_at(u64 image_offset)
    {
        // The handler prints RIP relative to the image start, so adding the offset to run_address
        // makes the report show the offset itself, wherever the image runs.
        register_frame f{};
        f.rip = sim::image().run_address + image_offset;
        return f;
    }

    bool fault(u64 address, u64 error_code, u64 image_offset = 0x1234)
    {
        // CR2 is set by hand because no access takes place here: on hardware the processor stores
        // the faulting address there before it enters the handler.
        sim::cpu().cr2 = address;
        frame = frame_at(image_offset);
        return sim::run_until_halt([&] { boot_page_fault_handler(&frame, error_code); });
    }

    // The region is CR2 rounded down to 2 MiB, not the faulting address. Both numbers are passed
    // as 16 hex digits, because the whole console output is compared as one string.
    static std::string report(const char* message, const char* code, const char* region, const char* rip)
    {
        return std::string(message) + "\r\nError Code: " + code + "\r\nCR2: 0x" + region +
               "\r\nRIP relative to _head: 0x" + rip + "\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
    }

    register_frame frame{};
};

struct refused_case {
    const char* name;
    u64 error_code;
    const char* printed_code;
};

class refused_fault : public page_fault, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_fault, IsReportedWithItsRegionAndHalts)
{
    const auto& c = GetParam();
    EXPECT_TRUE(fault(0x12345678, c.error_code));
    // 0x12345678 with its low 21 bits cleared is 0x12200000, the value expected after CR2.
    EXPECT_EQ(printed(), report("Unexpected page-fault:", c.printed_code, "0000000012200000", "0000000000001234"));
}

const refused_case refused[] = {
    {"ProtectionFault", 0x1, "0000000000000001"},
    {"WriteToReadOnlyPage", 0x3, "0000000000000003"},
    {"UserModeAccess", 0x4, "0000000000000004"},
    {"ReservedBitInAnEntry", 0x8, "0000000000000008"},
};
INSTANTIATE_TEST_SUITE_P(error_codes, refused_fault, ::testing::ValuesIn(refused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(page_fault, BeforeTheIdentityMapsExistAMissIsUnexpected)
{
    // install_boot_idt runs before identity_maps_setup: no top table, no pool.
    EXPECT_TRUE(fault(0x40000000, 0x0, 0x20));
    EXPECT_EQ(printed(), report("Unexpected page-fault:", "0000000000000000", "0000000040000000", "0000000000000020"));
}

TEST_F(page_fault, OnTheGhcbPageIsReportedAsSuch)
{
    // The page's address is known only at run time, so the expected region is computed here
    // instead of being written as a literal.
    u64 ghcb = reinterpret_cast<u64>(&ghcb_storage_page);
    char region[17];
    std::snprintf(region, sizeof region, "%016llx", (unsigned long long)(ghcb & ~u64(0x1FFFFF)));
    // Offset 0xFF8 is the last 8 bytes of the page, so the handler has to recognise the whole page
    // and not just its first address.
    EXPECT_TRUE(fault(ghcb + 0xFF8, 0x2));
    EXPECT_EQ(printed(), report("Page-fault on GHCB page:", "0000000000000002", region, "0000000000001234"));
}

TEST_F(page_fault, ProtectionFaultOnTheGhcbPageIsUnexpected)
{
    u64 ghcb = reinterpret_cast<u64>(&ghcb_storage_page);
    EXPECT_TRUE(fault(ghcb, 0x1));
    // Only the start of the report is compared, since the region after it varies with the address
    // of the page.
    EXPECT_EQ(printed().rfind("Unexpected page-fault:", 0), 0u);
}

// Identity maps as identity_maps_setup leaves them: an empty top table and
// a pool behind it, the loaded CR3, the page walker translating every access.
constexpr u64 MiB = 1ull << 20;
// The top table and the pool behind it lie inside [0, LOW_MAPPED), so the tables stay reachable
// through the identity map once paging is on.
constexpr u64 TOP = 0x100000;
constexpr u64 POOL = 0x101000;
constexpr u64 LOW_MAPPED = 0x200000; // [0, 2 MiB): tables and the faulting code
constexpr u64 FAR = 0x40000000;      // 1 GiB: memory nothing maps yet

class page_fault_mapping : public page_fault {
protected:
    // The order matters: the first 2 MiB must be mapped and CR3 loaded before paging is enabled,
    // or the table accesses would miss as well. pages_before is taken after that first mapping, so
    // later differences count only the pages a fault has used.
    void SetUp() override
    {
        page_fault::SetUp();
        reset_paging();
        sim::map_region(0, LOW_MAPPED);
        sim::map_region(FAR, 4 * MiB);
        use_pool(8);
        top_page_table = TOP;
        ASSERT_EQ(kernel_ident_mapping_init(&ident_map_params, TOP, 0, LOW_MAPPED), 0);
        pages_before = page_table_pool.used / 4096;
        sim::cpu().cr3 = TOP;
        sim::enable_paging();
        sim::set_page_fault_handler([this](u64 error_code) {
            delivered.push_back(error_code);
            frame = frame_at(0x4321);
            boot_page_fault_handler(&frame, error_code);
        });
    }
    void TearDown() override
    {
        reset_paging();
        page_fault::TearDown();
    }
    static void reset_paging()
    {
        restore_paging_start_values();
        // The nesting count is cleared separately because one test raises it to 1, and a later
        // test would otherwise take the path without console output.
        vc_handler_nesting = 0;
    }
    void use_pool(u64 pages)
    {
        page_table_pool = {POOL, pages * 4096, 0};
        ident_map_params.alloc = page_table_pool_take;
        ident_map_params.alloc_context = &page_table_pool;
        // Bit 7 selects a 2 MiB page in an x86 level-2 entry. It is set in the leaf flags 0x1E3
        // and clear in the table flags 0x63.
        ident_map_params.leaf_flags = 0x1E3;
        ident_map_params.table_flags = 0x63;
    }
    u64 pages_before = 0;
    std::vector<u64> delivered; // error codes
};

TEST_F(page_fault_mapping, AWriteMissMapsItsTwoMegabytesAndTheAccessCompletes)
{
    u64 physical = sim::translate_access(FAR + 0x123458, 8, true);
    EXPECT_EQ(physical, FAR + 0x123458);
    ASSERT_EQ(delivered, std::vector<u64>{0x2}) << "one fault, a write to a page not present";
    EXPECT_EQ(sim::page_faults()[0] & ~(2 * MiB - 1), FAR + 0x000000);
    // This looks up the last 8 bytes of the region, far from the faulting address, to show that
    // the mapping covers all 2 MiB.
    sim::translation t = sim::walk(TOP, false, FAR + 0x1FFFF8);
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(t.page_size, 2 * MiB);
    EXPECT_EQ(t.physical, FAR + 0x1FFFF8);
    EXPECT_TRUE(t.writable);
    EXPECT_FALSE(sim::walk(TOP, false, FAR + 2 * MiB).ok()) << "only the faulting 2 MiB";
    // FAR is 1 GiB and so falls under entry 1 of the level-3 table. SetUp filled only entry 0, so
    // one new level-2 table is needed.
    EXPECT_EQ(page_table_pool.used / 4096 - pages_before, 1u) << "the level-2 table of the second gigabyte";
    EXPECT_EQ(printed(), "") << "mapping on demand is silent";
}

TEST_F(page_fault_mapping, AReadMissThroughTheImageSeamMapsToo)
{
    *sim::host(FAR + 2 * MiB + 8, 1) = 0x5A;
    // The byte was stored through sim::host, and the single fault counted below belongs to this
    // read.
    EXPECT_EQ(phys::read<u8>(FAR + 2 * MiB + 8), 0x5A);
    EXPECT_EQ(sim::page_faults().size(), 1u);
    EXPECT_TRUE(sim::walk(TOP, false, FAR + 2 * MiB).ok());
}

TEST_F(page_fault_mapping, AMissInAnAlreadyMappedRegionIsUnexpected)
{
    // The region is in top_page_table, yet the access missed (a 4 KiB entry
    // cleared under a split, or tables not loaded): mapping again would
    // change nothing and the access would fault for ever.
    sim::cpu().cr2 = 0x1F0000;
    // The handler is called directly, because a real access to this address would find the region
    // mapped and raise no fault.
    frame = frame_at(0x4321);
    EXPECT_TRUE(sim::run_until_halt([this] { boot_page_fault_handler(&frame, 0x0); }));
    EXPECT_EQ(printed(), report("Unexpected page-fault:", "0000000000000000", "0000000000000000", "0000000000004321"));
    EXPECT_EQ(page_table_pool.used / 4096, pages_before);
}

TEST_F(page_fault_mapping, ARegionUnderALevelOneTableCountsAsMapped)
{
    // Level 2 entry 1 ([2 MiB, 4 MiB)) names a level-1 table whose entries
    // are not present.
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_params, TOP, 2 * MiB, 4 * MiB), 0);
    sim::translation t = sim::walk(TOP, false, 2 * MiB);
    ASSERT_TRUE(t.ok());
    // This is the first pool page not yet handed out. It is used without being taken, which holds
    // only while nothing allocates from the pool afterwards.
    u64 level1 = POOL + page_table_pool.used;
    u64 level2 = POOL + 0x1000 * 1; // taken second, after the level-3 table
    std::memset(sim::host(level1, 4096), 0, 4096);
    u64 entry = level1 | 0x63;
    // Entries are 8 bytes, so offset 8 is entry 1. Without bit 7 the new value points to a table,
    // where the mapping made above was a 2 MiB page.
    std::memcpy(sim::host(level2 + 8, 8), &entry, 8);
    sim::cpu().cr2 = 2 * MiB + 0x5000;
    frame = frame_at(0x10);
    EXPECT_TRUE(sim::run_until_halt([this] { boot_page_fault_handler(&frame, 0x0); }));
    EXPECT_EQ(printed().rfind("Unexpected page-fault:", 0), 0u) << printed();
}

TEST_F(page_fault_mapping, AnEmptyPoolEndsWithTheMappingFailure)
{
    // Mapping FAR needs a level-2 table, so the very first allocation fails.
    page_table_pool.size = page_table_pool.used; // nothing left
    sim::cpu().cr2 = FAR;
    frame = frame_at(0);
    EXPECT_TRUE(sim::run_until_halt([this] { boot_page_fault_handler(&frame, 0x2); }));
    EXPECT_EQ(printed(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

TEST_F(page_fault_mapping, InsideAVcHandlerFailuresEndTheGuestWithoutConsoleOutput)
{
    // Console output is port I/O, which would raise #VC again inside the
    // #VC handler: the guest ends through the MSR protocol instead.
    sim::cpu().msrs[0xC0010131] = 0x3;
    sev_status_bits = 0x3;
    vc_handler_nesting = 1;
    // Both ways to fail are tried: with the pool empty the first call cannot map FAR, and the
    // second is a protection fault, refused whatever the pool holds.
    page_table_pool.size = page_table_pool.used;
    sim::cpu().cr2 = FAR;
    frame = frame_at(0);
    EXPECT_TRUE(sim::run_until_halt([this] { boot_page_fault_handler(&frame, 0x2); }));
    sim::cpu().cr2 = 0x1000;
    EXPECT_TRUE(sim::run_until_halt([this] { boot_page_fault_handler(&frame, 0x3); }));
    EXPECT_EQ(printed(), "");
    ASSERT_EQ(sim::hv().terminations.size(), 2u);
    for (auto& t : sim::hv().terminations) {
        EXPECT_EQ(t.reason_set, 0u);
        EXPECT_EQ(t.reason_code, 0u);
        EXPECT_FALSE(t.through_ghcb);
    }
}

} // namespace
} // namespace exceptions_testing
