// page_change_attributes and its wrappers on the identity maps: splits of
// 2 MiB leaves, the encryption bit with its flushes and the SEV-SNP
// page-state moves around the entry change, the translation cache dropped
// after each change, and the refusals.
#include "paging_machine.h"

#include "arch/x86/halt.h"
#include "guest/page_attributes.h"
#include "sim/hypervisor.h"

namespace paging_testing {
namespace {

constexpr u64 C = 1ull << 47;

constexpr u64 PAGE_IN_LEAF = 0x2345000; // inside the 2 MiB leaf at 34 MiB
constexpr u64 SMALL_FLAGS = 0x163;      // leaf_flags without the page-size bit

// The identity maps as set up over the 32-bit entry's tables: those in
// force, the rest of the page-table area as the pool, the job's flags with
// the encryption mask, and a page-fault handler that maps on demand.
class page_attributes : public paging_machine {
protected:
    void SetUp() override
    {
        paging_machine::SetUp();
        sim::map_region(32 * MiB, 4 * MiB);
        sim::enable_paging();
        map_faults_on_demand();
    }
    void start(u64 encryption = 0)
    {
        memory_encryption_mask = encryption;
        physical_address_mask &= ~encryption;
        sim::set_encryption_mask(encryption);
        build_entry32_map(PAGE_TABLE_AREA, encryption);
        sim::cpu().cr3 = PAGE_TABLE_AREA | encryption;
        top_page_table = PAGE_TABLE_AREA;
        page_table_pool = {PAGE_TABLE_AREA + 0x6000, 0x1A000, 0};
        std::memset(sim::host(page_table_pool.base, page_table_pool.size), 0, page_table_pool.size);
        ident_map_params = {page_table_pool_take, &page_table_pool, encryption | 0x1E3, 0, false, encryption | 0x63};
    }
    static u64 pde() { return PAGE_TABLE_AREA + 0x2000 + 8 * (PAGE_IN_LEAF >> 21); }
    static u64 pte(u64 address) { return (read64(pde()) & 0xFFFFFFFFF000ull & ~C) + 8 * ((address >> 12) & 511); }
};

TEST_F(page_attributes, a_split_takes_one_page_and_keeps_the_identity_map)
{
    start();
    ASSERT_EQ(page_change_attributes(PAGE_IN_LEAF, 0, 0), 0);
    EXPECT_EQ(page_table_pool.used, 4096u);
    u64 table = PAGE_TABLE_AREA + 0x6000;
    EXPECT_EQ(read64(pde()), table | 0x63);
    for (u64 i = 0; i < 512; ++i)
        ASSERT_EQ(read64(table + 8 * i), (0x2200000 + i * 4096) | SMALL_FLAGS) << i;
    sim::translation t = sim::walk(PAGE_IN_LEAF + 0x123);
    EXPECT_EQ(t.physical, PAGE_IN_LEAF + 0x123);
    EXPECT_EQ(t.page_size, 4 * KiB);
    // The second change in the same 2 MiB splits nothing.
    ASSERT_EQ(page_change_attributes(PAGE_IN_LEAF + 0x10000, 0, 0), 0);
    EXPECT_EQ(page_table_pool.used, 4096u);
}

TEST_F(page_attributes, without_an_encryption_mask_the_wrappers_split_but_change_nothing)
{
    start();
    ASSERT_EQ(page_clear_encryption_bit(PAGE_IN_LEAF), 0);
    ASSERT_EQ(page_set_encryption_bit(PAGE_IN_LEAF + 0x1000), 0);
    EXPECT_EQ(page_table_pool.used, 4096u);
    for (u64 i = 0; i < 512; ++i)
        ASSERT_EQ(read64(PAGE_TABLE_AREA + 0x6000 + 8 * i), (0x2200000 + i * 4096) | SMALL_FLAGS) << i;
    EXPECT_TRUE(sim::paging_log().flushed_lines.empty());
    EXPECT_EQ(sim::paging_log().fences, 0);
}

TEST_F(page_attributes, clearing_present_takes_effect_at_once)
{
    start();
    // Split already, and the small page's translation cached.
    ASSERT_EQ(page_change_attributes(PAGE_IN_LEAF, 0, 0), 0);
    x86::touch_u64(PAGE_IN_LEAF);
    ASSERT_EQ(page_clear_present(PAGE_IN_LEAF), 0);
    EXPECT_EQ(read64(pte(PAGE_IN_LEAF)), PAGE_IN_LEAF | (SMALL_FLAGS & ~1ull));
    x86::touch_u64(PAGE_IN_LEAF + 0x1000);
    std::vector<u64> errors;
    sim::set_page_fault_handler([&](u64 error) {
        errors.push_back(error);
        boot::halt_forever();
    });
    EXPECT_TRUE(sim::run_until_halt([] { x86::touch_u64(PAGE_IN_LEAF + 8); }));
    EXPECT_EQ(errors, std::vector<u64>{0});
    EXPECT_EQ(sim::cpu().cr2, PAGE_IN_LEAF);
}

TEST_F(page_attributes, the_encryption_bit_flushes_the_page_first)
{
    sev_status_bits = 1;
    start(C);
    ASSERT_EQ(page_clear_encryption_bit(PAGE_IN_LEAF + 0x20), 0);
    EXPECT_EQ(read64(pte(PAGE_IN_LEAF)), PAGE_IN_LEAF | SMALL_FLAGS);
    EXPECT_FALSE(sim::walk(PAGE_IN_LEAF).encrypted);
    EXPECT_TRUE(sim::walk(PAGE_IN_LEAF + 0x1000).encrypted);
    EXPECT_EQ(sim::paging_log().fences, 1);
    std::vector<u64> lines;
    for (u64 i = 0; i < 64; ++i)
        lines.push_back(PAGE_IN_LEAF + 64 * i);
    EXPECT_EQ(sim::paging_log().flushed_lines, lines);

    ASSERT_EQ(page_set_encryption_bit(PAGE_IN_LEAF), 0);
    EXPECT_EQ(read64(pte(PAGE_IN_LEAF)), PAGE_IN_LEAF | C | SMALL_FLAGS);
    EXPECT_TRUE(sim::walk(PAGE_IN_LEAF).encrypted);
    EXPECT_EQ(sim::paging_log().flushed_lines.size(), 128u);
}

TEST_F(page_attributes, snp_pages_become_shared_before_and_private_after_the_entry_changes)
{
    sim::cpu().msrs[0xC0010131] = 0x7;
    sev_status_bits = 0x7;
    start(C);
    // At each page-state request: was the page's entry encrypted then?
    std::vector<std::pair<u64, bool>> requests;
    sim::hv().on_msr(0x014, [&](u64 request) {
        u64 operation = (request >> 52) & 0xF;
        requests.push_back({operation, sim::walk(PAGE_IN_LEAF).encrypted});
        sim::hv().set_rmp_state(PAGE_IN_LEAF, {operation == 1, false});
        return u64(0x015);
    });
    ASSERT_EQ(page_clear_encryption_bit(PAGE_IN_LEAF), 0);
    ASSERT_EQ(page_set_encryption_bit(PAGE_IN_LEAF), 0);
    std::vector<std::pair<u64, bool>> expected = {{2, true}, {1, true}};
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(sim::hv().rmp_state(PAGE_IN_LEAF), (sim::rmp_entry{true, true}));
    EXPECT_TRUE(sim::hv().terminations.empty());
}

TEST_F(page_attributes, refusals_change_nothing)
{
    struct Case {
        const char* name;
        bool one_gib_leaf;
    } cases[] = {
        {"no pool page for the split", false},
        {"a 1 GiB leaf has no level-2 table", true},
    };
    for (const Case& c : cases) {
        SetUp();
        start();
        u64 address = PAGE_IN_LEAF;
        if (c.one_gib_leaf) {
            address = 6 * GiB + 0x5000;
            sim::map_region(6 * GiB, 0x10000);
            write64(PAGE_TABLE_AREA + 0x1000 + 8 * 6, (6 * GiB) | 0x83);
        } else {
            page_table_pool.used = page_table_pool.size;
        }
        std::vector<u8> tables = bytes_at(PAGE_TABLE_AREA, 0x20000);
        EXPECT_EQ(page_clear_encryption_bit(address), -12) << c.name;
        EXPECT_EQ(bytes_at(PAGE_TABLE_AREA, 0x20000), tables) << c.name;
    }
}

} // namespace
} // namespace paging_testing
