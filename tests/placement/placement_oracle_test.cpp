// Slot enumeration against brute force: for seeded random memory maps (both
// kinds), obstacles (avoid ranges, boot-data records, indirect blocks),
// fixed ranges, minimums and limits, the candidates in table order equal
// every 2 MiB position checked on its own, in walk order, with 128-bit ends.
#include "placement_support.h"

#include "decompressor/firmware_tables.h"
#include "decompressor/stub_options.h"

#include <algorithm>
#include <random>

namespace placement_testing {
namespace {

using u128 = unsigned __int128;
// The largest 64-bit value, used to make starts and lengths whose sum does not fit in 64 bits.
constexpr u64 TOP = ~0ull;
// Address of the generated firmware map. free_address() keeps boot-data records out of this
// mebibyte.
constexpr u64 MAP = 0x8000000;
constexpr u64 SPAN = 12 * GiB; // where the generator puts things

// Half-open, [start, end). The 128-bit fields hold the true end even when a 64-bit start and
// length add up to more than 2^64.
struct interval {
    u128 start, end;
};

// The generator's own account of what it put into the machine, already reduced to what counts. The
// expected slots are computed from this alone and never from the state that the tested code reads.
struct world {
    bool firmware = false;
    u64 minimum = 0, image = 0, limit = 0;
    std::vector<interval> regions;   // eligible, in walk order
    std::vector<interval> obstacles; // nonempty
    std::vector<interval> fixed;     // as stored; empty ones included
};

class oracle : public placement_machine {
protected:
    // Reseeded for each world. Values are taken as remainders rather than through the library's
    // distributions, whose results differ between implementations.
    std::mt19937_64 rng;
    std::vector<u64> mapped_; // 1 MiB-granular addresses in use

    // Asking for a value below 0 gives 0 without a draw, which avoids a division by zero.
    u64 below(u64 n) { return n ? rng() % n : 0; }
    bool chance(int percent) { return below(100) < u64(percent); }

    // Draws until the address falls in a mebibyte that is not yet in use. The offset 0x100 into a
    // page keeps the address nonzero and keeps the 40 bytes of an indirect record within one page.
    u64 free_address()
    {
        for (;;) {
            u64 a = (below(SPAN) & ~0xFFFull) | 0x100;
            // Addresses are compared by mebibyte, so a record's header cannot land on the zero
            // page, the firmware map, the command line or an earlier header.
            bool clash = (a >> 20) == (PAGE_ADDRESS >> 20) || (a >> 20) == (MAP >> 20) ||
                         (a >> 20) == (CMDLINE_ADDRESS >> 20);
            for (u64 m : mapped_)
                clash |= (a >> 20) == m;
            if (!clash) {
                mapped_.push_back(a >> 20);
                return a;
            }
        }
    }

    // One length in ten is zero and one in ten is close to 2^64. The others stay below n, and
    // about half of those are cut to a multiple of 4 KiB.
    u64 length_up_to(u64 n)
    {
        switch (below(10)) {
        case 0: return 0;
        case 1: return TOP - below(SPAN); // an end that would wrap
        default: return chance(50) ? below(n) & ~0xFFFull : below(n);
        }
    }

    // Fills the machine and the returned account from the same draws. The order of the draws
    // decides which world a seed stands for, so adding or moving one changes the later worlds and
    // may shift the counts that the tests demand at their end.
    world build()
    {
        world w;
        mapped_.clear();
        // An image of 2 to 64 MiB in steps of 2 MiB.
        w.image = (1 + below(32)) * 2 * MiB;
        // The random entry is drawn whether or not it is picked. It is usually not a multiple of 2
        // MiB, so rounding up from the minimum gets tested.
        const u64 minimums[] = {0, 16 * MiB, 512 * MiB, below(600 * MiB)};
        w.minimum = minimums[below(4)];
        // Ends beyond the span are cut by the limit; a limit far above it would
        // only make the brute force walk empty gigabytes.
        const u64 limits[] = {3 * GiB, 6 * GiB + 100 * MiB, SPAN, 14 * GiB};
        w.limit = limits[below(4)];
        placement.memory_limit = w.limit;
        // This option lives outside the placement state, so both tests below set it back to 0
        // after their loops.
        opt_nosoftreserve = chance(30);

        u32 n = 1 + u32(below(7));
        w.firmware = chance(35);
        if (w.firmware)
            build_firmware_map(w, n);
        else
            build_boot_memory_map(w, n);

        for (u32 slot = 0; slot < AVOID_RANGE_COUNT; ++slot) {
            if (!chance(55))
                continue;
            u64 start = below(SPAN), size = length_up_to(700 * MiB);
            placement.avoid_ranges[slot] = {start, size};
            // An empty range goes into the avoid table but not into the obstacles. The overlap
            // test in brute_force() would count an empty interval lying inside the image as a
            // clash, while a zero-size range must exclude nothing.
            if (size)
                w.obstacles.push_back({start, u128(start) + size});
        }
        for (u32 r = below(6); r > 0; --r) {
            u64 at = free_address();
            // Three in ten lengths are any 32-bit value, so a record can cover almost 4 GiB.
            u32 len = chance(30) ? u32(rng()) : u32(below(300 * MiB));
            if (chance(40)) {
                u64 block = below(SPAN), block_length = length_up_to(500 * MiB);
                // With inner type 0x80000000 the record names no block: its own bytes are an
                // obstacle, but the block's are not.
                u32 inner = chance(20) ? 0x80000000 : 5;
                add_indirect(at, inner, block, block_length);
                // A 16-byte header and 24 bytes of payload.
                w.obstacles.push_back({at, u128(at) + 16 + 24});
                if (inner != 0x80000000 && block_length)
                    w.obstacles.push_back({block, u128(block) + block_length});
            } else {
                add_record(at, u32(1 + below(7)), len);
                w.obstacles.push_back({at, u128(at) + 16 + len});
            }
        }
        if (chance(40)) {
            placement.fixed_range_count = 1 + u32(below(4));
            for (u32 i = 0; i < placement.fixed_range_count; ++i) {
                u64 base = below(SPAN), length = length_up_to(6 * GiB);
                fixed_memory_ranges[i] = {base, length};
                // Empty ranges are kept here on purpose. If all fixed ranges are empty, no memory
                // qualifies; dropping them would leave the list empty, which pieces() takes to
                // mean no restriction.
                w.fixed.push_back({base, u128(base) + length});
            }
        }
        return w;
    }

    void build_boot_memory_map(world& w, u32 n)
    {
        for (u32 i = 0; i < n; ++i) {
            // One start in ten lies in the last 4 MiB of the address space, where rounding up or
            // adding a length can pass 2^64.
            u64 start = chance(10) ? TOP - below(4 * MiB) : below(SPAN);
            u64 length = length_up_to(4 * GiB);
            u32 type = chance(80) ? MEMORY_USABLE : u32(2 + below(4));
            add_memory(start, length, type);
            if (type == MEMORY_USABLE)
                w.regions.push_back({start, u128(start) + length});
        }
    }

    void build_firmware_map(world& w, u32 n)
    {
        // A descriptor's last field ends at byte 40, so the smaller stride has no padding at all.
        const u32 stride = chance(50) ? 40 : 48;
        bytes b(n * stride, 0);
        std::vector<u32> types;
        std::vector<u64> starts, pages, attributes;
        bool reliable_only = false;
        for (u32 i = 0; i < n; ++i) {
            types.push_back(chance(80) ? 7 : u32(below(12)));
            starts.push_back(chance(10) ? TOP - below(4 * MiB) : below(SPAN));
            // One count in ten is at least 2^64/1000, about 1.8e16 pages. Times 4096 that is
            // always more than 64 bits can hold.
            pages.push_back(chance(10) ? TOP / 1000 + below(1ull << 60) : below(4 * GiB / 4096));
            attributes.push_back((chance(15) ? 0x10000 : 0) | (chance(25) ? 0x40000 : 0) | (rng() & 0xF));
            // A single descriptor with this bit, whatever its type, restricts the whole map. The
            // flag is therefore final only after the last descriptor, which is why eligibility is
            // decided in a second loop.
            reliable_only |= (attributes[i] & 0x10000) != 0;
            unpack_testing::put<u32>(b, i * stride + 0, types[i]);
            unpack_testing::put<u64>(b, i * stride + 8, starts[i]);
            unpack_testing::put<u64>(b, i * stride + 24, pages[i]);
            unpack_testing::put<u64>(b, i * stride + 32, attributes[i]);
        }
        sim::map_region(MAP, b.size());
        std::memcpy(sim::host(MAP, b.size()), b.data(), b.size());
        std::memcpy(page->firmware.loader_signature, chance(50) ? "EL64" : "EL32", 4);
        page->firmware.firmware_map_address_low = u32(MAP);
        page->firmware.firmware_map_descriptor_size = stride;
        page->firmware.firmware_map_size = u32(b.size()) + u32(below(stride)); // a partial tail is no descriptor
        add_memory(2 * GiB, 2 * GiB); // ignored on this road
        for (u32 i = 0; i < n; ++i) {
            if (types[i] != 7)
                continue;
            if (!opt_nosoftreserve && (attributes[i] & 0x40000))
                continue;
            if (reliable_only && !(attributes[i] & 0x10000))
                continue;
            w.regions.push_back({starts[i], u128(starts[i]) + u128(pages[i]) * 4096});
        }
    }

    // Tries each 2 MiB position of each piece against each obstacle, with no merging or skipping.
    // Where regions or fixed ranges overlap, the same address appears more than once, and the
    // tested table must repeat it likewise.
    static std::vector<u64> brute_force(const world& w)
    {
        std::vector<u64> slots;
        for (auto& p : pieces(w)) {
            u128 lo = std::max<u128>(p.start, w.minimum), hi = std::min<u128>(p.end, w.limit);
            // Rounds the start up to 2 MiB, for example 5 MiB to 6 MiB. In 128 bits a start near
            // 2^64 moves past it instead of wrapping to 0, and the limit then rules it out.
            for (u128 c = (lo + 2 * MiB - 1) / (2 * MiB) * (2 * MiB); c + w.image <= hi; c += 2 * MiB) {
                bool clear = true;
                // Both intervals are half-open, so an image may begin exactly where an obstacle
                // ends, or end where one begins.
                for (auto& o : w.obstacles)
                    clear &= !(o.start < c + w.image && c < o.end);
                if (clear)
                    slots.push_back(u64(c));
            }
        }
        return slots;
    }

    // With gigabytes kept: the obstacle-free gaps of each piece from sorted,
    // merged obstacles, each gap that holds the image handed to the keeping
    // rule in walk order (the kept count carries from gap to gap).
    static std::vector<u64> with_kept_gigabytes(const world& w, u64 keep)
    {
        std::vector<u64> slots;
        auto add = [&](u128 base, u128 end) {
            for (u128 c = base; c + w.image <= end; c += 2 * MiB)
                slots.push_back(u64(c));
        };
        // With start 768 MiB, end 6 GiB, a 64 MiB image and keep 2, gs is 1 GiB, ge is 6 GiB and
        // whole is 5. The head up to 1 GiB is used, the tail starts at 3 GiB, and keep drops to 0.
        // With keep 10 the tail would start at 6 GiB, giving nothing, and 5 would remain for later
        // gaps.
        auto record = [&](u128 start, u128 end) {
            u128 gs = (start + GiB - 1) / GiB * GiB, ge = end / GiB * GiB;
            if (keep == 0 || gs >= ge)
                return add(start, end);
            if (gs >= start + w.image)
                add(start, gs);
            u64 whole = u64((ge - gs) / GiB);
            u128 tail = keep < whole ? gs + u128(keep) * GiB : ge;
            keep = keep < whole ? 0 : keep - whole;
            add(tail, end);
        };
        std::vector<interval> obstacles = w.obstacles;
        // The sweep below moves in one direction and finds the gaps only if obstacles come in
        // order of their start.
        std::sort(obstacles.begin(), obstacles.end(), [](auto& a, auto& b) { return a.start < b.start; });
        for (auto& p : pieces(w)) {
            u128 lo = std::max<u128>(p.start, w.minimum), hi = std::min<u128>(p.end, w.limit);
            u128 cur = lo;
            auto gap = [&](u128 end) {
                u128 s = (cur + 2 * MiB - 1) / (2 * MiB) * (2 * MiB);
                if (s + w.image <= end)
                    record(s, end);
            };
            for (auto& o : obstacles) {
                if (o.end <= cur || o.start >= hi)
                    continue;
                if (o.start > cur)
                    gap(o.start);
                // Obstacles may nest, so the position never moves back: after [0, 10) the obstacle
                // [2, 4) must leave it at 10.
                cur = std::max(cur, o.end);
            }
            if (cur < hi)
                gap(hi);
        }
        return slots;
    }

    // The regions cut by the fixed ranges, region by region and in the order of the ranges. With
    // no fixed range each region is a piece as it stands.
    static std::vector<interval> pieces(const world& w)
    {
        std::vector<interval> out;
        for (auto& r : w.regions) {
            if (w.fixed.empty()) {
                out.push_back(r);
                continue;
            }
            for (auto& f : w.fixed)
                if (f.end > f.start && f.start < r.end && r.start < f.end)
                    out.push_back({std::max(r.start, f.start), std::min(r.end, f.end)});
        }
        return out;
    }

    // Unfolds each run into its addresses, 2 MiB apart, keeping the table order so that it can be
    // compared element by element.
    static std::vector<u64> enumerated()
    {
        std::vector<u64> slots;
        for (u32 i = 0; i < placement.slot_run_count; ++i)
            for (u64 k = 0; k < placement.slot_runs[i].count; ++k)
                slots.push_back(placement.slot_runs[i].base + k * 2 * MiB);
        return slots;
    }
};

TEST_F(oracle, enumerated_slots_equal_every_candidate_checked_alone)
{
    int compared = 0, with_slots = 0;
    for (u64 seed = 1; seed <= 1000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        restart();
        rng.seed(seed);
        world w = build();
        walk_memory_regions(w.minimum, w.image);
        if (placement.slot_run_count == SLOT_RUN_CAPACITY)
            continue; // the walk stopped early; the brute force does not
        ++compared;
        std::vector<u64> want = brute_force(w), got = enumerated();
        ASSERT_EQ(got, want);
        ASSERT_EQ(placement.slot_total, want.size());
        if (want.empty())
            continue;
        ++with_slots;
        // Random value k picks the k-th candidate, modulo the total.
        for (u64 k : {u64(0), u64(want.size() - 1), below(want.size()), want.size() + 3, TOP})
            EXPECT_EQ(pick_slot(k), want[k % want.size()]) << k;
    }
    opt_nosoftreserve = 0;
    // These floors keep the test from passing emptily: a change to the generator that filled the
    // table too often, or left most worlds without a slot, would fail here.
    EXPECT_GE(compared, 950);
    RecordProperty("compared", compared);
    RecordProperty("with_slots", with_slots);
    EXPECT_GE(with_slots, 400);
}

TEST_F(oracle, kept_gigabytes_carry_from_gap_to_gap)
{
    int compared = 0, kept_some = 0;
    // A seed range of its own, so these worlds are not the ones of the test above.
    for (u64 seed = 5001; seed <= 5600; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        restart();
        rng.seed(seed);
        world w = build();
        u64 keep = 1 + below(5);
        // Set after build() and before the walk, which counts it down as it sets gigabytes aside.
        placement.gb_pages_to_keep = keep;
        walk_memory_regions(w.minimum, w.image);
        if (placement.slot_run_count == SLOT_RUN_CAPACITY)
            continue;
        ++compared;
        std::vector<u64> want = with_kept_gigabytes(w, keep);
        ASSERT_EQ(enumerated(), want);
        // Counts the worlds where the walk really set a gigabyte aside; in the others this test
        // shows no more than the one above.
        kept_some += placement.gb_pages_to_keep < keep;
    }
    opt_nosoftreserve = 0;
    EXPECT_GE(compared, 570);
    EXPECT_GE(kept_some, 100);
}

} // namespace
} // namespace placement_testing
