// The random placement of the kernel's pages: a hand-worked example and edge
// cases, and a brute-force oracle over seeded random memory maps that counts
// every aligned position on its own.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "decompressor/stub_options.h"
#include "efi/random_services.h"
#include "support/efi_fixture.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

constexpr u32 CONVENTIONAL = 7;
// Attribute bits, tested one by one, so a descriptor may carry several at once.
constexpr u64 MIRRORED = 0x10000;
constexpr u64 SPECIFIC_PURPOSE = 0x40000;
constexpr u64 HOT_PLUGGABLE = 0x100000;
constexpr u64 ALL = ~0ull;

// One AllocatePages request as the stub made it. It is recorded before it is judged, so refused
// requests show up too, except those failed by an injected fault, which never reach the handler.
struct placed {
    u64 address, pages;
    u32 allocate_type, memory_type;
};

// AllocatePages as firmware answers an AllocateAddress request: granted
// only inside one conventional descriptor of the map, nothing mapped.
struct slot_firmware {
    firmware_env env;
    std::vector<placed> placements;
    su::service allocate;
    explicit slot_firmware(width w, std::vector<su::descriptor> map) : env(w)
    {
        env.fw.base_map = std::move(map);
        // The handler captures this, so the object must stay where it was constructed; the tests
        // build it as a local. The arguments are allocation type, memory type, page count and a
        // pointer to the wanted address.
        allocate = env.fw.add_member("AllocatePages.Address", "vvvp", [this](su::firmware& f, const std::vector<u64>& a) {
            u64 address;
            std::memcpy(&address, reinterpret_cast<void*>(a[3]), 8);
            placements.push_back({address, a[2], u32(a[0]), u32(a[1])});
            // a[2] <= d.pages comes before the subtraction, which would otherwise wrap. Comparing
            // offsets instead of end addresses avoids overflow near the top: a 0x200-page request
            // in a 0x200-page descriptor leaves (0x200 - 0x200) * 4096 = 0, so only its start is
            // granted.
            for (auto& d : f.base_map)
                if (d.type == CONVENTIONAL && address >= d.start && a[2] <= d.pages &&
                    address - d.start <= (d.pages - a[2]) * 4096)
                    return su::SUCCESS;
            return su::NOT_FOUND;
        });
        // From here the stub's AllocatePages calls land in the handler, through the boot services
        // table.
        env.fw.set_boot_service(su::ALLOCATE_PAGES, allocate);
    }
};

class RandomSlot : public testing::TestWithParam<width> {
protected:
    // The option is a global of the stub, so a value left by one test would change the slots of
    // the next.
    void TearDown() override { opt_nosoftreserve = 0; }
};
EFI_BOTH_WIDTHS(RandomSlot);

TEST_P(RandomSlot, Cases)
{
    // First case worked through: memory ends at 0x80000000, so the last start for 0x4000000 bytes
    // is 0x7C000000. From 0x1000000 in steps of 0x200000 that makes 0x3D8 + 1 = 985 slots. Random
    // 0x80000000 picks 985 / 2 = 492, rounded down, and 0x1000000 + 492 * 0x200000 = 0x3E800000.
    struct Case {
        const char* name;
        std::vector<su::descriptor> map;
        // lowest bounds the first byte and highest the last one, inclusive: 0x200000 bytes under
        // highest 0xFFFFFFFF may start at 0xFFE00000. A lowest of 0 is taken as the alignment,
        // which keeps address 0 out.
        u64 size, alignment, lowest, highest;
        u32 random;
        bool nosoftreserve;
        u64 expected; // 0: no slot
    } cases[] = {
        {"worked example: 985 slots, the middle one", {{CONVENTIONAL, 0x100000, 0x7FF00, 0}},
         0x4000000, 0x200000, 0x1000000, ALL, 0x80000000, false, 0x3E800000},
        {"mirrored memory wins, high random", {{CONVENTIONAL, 0x40000000, 0x10000, 0}, {CONVENTIONAL, 0x80000000, 0x2000, MIRRORED}},
         0x1000000, 0x200000, 0x1000000, ALL, 0xFFFFFFFF, false, 0x81000000},
        {"mirrored memory wins, random 0", {{CONVENTIONAL, 0x40000000, 0x10000, 0}, {CONVENTIONAL, 0x80000000, 0x2000, MIRRORED}},
         0x1000000, 0x200000, 0x1000000, ALL, 0, false, 0x80000000},
        {"mirrored memory too small for the kernel: all memory", {{CONVENTIONAL, 0x40000000, 0x10000, 0}, {CONVENTIONAL, 0x80000000, 0x100, MIRRORED}},
         0x1000000, 0x200000, 0x1000000, ALL, 0, false, 0x40000000},
        {"specific-purpose memory kept out", {{CONVENTIONAL, 0x2000000, 0x1000, SPECIFIC_PURPOSE}},
         0x200000, 0x200000, 0x1000000, ALL, 0, false, 0},
        {"specific-purpose memory used with nosoftreserve", {{CONVENTIONAL, 0x2000000, 0x1000, SPECIFIC_PURPOSE}},
         0x200000, 0x200000, 0x1000000, ALL, 0, true, 0x2000000},
        {"hot-pluggable memory always kept out", {{CONVENTIONAL, 0x2000000, 0x1000, HOT_PLUGGABLE}, {CONVENTIONAL, 0x8000000, 0x1000, 0}},
         0x200000, 0x200000, 0x1000000, ALL, 0, true, 0x8000000},
        {"other memory types are not free memory", {{4, 0x2000000, 0x1000, 0}, {1, 0x2000000, 0x1000, 0}, {CONVENTIONAL, 0x3000000, 0x200, 0}},
         0x200000, 0x200000, 0x1000000, ALL, 0, false, 0x3000000},
        {"last byte at P - 1: no slot", {{CONVENTIONAL, 0, 0x200, 0}},
         0x200000, 0x200000, 0, ALL, 0, false, 0},
        {"exactly P bytes, aligned: one slot", {{CONVENTIONAL, 0x4000000, 0x200, 0}},
         0x200000, 0x200000, 0x1000000, ALL, 0xFFFFFFFF, false, 0x4000000},
        {"one byte short of P: no slot", {{CONVENTIONAL, 0x4000000, 0x1FF, 0}},
         0x1FF001, 0x200000, 0x1000000, ALL, 0, false, 0},
        {"straddling 4 GiB below highest 0xFFFFFFFF", {{CONVENTIONAL, 0xFF000000, 0x2000, 0}},
         0x200000, 0x200000, 0x1000000, 0xFFFFFFFF, 0xFFFFFFFF, false, 0xFFE00000},
        {"unsorted map: random 0 takes the first descriptor", {{CONVENTIONAL, 0x20000000, 0x1000, 0}, {CONVENTIONAL, 0x10000000, 0x1000, 0}},
         0x200000, 0x200000, 0x1000000, ALL, 0, false, 0x20000000},
        {"below lowest is not used", {{CONVENTIONAL, 0x100000, 0x1000, 0}},
         0x200000, 0x200000, 0x1000000, ALL, 0, false, 0},
        {"alignment below a page is a page", {{CONVENTIONAL, 0x1001000, 0x10, 0}},
         0x1000, 16, 0x1000000, ALL, 0xFFFFFFFF, false, 0x1010000},
        {"lowest 0 never yields address 0", {{CONVENTIONAL, 0, 0x100, 0}},
         0x1000, 0x1000, 0, ALL, 0, false, 0x1000},
        {"a descriptor without pages at 0 is no region", {{CONVENTIONAL, 0, 0, 0}, {CONVENTIONAL, 0x10000000, 0x200, 0}},
         0x200000, 0x200000, 0x1000000, ALL, 0xFFFFFFFF, false, 0x10000000},
        {"a descriptor past the top of the address space is no region", {{CONVENTIONAL, 0xFFFFFFFFFFE00000, 0x400, 0}, {CONVENTIONAL, 0x10000000, 0x200, 0}},
         0x200000, 0x200000, 0x1000000, ALL, 0xFFFFFFFF, false, 0x10000000},
        {"highest below lowest", {{CONVENTIONAL, 0x1000000, 0x10000, 0}},
         0x200000, 0x200000, 0x8000000, 0x4000000, 0, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        slot_firmware f(GetParam(), c.map);
        opt_nosoftreserve = c.nosoftreserve;
        u64 out = 0xDEAD0000;
        efi_status s = allocate_random_slot(c.size, c.alignment, &out, c.random, 1, c.lowest, c.highest);
        // Checked ahead of the branch, so it holds for success and failure alike; equal counts
        // also cover a run without any allocation.
        EXPECT_EQ(f.env.fw.count(su::FREE_POOL), f.env.fw.count(su::ALLOCATE_POOL)) << "the map copy is freed";
        if (!c.expected) {
            EXPECT_TRUE(efi_failed(s));
            // The lack of a slot is found from the map alone, before AllocatePages is tried.
            EXPECT_TRUE(f.placements.empty());
            EXPECT_EQ(out, 0xDEAD0000u) << "untouched";
            continue;
        }
        ASSERT_EQ(s, EFI_SUCCESS);
        ASSERT_EQ(f.placements.size(), 1u);
        EXPECT_EQ(f.placements[0].address, c.expected) << std::hex << f.placements[0].address;
        EXPECT_EQ(f.placements[0].allocate_type, 2u) << "AllocateAddress";
        EXPECT_EQ(f.placements[0].memory_type, 1u);
        EXPECT_EQ(f.placements[0].pages, (c.size + 4095) / 4096);
        EXPECT_EQ(out, c.expected);
    }
}

TEST_P(RandomSlot, RefusedSlotIsReturnedWithoutASecondTry)
{
    slot_firmware f(GetParam(), {{CONVENTIONAL, 0x10000000, 0x10000, 0}});
    // The injected status replaces the handler, so the attempt is counted by the firmware and does
    // not appear in placements.
    f.env.fw.fail(f.allocate, su::OUT_OF_RESOURCES);
    u64 out = 7;
    EXPECT_EQ(allocate_random_slot(0x200000, 0x200000, &out, 0x12345678, 1, 0x1000000, ALL), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(f.env.fw.count(f.allocate), 1);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(f.env.fw.count(su::FREE_POOL), f.env.fw.count(su::ALLOCATE_POOL));
}

// A size of 0 would make the last-byte arithmetic wrap: refused up front.
TEST_P(RandomSlot, ZeroSizeIsRefused)
{
    slot_firmware f(GetParam(), {{CONVENTIONAL, 0x10000000, 0x10000, 0}});
    u64 out = 7;
    EXPECT_EQ(allocate_random_slot(0, 0x200000, &out, 0x80000000, 1, 0x1000000, ALL), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(f.placements.empty());
    EXPECT_EQ(out, 7u);
}

TEST_P(RandomSlot, UnreadableMapAllocatesNothing)
{
    slot_firmware f(GetParam(), {{CONVENTIONAL, 0x10000000, 0x10000, 0}});
    // The size query itself fails here, so no buffer is ever allocated. The caller sees
    // EFI_LOAD_ERROR, not the firmware's status.
    f.env.fw.fail(su::GET_MEMORY_MAP, su::INVALID_PARAMETER);
    u64 out = 7;
    EXPECT_EQ(allocate_random_slot(0x200000, 0x200000, &out, 0, 1, 0x1000000, ALL), EFI_LOAD_ERROR);
    EXPECT_TRUE(f.placements.empty());
    EXPECT_EQ(f.env.fw.count(su::ALLOCATE_POOL), 0);
}

// 2^33 page slots: total × random no longer fits in 64 bits. In 64 bits
// random 0x80000000 would wrap to slot 0, and 0xFFFFFFFF would land in
// the lower half of the region.
TEST_P(RandomSlot, ProductOfTotalAndRandomTakes128Bits)
{
    const u64 start = 0x1000000, pages = 1ull << 33;
    struct Case {
        u32 random;
        // The slot is total * random / 2^32: random 1 gives 2^33 / 2^32 = 2, and 0xFFFFFFFF gives
        // 2 * (2^32 - 1) = 2^33 - 2. The last slot, 2^33 - 1, is out of reach with this total.
        u64 slot;
    } cases[] = {{0x80000000, 1ull << 32}, {0xFFFFFFFF, (1ull << 33) - 2}, {1, 2}, {0, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(c.random);
        slot_firmware f(GetParam(), {{CONVENTIONAL, start, pages, 0}});
        u64 out = 0;
        ASSERT_EQ(allocate_random_slot(4096, 4096, &out, c.random, 1, start, ALL), EFI_SUCCESS);
        EXPECT_EQ(out, start + c.slot * 4096) << std::hex << out;
    }
}

// ---- the oracle --------------------------------------------------------------

struct request {
    // The arguments of allocate_random_slot that shape the set of slots; nosoftreserve reaches the
    // stub through its global option.
    u64 size, alignment, lowest, highest;
    bool nosoftreserve;
};

// Every aligned position in map order, each checked on its own against
// every condition; only mirrored memory when that holds any position.
std::vector<u64> every_position(const std::vector<su::descriptor>& map, const request& r)
{
    // Firmware hands out whole pages, so a smaller alignment counts as 4096 and the size is
    // rounded up to pages: 1 byte needs 0x1000, 0x1FF001 bytes need 0x200000.
    u64 a = std::max<u64>(r.alignment, 4096);
    u64 p = (r.size + 4095) / 4096 * 4096;
    u64 lowest = r.lowest ? r.lowest : a;
    std::vector<u64> all, mirrored;
    for (auto& d : map) {
        if (d.type != CONVENTIONAL || (d.attribute & HOT_PLUGGABLE) ||
            (!r.nosoftreserve && (d.attribute & SPECIFIC_PURPOSE)))
            continue;
        u64 bytes = d.pages * 4096;
        // Rounds the start up to the first aligned address, 0x100000 with alignment 0x200000
        // giving 0x200000. The sums cannot wrap here, because random_map keeps its descriptors far
        // below the top of the address space.
        for (u64 at = (d.start + a - 1) / a * a; at < d.start + bytes; at += a) {
            bool fits = at + p <= d.start + bytes && at >= lowest && at + p - 1 <= r.highest;
            if (!fits)
                continue;
            // Map order matters: the index in this list is the slot number the stub must arrive
            // at.
            all.push_back(at);
            if (d.attribute & MIRRORED)
                mirrored.push_back(at);
        }
    }
    return mirrored.empty() ? all : mirrored;
}

// Disjoint descriptors below about 5 GiB, in shuffled order.
std::vector<su::descriptor> random_map(std::mt19937_64& g)
{
    std::vector<su::descriptor> map;
    int n = 1 + int(g() % 10);
    u64 cursor = (g() % (1ull << 30)) & ~0xFFFull;
    for (int i = 0; i < n; i++) {
        su::descriptor d{};
        // Four entries in ten are conventional memory; the others must be skipped by stub and
        // oracle alike.
        u32 types[] = {CONVENTIONAL, CONVENTIONAL, CONVENTIONAL, CONVENTIONAL, 1, 2, 3, 4, 0, 9};
        d.type = types[g() % 10];
        // Each start lies at or beyond the previous end, with a gap below 256 MiB, so descriptors
        // cannot overlap; rounding up for the 2 MiB case keeps that true.
        d.start = cursor + ((g() % (256ull << 20)) & ~0xFFFull);
        if (g() % 4 == 0)
            d.start = (d.start + 0x1FFFFF) & ~0x1FFFFFull; // often 2 MiB-aligned
        d.pages = 1 + g() % 0x10000; // up to 256 MiB
        cursor = d.start + d.pages * 4096;
        u64 attribute = 0xF;
        if (g() % 8 == 0)
            attribute |= MIRRORED;
        if (g() % 6 == 0)
            attribute |= SPECIFIC_PURPOSE;
        if (g() % 10 == 0)
            attribute |= HOT_PLUGGABLE;
        d.attribute = attribute;
        map.push_back(d);
    }
    std::shuffle(map.begin(), map.end(), g);
    return map;
}

TEST_P(RandomSlot, BruteForceOracleOverRandomMaps)
{
    // A fixed seed, so both widths see the same maps and a failing round can be repeated.
    std::mt19937_64 g(0x5107);
    const u64 alignments[] = {0x1000, 0x10000, 0x200000, 0x1000000};
    int placed_cases = 0;
    for (int round = 0; round < 60; round++) {
        auto map = random_map(g);
        request r;
        r.alignment = alignments[g() % 4];
        // Sizes run from 1 byte to 64 MiB and are mostly not whole pages, which exercises the
        // rounding.
        r.size = 1 + g() % (64ull << 20);
        u64 lowests[] = {0, 0x1000000, g() % (2ull << 30)};
        r.lowest = lowests[g() % 3];
        // Each of these lies above any lowest drawn above, the random one starting at 2 GiB; a
        // highest below lowest is left to the case table.
        u64 highests[] = {ALL, 0xFFFFFFFF, (2ull << 30) + g() % (4ull << 30)};
        r.highest = highests[g() % 3];
        r.nosoftreserve = g() % 2;
        // Sorted maps let random 0 be checked against the lowest position further down.
        if (round % 5 == 0)
            std::sort(map.begin(), map.end(), [](auto& x, auto& y) { return x.start < y.start; });
        std::vector<u64> positions = every_position(map, r);
        u32 randoms[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, u32(g()), u32(g())};
        for (u32 random : randoms) {
            SCOPED_TRACE(testing::Message() << "round " << round << " random " << std::hex << random);
            slot_firmware f(GetParam(), map);
            opt_nosoftreserve = r.nosoftreserve;
            // 1 is not aligned to a page, so an address left unwritten cannot pass as a position.
            u64 out = 1;
            efi_status s = allocate_random_slot(r.size, r.alignment, &out, random, 1, r.lowest, r.highest);
            if (positions.empty()) {
                EXPECT_TRUE(efi_failed(s));
                EXPECT_TRUE(f.placements.empty());
                continue;
            }
            ASSERT_EQ(s, EFI_SUCCESS);
            auto at = std::find(positions.begin(), positions.end(), out);
            ASSERT_NE(at, positions.end()) << "not an allowed position: " << std::hex << out;
            // The k-th of n positions for random r: k ≤ n·r / 2^32 < k + 1.
            unsigned __int128 k = u64(at - positions.begin()), n = positions.size();
            // Tested by multiplication, so the oracle needs no division or rounding of its own.
            // With 985 positions and random 0x80000000, scaled is 492.5 * 2^32, and just k = 492
            // lies within both bounds.
            unsigned __int128 scaled = n * random;
            EXPECT_LE(k << 32, scaled);
            EXPECT_LT(scaled, (k + 1) << 32);
            if (random == 0) {
                EXPECT_EQ(out, positions.front());
                if (round % 5 == 0) {
                    EXPECT_EQ(out, *std::min_element(positions.begin(), positions.end()))
                        << "a sorted map: random 0 gives the lowest position";
                }
            }
            placed_cases++;
        }
    }
    // Out of 60 * 7 = 420 draws. Without this floor, a generator yielding maps without slots would
    // let the test pass while checking next to nothing.
    EXPECT_GT(placed_cases, 200) << "the maps should mostly hold slots";
}

} // namespace
