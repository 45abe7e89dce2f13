// The port resource tree: what it grants, what it refuses and records, and
// that releases give back exactly what was granted.
#include <gtest/gtest.h>

#include "ioport/tree.h"
#include "kernel/log.h"

#include <cstdint>
#include <vector>

namespace {

using ioport::held_range;
using ioport::refusal;
using ioport::refusal_kind;

// A port number of -1 converted to 64 bits, to probe the range arithmetic at its upper limit.
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

// The tree and the refusal list are global and outlive a test, so a test that left a range behind
// would disturb the next one.
class IoportTree : public ::testing::Test {
protected:
    void SetUp() override { ioport::clear_refusals(); }
    void TearDown() override
    {
        // The end is inclusive, so the length needs the + 1: 0x300 to 0x303 gives back 4 ports.
        for (const held_range& r : ioport::held())
            __release_region(ioport::root(), r.start, r.end - r.start + 1);
        // Comes after the releases, so that a refusal recorded by one of them is dropped as well.
        ioport::clear_refusals();
    }
};

TEST_F(IoportTree, RootCoversThePortSpace)
{
    EXPECT_EQ(ioport::root()->start, 0u);
    EXPECT_EQ(ioport::root()->end, 0xFFFFu);
    // The root itself is not listed as a held range.
    EXPECT_TRUE(ioport::held().empty());
}

TEST_F(IoportTree, GrantedRangeIsHeldUnderItsOwnersName)
{
    char name[] = "board";
    resource* r = __request_region(ioport::root(), 0x300, 4, name, 0);
    ASSERT_NE(r, nullptr);
    name[0] = 'X'; // the tree keeps its own copy of the name
    EXPECT_EQ(r->start, 0x300u);
    EXPECT_EQ(r->end, 0x303u);
    EXPECT_EQ(r->parent, ioport::root());
    EXPECT_EQ(ioport::held(), (std::vector<held_range>{{0x300, 0x303, "board"}}));
    EXPECT_TRUE(ioport::refusals().empty());
}

TEST_F(IoportTree, HeldRangesAreListedInAddressOrder)
{
    // Requested out of order on purpose. The ranges touch but are not merged, even under the same
    // name.
    for (std::uint64_t start : {0x308u, 0x300u, 0x304u})
        ASSERT_NE(__request_region(ioport::root(), start, 4, "b", 0), nullptr);
    EXPECT_EQ(ioport::held(), (std::vector<held_range>{
                                  {0x300, 0x303, "b"}, {0x304, 0x307, "b"}, {0x308, 0x30B, "b"}}));
}

// One request and its expected result. The last port is start + n - 1, and a sum that passes 64
// bits counts as wraps: ALL_ONES with 4 ports would end at 2, and 0x400 with ALL_ONES ports at
// 0x3FE. ALL_ONES - 3 with 4 ports ends exactly at ALL_ONES, so it does not wrap and is refused as
// outside_parent.
struct RequestCase {
    const char* shows;
    std::uint64_t start;
    std::uint64_t n;
    bool granted;
    // Not looked at for granted cases, which leave it as {}.
    refusal_kind kind; // when refused
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.shows;
}

// Against a tree that holds 0x300-0x303 only.
const RequestCase request_cases[] = {
    {"adjacent_below", 0x2FC, 4, true, {}},
    {"adjacent_above", 0x304, 4, true, {}},
    {"same_range", 0x300, 4, false, refusal_kind::overlap},
    {"overlaps_the_start", 0x2FE, 4, false, refusal_kind::overlap},
    {"overlaps_the_end", 0x303, 4, false, refusal_kind::overlap},
    {"inside", 0x301, 1, false, refusal_kind::overlap},
    {"covers_it", 0x200, 0x200, false, refusal_kind::overlap},
    {"last_four_ports", 0xFFFC, 4, true, {}},
    {"first_four_ports", 0, 4, true, {}},
    {"whole_space_but_held", 0, 0x10000, false, refusal_kind::overlap},
    {"one_past_the_top", 0xFFFD, 4, false, refusal_kind::outside_parent},
    {"starts_past_the_top", 0x10000, 4, false, refusal_kind::outside_parent},
    {"minus_one_wraps", ALL_ONES, 4, false, refusal_kind::wraps},
    {"minus_four_ends_at_all_ones", ALL_ONES - 3, 4, false, refusal_kind::outside_parent},
    {"length_wraps", 0x400, ALL_ONES, false, refusal_kind::wraps},
    {"empty", 0x400, 0, false, refusal_kind::empty},
};

class IoportRequest : public IoportTree, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(IoportRequest, GrantsOrRefusesAndRecords)
{
    const RequestCase& c = GetParam();
    // The range that the overlap cases collide with; a granted case therefore ends with two held
    // ranges.
    ASSERT_NE(__request_region(ioport::root(), 0x300, 4, "held", 0), nullptr);

    resource* r = __request_region(ioport::root(), c.start, c.n, "asker", 0);

    if (c.granted) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->start, c.start);
        EXPECT_EQ(r->end, c.start + c.n - 1);
        EXPECT_TRUE(ioport::refusals().empty());
        EXPECT_EQ(ioport::held().size(), 2u);
    } else {
        EXPECT_EQ(r, nullptr);
        // The record keeps start and n as the caller passed them, not a computed end, along with
        // the name of the refused asker.
        EXPECT_EQ(ioport::refusals(), (std::vector<refusal>{{c.kind, c.start, c.n, "asker"}}));
        // A refusal must leave the tree as it was.
        EXPECT_EQ(ioport::held(), (std::vector<held_range>{{0x300, 0x303, "held"}}));
    }
}

// The shows text becomes part of the test name, so it has to be unique and free of spaces and
// punctuation other than underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IoportRequest, ::testing::ValuesIn(request_cases),
                         [](const auto& info) { return std::string(info.param.shows); });

// A release must match both start and length of a held range; a part of one, or a larger range
// around it, is refused and nothing is split or trimmed.
struct ReleaseCase {
    const char* shows;
    std::uint64_t start;
    std::uint64_t n;
};

void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.shows;
}

// Each names something other than the held 0x300-0x303 exactly.
const ReleaseCase refused_releases[] = {
    {"never_requested", 0x400, 4},
    {"shorter", 0x300, 2},
    {"longer", 0x300, 8},
    {"shifted", 0x301, 4},
    {"tail_only", 0x302, 2},
    {"minus_one", ALL_ONES, 4},
    {"empty", 0x300, 0},
};

class IoportRelease : public IoportTree, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(IoportRelease, OfARangeNotHeldIsRefusedAndRecorded)
{
    const ReleaseCase& c = GetParam();
    ASSERT_NE(__request_region(ioport::root(), 0x300, 4, "held", 0), nullptr);
    // The fixture does not clear the log, so this makes the count below cover the release alone.
    kernel::clear_log();

    __release_region(ioport::root(), c.start, c.n);

    ASSERT_EQ(kernel::log().size(), 1u);
    EXPECT_EQ(kernel::log()[0].level, 4);
    EXPECT_NE(kernel::log()[0].text.find("which is not held"), std::string::npos) << kernel::log_text();
    // The kind is not_held even for the wrapping and the empty range, which a request would report
    // as wraps and empty. The name is blank because a release does not pass one.
    EXPECT_EQ(ioport::refusals(), (std::vector<refusal>{{refusal_kind::not_held, c.start, c.n, ""}}));
    EXPECT_EQ(ioport::held(), (std::vector<held_range>{{0x300, 0x303, "held"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, IoportRelease, ::testing::ValuesIn(refused_releases),
                         [](const auto& info) { return std::string(info.param.shows); });

TEST_F(IoportTree, ReleaseGivesBackExactlyThatRange)
{
    for (std::uint64_t start : {0x300u, 0x304u, 0x308u})
        ASSERT_NE(__request_region(ioport::root(), start, 4, "b", 0), nullptr);

    // The middle of three touching ranges, so a release that reached too far either way would show
    // in a neighbour.
    __release_region(ioport::root(), 0x304, 4);
    EXPECT_EQ(ioport::held(), (std::vector<held_range>{{0x300, 0x303, "b"}, {0x308, 0x30B, "b"}}));

    // Once given back, the same range is free again, and a second release
    // of it is refused.
    __release_region(ioport::root(), 0x304, 4);
    // Exactly one record: the first release was accepted without leaving any.
    EXPECT_EQ(ioport::refusals(), (std::vector<refusal>{{refusal_kind::not_held, 0x304, 4, ""}}));
    EXPECT_NE(__request_region(ioport::root(), 0x304, 4, "again", 0), nullptr);
}

TEST_F(IoportTree, WholePortSpaceCanBeHeldAndReleased)
{
    // 0x10000 ports from 0 end at 0xFFFF, the root's own end, so a range may be as large as its
    // parent.
    ASSERT_NE(__request_region(ioport::root(), 0, 0x10000, "all", 0), nullptr);
    // With the space fully held, even a single port at the very top is refused.
    EXPECT_EQ(__request_region(ioport::root(), 0xFFFF, 1, "late", 0), nullptr);
    __release_region(ioport::root(), 0, 0x10000);
    EXPECT_TRUE(ioport::held().empty());
}

} // namespace
