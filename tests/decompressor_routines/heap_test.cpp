// The boot heap: 8-byte alignment, the exact end of the area, exhaustion
// that lasts until the heap is rewound, and the rewind itself.
#include "decompressor/heap.h"

#include "arch/x86/physmem.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

// Real offsets are never negative, so -1 cannot be mistaken for one.
constexpr long FAIL = -1;

// One step of a script: allocate (size) or release (size ignored).
struct step {
    enum { alloc, release } op;
    boot::s32 size = 0;
    long expected_offset = FAIL; // from heap_start; FAIL = null
};
// These builders share their names with the enumerators, which stay apart because they are scoped
// inside step. They keep the script table readable.
step alloc(boot::s32 size, long offset) { return {step::alloc, size, offset}; }
step release() { return {step::release}; }

struct script_case {
    const char* name;
    boot::u64 start_misalignment; // heap_start = an 8-aligned address + this
    std::vector<step> steps;
    long cursor_after;            // alloc_cursor - heap_start at the end
    boot::s32 count_after;
};

void PrintTo(const script_case& c, std::ostream* os) { *os << c.name; }

// An allocation starts at the cursor rounded up to 8 and must end strictly below heap_end. With a
// start misaligned by 3 the first address is at offset 5 and ends at 8; absolute 11 rounds to 16,
// hence offset 13. A failure for lack of room still moves the cursor, so later requests fail too,
// while a negative size leaves it alone. When releases bring the count to 0, the cursor returns to
// the start.
const script_case SCRIPTS[] = {
    {"two_three_byte_allocations_are_8_apart", 0, {alloc(3, 0), alloc(3, 8)}, 11, 2},
    {"first_allocation_rounds_an_odd_start_up", 3, {alloc(3, 5), alloc(1, 13)}, 14, 2},
    {"whole_area_fails_because_it_ends_at_heap_end", 0, {alloc(0x10000, FAIL)}, 0x10000, 0},
    {"area_less_eight_fits_from_an_aligned_start", 0, {alloc(0xFFF8, 0)}, 0xFFF8, 1},
    {"rounding_up_can_push_the_end_onto_heap_end", 1, {alloc(0xFFF9, FAIL)}, 7 + 0xFFF9, 0},
    {"allocation_ending_one_before_heap_end_fits", 0, {alloc(8, 0), alloc(0xFFF7, 8)}, 0xFFFF, 2},
    {"negative_size_fails_and_leaves_the_cursor", 0, {alloc(8, 0), alloc(-1, FAIL)}, 8, 1},
    {"zero_size_is_counted", 0, {alloc(0, 0), alloc(0, 0)}, 0, 2},
    {"failure_poisons_smaller_allocations_until_rewound", 0,
     {alloc(16, 0), alloc(0x10000, FAIL), alloc(8, FAIL), release(), alloc(8, 0)}, 8, 1},
    {"three_allocations_three_releases_rewind", 0,
     {alloc(5, 0), alloc(5, 8), alloc(5, 16), release(), release(), release()}, 0, 0},
    {"two_of_three_releases_keep_the_cursor", 0,
     {alloc(5, 0), alloc(5, 8), alloc(5, 16), release(), release()}, 21, 1},
    {"rewound_heap_hands_out_its_start_again", 0,
     {alloc(100, 0), release(), alloc(100, 0), alloc(1, 104)}, 105, 2},
};

class heap_script : public testing::TestWithParam<script_case> {};

TEST_P(heap_script, gives_the_expected_addresses)
{
    const auto& c = GetParam();
    // The real heap area as the start, as the decompressor main uses it.
    boot::u64 aligned = (boot::phys::address_of(boot::heap_area) + 7) & ~boot::u64(7);
    // The scripts compare addresses and never write through them, so a misaligned start may push
    // heap_end beyond the real area.
    boot::u64 start = aligned + c.start_misalignment;
    boot::heap_setup(start);
    ASSERT_EQ(boot::heap_end, start + 0x10000);

    for (size_t i = 0; i < c.steps.size(); ++i) {
        const step& s = c.steps[i];
        if (s.op == step::release) {
            // The pointer plays no part in a release; the number of releases is what matters, so
            // null will do.
            boot::bump_release(nullptr);
            continue;
        }
        void* p = boot::bump_alloc(s.size);
        if (s.expected_offset == FAIL)
            EXPECT_EQ(p, nullptr) << "step " << i;
        else
            EXPECT_EQ(reinterpret_cast<boot::u64>(p), start + s.expected_offset) << "step " << i;
    }
    EXPECT_EQ(boot::alloc_cursor - start, boot::u64(c.cursor_after));
    EXPECT_EQ(boot::bump_alloc_count, c.count_after);
}

INSTANTIATE_TEST_SUITE_P(heap, heap_script, testing::ValuesIn(SCRIPTS),
                         [](const auto& info) { return std::string(info.param.name); });

// The heap state is global and survives from test to test. All zeros is the state before
// heap_setup.
void clear_heap_globals()
{
    boot::heap_start = boot::heap_end = boot::alloc_cursor = 0;
    boot::bump_alloc_count = 0;
}

TEST(heap, allocation_before_set_up_fails_instead_of_handing_out_low_memory)
{
    clear_heap_globals();
    // Even a request for zero bytes must give null here. The cursor and count stay 0, so these
    // failures leave no trace for a later set-up.
    for (boot::s32 size : {0, 1, 64, 0x10000})
        EXPECT_EQ(boot::bump_alloc(size), nullptr) << size;
    EXPECT_EQ(boot::alloc_cursor, 0u);
    EXPECT_EQ(boot::bump_alloc_count, 0);
}

TEST(heap, zero_heap_end_sets_no_limit)
{
    clear_heap_globals();
    boot::heap_start = 0x100000;
    // The size is close to the largest s32, and 0x7FFFFFF0 is a multiple of 8, so the next block
    // follows without a gap. The addresses are made up and must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<boot::u64>(boot::bump_alloc(0x7FFFFFF0)), 0x100000u);
    EXPECT_EQ(reinterpret_cast<boot::u64>(boot::bump_alloc(1)), 0x100000u + 0x7FFFFFF0);
}

TEST(heap, zero_cursor_means_heap_start)
{
    clear_heap_globals();
    boot::heap_start = 0x200004;
    boot::heap_end = 0x210004;
    // The cursor is still 0, so allocation begins at heap_start, and 0x200004 rounds up to
    // 0x200008.
    EXPECT_EQ(reinterpret_cast<boot::u64>(boot::bump_alloc(4)), 0x200008u);
}

TEST(heap, area_is_64_kib_of_writable_memory)
{
    static_assert(sizeof(boot::heap_area) == 0x10000);
    boot::heap_setup(boot::phys::address_of(boot::heap_area));
    // 0xFFF0 leaves 16 bytes spare: up to 7 go to rounding an unaligned area, and the end must
    // stay below heap_end.
    auto* p = static_cast<boot::u8*>(boot::bump_alloc(0xFFF0));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[0xFFEF] = 2; // ASan: inside the area
    boot::bump_release(p);
}

} // namespace
