// The simulated MMU: the reference walker on hand-built tables with literal
// entries, page-fault delivery with CR2 and the error code, the loop
// detection, and the translation cache that only loads of CR3 drop.
#include "paging_machine.h"

namespace paging_testing {
namespace {

using sim::walk_status;

// Tables at fixed places: level-5 0x10000, level-4 0x11000, level-3
// 0x12000, level-2 0x13000, level-1 0x14000.
class walker : public paging_machine {
protected:
    void SetUp() override
    {
        // The entries below join levels 5 to 1 through index 0, so low addresses reach the level-1
        // table from either top: 0x10000 with five levels, 0x11000 with four.
        paging_machine::SetUp();
        write64(0x10000, 0x11000 | 0x3);            // level 5 [0] -> level 4
        write64(0x11000, 0x12000 | 0x3);            // level 4 [0] -> level 3
        write64(0x12000, 0x13000 | 0x3);            // level 3 [0] -> level 2
        // Linear 1 GiB goes to physical 2 GiB, so a walker that merely returned its input would be
        // caught.
        write64(0x12000 + 8, 0x80000000 | 0x83);    // level 3 [1]: 1 GiB leaf -> 2 GiB
        write64(0x13000, 0x14000 | 0x3);            // level 2 [0] -> level 1
        // The write bit is missing in the leaf alone; the tables above allow writing, so the
        // walker has to combine the levels.
        write64(0x13000 + 8, 0x400000 | 0x81);      // level 2 [1]: 2 MiB leaf, read-only
        // Bit 8 makes this leaf global, which the tests of cached translations depend on.
        write64(0x14000 + 8, 0x5000 | 0x103);       // level 1 [1]: 4 KiB, global
        write64(0x11000 + 8 * 2, 0x80 | 0x1);       // level 4 [2]: page-size bit (reserved)
    }
};

TEST_F(walker, translates_each_leaf_size_from_literal_entries)
{
    struct Case {
        const char* name;
        // The hit rows keep the offset within the page: 0x1234 is level-1 entry 1 plus 0x234,
        // giving 0x5234, and 0x2ABCDE is level-2 entry 1 plus 0xABCDE, giving 0x4ABCDE.
        u64 linear;
        walk_status status;
        u64 physical, size;
        bool writable;
    } cases[] = {
        {"4 KiB page", 0x1234, walk_status::mapped, 0x5234, 4 * KiB, true},
        {"2 MiB page", 0x2ABCDE, walk_status::mapped, 0x4ABCDE, 2 * MiB, false},
        {"1 GiB page", 0x40000000 + 0x123456, walk_status::mapped, 0x80123456, GiB, true},
        {"missing 4 KiB entry", 0x2000, walk_status::not_present, 0, 0, false},
        {"missing level-3 entry", 2 * GiB, walk_status::not_present, 0, 0, false},
        {"page-size bit at level 4", 2 * 512 * GiB, walk_status::reserved_bit, 0, 0, false},
        {"non-canonical", 0x0000800000000000, walk_status::non_canonical, 0, 0, false},
    };
    for (const Case& c : cases) {
        sim::translation t = sim::walk(0x11000, false, c.linear);
        EXPECT_EQ(t.status, c.status) << c.name;
        // The zeros in the failing rows are fillers and are not compared.
        if (c.status == walk_status::mapped) {
            EXPECT_EQ(t.physical, c.physical) << c.name;
            EXPECT_EQ(t.page_size, c.size) << c.name;
            EXPECT_EQ(t.writable, c.writable) << c.name;
        }
    }
    EXPECT_TRUE(sim::walk(0x11000, false, 0x1000).global);
}

TEST_F(walker, five_levels_add_a_top_index_at_bit_48)
{
    EXPECT_EQ(sim::walk(0x10000, true, 0x1234).physical, 0x5234u);
    // Bit 48 selects top entry 1, which is empty.
    EXPECT_EQ(sim::walk(0x10000, true, 1ull << 48).status, walk_status::not_present);
    // Canonical under 5 levels, not under 4.
    EXPECT_EQ(sim::walk(0x10000, true, 0x0000800000000000).status, walk_status::not_present);
    // Bit 56 is the sign bit under five levels. Here it is set while bits 57 to 63 are clear; in
    // the next address they are all set, so that one is canonical and only finds an empty top
    // entry.
    EXPECT_EQ(sim::walk(0x10000, true, 0x0100000000000000).status, walk_status::non_canonical);
    EXPECT_EQ(sim::walk(0x10000, true, 0xFF00000000001234).status, walk_status::not_present);
}

TEST_F(walker, encryption_bit_is_no_address_bit)
{
    constexpr u64 C = 1ull << 47;
    sim::set_encryption_mask(C);
    // The bit is put in a table link, in a leaf and in the top address passed to the walk, so each
    // has to be stripped of it before use as an address.
    write64(0x11000, 0x12000 | C | 0x3);
    write64(0x14000 + 8 * 3, 0x7000 | C | 0x3);
    sim::translation t = sim::walk(0x11000 | C, false, 0x3010);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.physical, 0x7010u);
    EXPECT_TRUE(t.encrypted);
    // This address passes through the encrypted level-4 entry too, but its leaf lacks the bit, and
    // the leaf decides.
    EXPECT_FALSE(sim::walk(0x11000, false, 0x1000).encrypted);
}

TEST_F(walker, address_bits_above_the_processor_width_are_reserved)
{
    // With 40 address bits, bit 45 of an entry is no longer part of a frame address.
    sim::set_physical_address_bits(40);
    write64(0x14000 + 8 * 4, (1ull << 45) | 0x3);
    EXPECT_EQ(sim::walk(0x11000, false, 0x4000).status, walk_status::reserved_bit);
    // A large page's frame bits below its size are reserved too.
    write64(0x13000 + 8 * 2, 0x601000 | 0x83);
    EXPECT_TRUE(sim::walk(0x11000, false, 0x400000).ok()) << "bit 12 of a large page is its PAT bit";
    // Bit 13 lies below the 2 MiB frame and, unlike bit 12, has no other meaning in a large page.
    write64(0x13000 + 8 * 2, 0x602000 | 0x83);
    EXPECT_EQ(sim::walk(0x11000, false, 0x400000).status, walk_status::reserved_bit);
}

TEST_F(walker, a_miss_sets_cr2_and_calls_the_handler_then_retries)
{
    sim::cpu().cr3 = 0x11000;
    sim::enable_paging();
    std::vector<u64> errors;
    // The handler can edit the level-1 table although nothing maps 0x14000: write64 goes to
    // physical memory and raises no fault of its own.
    sim::set_page_fault_handler([&](u64 error) {
        errors.push_back(error);
        write64(0x14000 + 8 * 0x10, 0x10000 | 0x3); // maps 0x10000 at 0x10000
    });
    // Physical 0x10000 holds the level-5 table, so its first entry comes back only if the retried
    // read used the mapping the handler made.
    EXPECT_EQ(phys::read<u64>(0x10000), 0x11000u | 0x3);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], 0u) << "read of a page that is not present";
    EXPECT_EQ(sim::cpu().cr2, 0x10000u);
    EXPECT_EQ(sim::page_faults(), std::vector<u64>{0x10000});
    // Mapped now: no further fault.
    x86::touch_u64(0x10000);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(walker, a_second_miss_on_the_same_access_fails_the_case)
{
    sim::cpu().cr3 = 0x11000;
    sim::enable_paging();
    int calls = 0;
    // The handler repairs nothing, so the retry misses again. That second miss has to be reported
    // without another call, or the test would never end.
    sim::set_page_fault_handler([&](u64) { ++calls; });
    EXPECT_NONFATAL_FAILURE(sim::run_until_halt([] { x86::touch_u64(0x30000); }), "would loop");
    EXPECT_EQ(calls, 1);
}

TEST_F(walker, a_miss_without_a_handler_fails_the_case)
{
    sim::cpu().cr3 = 0x11000;
    sim::enable_paging();
    EXPECT_NONFATAL_FAILURE(sim::run_until_halt([] { x86::touch_u64(0x30000); }), "no handler");
}

TEST_F(walker, only_a_table_load_drops_cached_translations)
{
    sim::cpu().cr3 = 0x11000;
    sim::enable_paging();
    int faults = 0;
    // Puts the mapping back so that the miss after the table load can succeed; the count tells
    // whether a touch was served from the cache.
    sim::set_page_fault_handler([&](u64) {
        ++faults;
        write64(0x14000 + 8, 0x5000 | 0x3);
    });
    x86::touch_u64(0x1000);
    write64(0x14000 + 8, 0); // unmapped, but still cached
    x86::touch_u64(0x1000);
    EXPECT_EQ(faults, 0);
    x86::load_page_table(0x11000);
    x86::touch_u64(0x1000);
    EXPECT_EQ(faults, 1);
    // Setting cr3 directly, as above, is not counted; only load_page_table is.
    EXPECT_EQ(sim::paging_log().page_table_loads, 1);
}

TEST_F(walker, global_translations_survive_a_table_load_only_with_global_pages_on)
{
    sim::cpu().cr3 = 0x11000;
    sim::cpu().cr4 |= x86::CR4_PGE;
    sim::enable_paging();
    int faults = 0;
    // Leaves the entry empty, so a touch succeeds only while its translation is still cached.
    sim::set_page_fault_handler([&](u64) { ++faults; });
    x86::touch_u64(0x1000); // the global 4 KiB page
    write64(0x14000 + 8, 0);
    x86::load_page_table(0x11000);
    x86::touch_u64(0x1000);
    EXPECT_EQ(faults, 0);
    // Writing CR4 without the global-pages bit drops global translations as well, so the next
    // touch finds the cleared entry.
    x86::load_paging_cr4(PAE);
    EXPECT_NONFATAL_FAILURE(sim::run_until_halt([] { x86::touch_u64(0x1000); }), "would loop");
}

TEST_F(walker, an_access_across_pages_translates_each)
{
    sim::cpu().cr3 = 0x11000;
    sim::enable_paging();
    write64(0x14000 + 8 * 2, 0x6000 | 0x3); // 0x2000 -> 0x6000, next to 0x1000 -> 0x5000
    // The eight bytes straddle physical 0x6000: linear 0x1FFC to 0x1FFF lies in the first page and
    // 0x2000 to 0x2003 in the second.
    std::memcpy(sim::host(0x5FFC, 8), "abcdefgh", 8);
    EXPECT_EQ(std::memcmp(phys::map(0x1FFC, 8), "abcdefgh", 8), 0);
    write64(0x14000 + 8 * 2, 0x9000 | 0x3);
    // Without this load the cached translation to 0x6000 would still serve the second page. With
    // 0x9000 in force the halves lie apart, and map cannot return one pointer for both.
    x86::load_page_table(0x11000);
    EXPECT_NONFATAL_FAILURE(sim::run_until_halt([] { (void)phys::map(0x1FFC, 8); }), "not physically contiguous");
}

// What the hypervisor sees of a page the guest maps encrypted: every byte
// changed, differently at another address, and the guest's view back when
// applied again.
TEST_F(walker, the_outside_view_of_encrypted_memory_is_ciphertext)
{
    std::vector<u8> plain(64, 0), view = plain, elsewhere = plain;
    // The address is part of the cipher's input: the same plain bytes at 0x5000 and 0x6000 must
    // come out different.
    sim::apply_memory_cipher(view.data(), view.size(), 0x5000);
    sim::apply_memory_cipher(elsewhere.data(), elsewhere.size(), 0x6000);
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_NE(view[i], plain[i]) << "byte " << i;
    EXPECT_NE(view, elsewhere);
    // Applying the cipher is its own inverse, but only with the address used the first time.
    sim::apply_memory_cipher(view.data(), view.size(), 0x5000);
    EXPECT_EQ(view, plain);
}

TEST_F(walker, only_a_leaf_with_the_encryption_bit_maps_encrypted)
{
    // Bit 51 lies within the frame field of an entry, so the mask has to be known before the
    // walker can tell it from an address bit.
    sim::set_encryption_mask(1ull << 51);
    write64(0x14000 + 8 * 2, 0x6000 | 0x3 | (1ull << 51)); // level 1 [2]: 4 KiB, encrypted
    sim::cpu().cr3 = 0x11000;
    // Has to be checked before paging is enabled; the same address gives true right after.
    EXPECT_FALSE(sim::mapped_encrypted(0x2000)) << "paging off: no mapping is modelled";
    sim::enable_paging();
    EXPECT_TRUE(sim::mapped_encrypted(0x2000));
    EXPECT_FALSE(sim::mapped_encrypted(0x1000));
    EXPECT_FALSE(sim::mapped_encrypted(0x9000)) << "not mapped";
}

} // namespace
} // namespace paging_testing
