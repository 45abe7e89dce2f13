// Attach and detach of Yorl boards through the Malvex core: which subdevices
// come up, which port ranges are held, and which chips were set up, once,
// at their own base.
#include <algorithm>

#include "yorl_fixture.h"

#include "kernel/ports.h"

namespace yorl_test {
namespace {

using ioport::held_range;
using ioport::refusal;
using ioport::refusal_kind;

// The value a base of -1 takes once it is sign-extended to 64 bits. The refusal rows below use it
// for -1 and ALL_ONES - 3 for -4.
constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};
// Mode set, every port an input.
constexpr std::uint8_t ALL_INPUTS = 0x9B;

// Builds adjacent four-port bases from 0x100 up to 0x100 + 4 * 31 = 0x17C. The thirty_two_chips
// row spells out the same addresses as literals, so the two must change together.
std::vector<std::int32_t> thirty_two_bases()
{
    std::vector<std::int32_t> bases;
    for (int i = 0; i < 32; ++i)
        bases.push_back(0x100 + 4 * i);
    return bases;
}

// Turns bases into the ranges the tree should report. Ends are inclusive, so 0x300 becomes
// 0x300-0x303. The result is compared element by element with the tree's list, so bases must be
// given in the order the tree reports them.
std::vector<held_range> yorl_ranges(const std::vector<std::int32_t>& bases)
{
    std::vector<held_range> out;
    for (std::int32_t b : bases)
        out.push_back({static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(b) + 3, "yorl"});
    return out;
}

// One row of the attach table: the first fields set the scene, and those from result on are what
// the test expects. The bus models in chips and the claimed ranges in taken are independent of
// each other, so a region can be refused although a chip answers there.
struct AttachCase {
    const char* shows;
    std::vector<std::int32_t> options;
    std::vector<unsigned long> chips; // chip models on the bus
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken; // held by another owner first
    int result;
    std::vector<std::int32_t> types;   // subdevice types after attach
    std::vector<held_range> held;      // the whole tree after attach
    std::vector<refusal> refusals;     // recorded by the tree during attach
    // A base may be listed here once only: the test looks for a count of exactly one, so a
    // duplicate would read as a chip that must stay untouched.
    std::vector<unsigned long> set_up; // chips that must see one mode set
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of dumping
// its bytes.
void PrintTo(const AttachCase& c, std::ostream* os)
{
    *os << c.shows;
}

// Each row follows the field order of AttachCase. The negative bases differ in where four ports
// from them end: from -1 the end passes the 64-bit maximum and wraps to 2, while from -4 it is
// exactly ALL_ONES, so nothing wraps but the range lies outside the port space. Base 0xFFFE would
// end at 0x10001, past the last port 0xFFFF, and 0xFFFC ends right on it. A refused region leaves
// that one subdevice unused and the attach still returns 0.
const AttachCase attach_cases[] = {
    {"options_all_zero", {}, {0x300}, {}, -22, {}, {}, {}, {}},
    {"two_chips", {0x300, 0x304}, {0x300, 0x304}, {}, 0, {TYPE_DIO, TYPE_DIO},
     yorl_ranges({0x300, 0x304}), {}, {0x300, 0x304}},
    {"zero_ends_the_list_before_any_base", {0, 0x300}, {0x300}, {}, -22, {}, {}, {}, {}},
    {"zero_ends_the_list_after_one_base", {0x300, 0, 0x304}, {0x300, 0x304}, {}, 0, {TYPE_DIO},
     yorl_ranges({0x300}), {}, {0x300}},
    {"thirty_two_chips",
     thirty_two_bases(),
     {0x100, 0x104, 0x108, 0x10C, 0x110, 0x114, 0x118, 0x11C, 0x120, 0x124, 0x128,
      0x12C, 0x130, 0x134, 0x138, 0x13C, 0x140, 0x144, 0x148, 0x14C, 0x150, 0x154,
      0x158, 0x15C, 0x160, 0x164, 0x168, 0x16C, 0x170, 0x174, 0x178, 0x17C},
     {},
     0,
     std::vector<std::int32_t>(32, TYPE_DIO),
     yorl_ranges(thirty_two_bases()),
     {},
     {0x100, 0x104, 0x108, 0x10C, 0x110, 0x114, 0x118, 0x11C, 0x120, 0x124, 0x128,
      0x12C, 0x130, 0x134, 0x138, 0x13C, 0x140, 0x144, 0x148, 0x14C, 0x150, 0x154,
      0x158, 0x15C, 0x160, 0x164, 0x168, 0x16C, 0x170, 0x174, 0x178, 0x17C}},
    {"second_of_three_regions_taken",
     {0x300, 0x304, 0x308},
     {0x300, 0x304, 0x308},
     {{0x304, 4}},
     0,
     {TYPE_DIO, TYPE_UNUSED, TYPE_DIO},
     {{0x300, 0x303, "yorl"}, {0x304, 0x307, "other"}, {0x308, 0x30B, "yorl"}},
     {{refusal_kind::overlap, 0x304, 4, "yorl"}},
     {0x300, 0x308}},
    {"minus_one_is_refused_without_wrapping", {-1}, {}, {}, 0, {TYPE_UNUSED}, {},
     {{refusal_kind::wraps, ALL_ONES, 4, "yorl"}}, {}},
    {"minus_one_between_two_chips", {0x300, -1, 0x304}, {0x300, 0x304}, {}, 0,
     {TYPE_DIO, TYPE_UNUSED, TYPE_DIO}, yorl_ranges({0x300, 0x304}),
     {{refusal_kind::wraps, ALL_ONES, 4, "yorl"}}, {0x300, 0x304}},
    {"minus_four_ends_outside_the_port_space", {-4}, {}, {}, 0, {TYPE_UNUSED}, {},
     {{refusal_kind::outside_parent, ALL_ONES - 3, 4, "yorl"}}, {}},
    {"overlapping_bases", {0x300, 0x302}, {0x300}, {}, 0, {TYPE_DIO, TYPE_UNUSED},
     yorl_ranges({0x300}), {{refusal_kind::overlap, 0x302, 4, "yorl"}}, {0x300}},
    {"same_base_twice_sets_the_chip_up_once", {0x300, 0x300}, {0x300}, {}, 0,
     {TYPE_DIO, TYPE_UNUSED}, yorl_ranges({0x300}), {{refusal_kind::overlap, 0x300, 4, "yorl"}},
     {0x300}},
    {"base_crossing_the_top_port", {0xFFFE}, {}, {}, 0, {TYPE_UNUSED}, {},
     {{refusal_kind::outside_parent, 0xFFFE, 4, "yorl"}}, {}},
    {"last_four_ports", {0xFFFC}, {0xFFFC}, {}, 0, {TYPE_DIO}, yorl_ranges({0xFFFC}), {}, {0xFFFC}},
};

// YorlBoard already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class YorlAttach : public YorlBoard, public ::testing::WithParamInterface<AttachCase> {};

// Runs one row through attach and then detach. State during the attach is judged from the snapshot
// the observer took, and state afterwards from the tree itself.
TEST_P(YorlAttach, HoldsExactlyTheExpectedRangesAndDetachGivesThemBack)
{
    const AttachCase& c = GetParam();
    for (unsigned long base : c.chips)
        add_chip(base);
    // The other owner must claim its ranges before the attach, or the driver would get them first
    // and no overlap would be refused.
    for (auto [start, n] : c.taken)
        take(start, n);
    kernel::trace_ports(true);

    EXPECT_EQ(attach(c.options), c.result);

    // Fatal, because an unfilled snapshot holds result 0 and empty lists, which could pass for a
    // real outcome in the checks that follow.
    ASSERT_TRUE(snapshot.seen);
    EXPECT_EQ(snapshot.result, c.result);
    EXPECT_EQ(snapshot.types, c.types);
    // The snapshot is needed here: after a failed attach the framework detaches, so the live tree
    // would no longer show what the driver had held.
    EXPECT_EQ(snapshot.held, c.held);
    EXPECT_EQ(ioport::refusals(), c.refusals);

    for (auto& chip : chips) {
        const bool set_up = std::count(c.set_up.begin(), c.set_up.end(), chip->base()) == 1;
        // The count of mode sets is what proves the setup. The model powers up with control byte
        // 0x9B, the same value as ALL_INPUTS, so the control check below could not tell an
        // untouched chip from one set up correctly.
        EXPECT_EQ(chip->mode_sets(), set_up ? 1 : 0) << std::hex << chip->base();
        if (set_up) {
            EXPECT_EQ(chip->control(), ALL_INPUTS) << std::hex << chip->base();
        }
        EXPECT_TRUE(chip->faults().empty()) << std::hex << chip->base();
    }
    // No port outside a chip that was set up was touched, modelled or not.
    for (const kernel::port_access& a : kernel::port_trace()) {
        // Accepts base to base + 3 of a chip in set_up. The bus trace also covers ports with no
        // model behind them, which the chips' own counters cannot see. When set_up is empty, a
        // single traced access fails the test.
        const bool inside = std::any_of(c.set_up.begin(), c.set_up.end(), [&](unsigned long b) {
            return a.port >= b && a.port < b + 4;
        });
        EXPECT_TRUE(inside) << "port " << std::hex << a.port;
    }

    // For rows whose attach failed, this is a further detach of a device the framework has already
    // detached, and it too must change nothing. Only the other owner's ranges may remain.
    malvex.detach(dev);
    EXPECT_EQ(ioport::held(), taken_ranges());
    // Had detach released a range it did not hold, the tree would say so.
    EXPECT_EQ(ioport::refusals(), c.refusals);
}

// The row's name becomes part of the test's name, so shows must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, YorlAttach, ::testing::ValuesIn(attach_cases),
                         [](const auto& info) { return std::string(info.param.shows); });

TEST_F(YorlBoard, NoBasesWarnsOnTheDeviceAndAllocatesNothing)
{
    // Taken after SetUp, so the loaded modules and the created device are already counted and only
    // blocks left behind by the attach would show.
    const auto blocks = kernel::outstanding_blocks();
    EXPECT_EQ(attach({}), -22);
    EXPECT_EQ(kernel::outstanding_blocks(), blocks);
    const auto* class_dev = field<const device*>(dev, DEVICE_CLASS_DEV);
    ASSERT_NE(class_dev, nullptr);
    // The whole record must match, from the class device's name as prefix to the closing newline.
    const std::string expected = std::string(dev_name(class_dev)) + ": no devices specified\n";
    int warnings = 0;
    for (const kernel::log_record& r : kernel::log())
        if (r.text == expected) {
            EXPECT_EQ(r.level, 4);
            ++warnings;
        }
    // Counting the matches, rather than stopping at the first, makes a repeated warning fail as
    // well. SetUp cleared the log, so earlier tests add none.
    EXPECT_EQ(warnings, 1) << kernel::log_text();
}

// A leading zero ends the option list, so the attach fails with no subdevices although 0x300
// follows. Detach must then cope with a device that has none, both from the framework and when
// called directly.
TEST_F(YorlBoard, DetachWithoutSubdevicesDoesNothing)
{
    ASSERT_EQ(attach({0, 0x300}), -22);
    // The framework's detach after the failed attach saw no subdevices.
    EXPECT_TRUE(ioport::held().empty());
    EXPECT_TRUE(ioport::refusals().empty());
    malvex.detach(dev);
    EXPECT_TRUE(ioport::refusals().empty());
}

// One injected allocation failure during an attach of three chips at 0x300, 0x304 and 0x308. Once
// the subdevice array exists, types has three entries whichever chip fails; it is empty only when
// the array itself could not be allocated.
struct InitFailureCase {
    const char* shows;
    int failing_allocation; // counted from the attach request
    std::vector<std::int32_t> types;
    std::vector<held_range> held;
    std::vector<unsigned long> set_up;
};

void PrintTo(const InitFailureCase& c, std::ostream* os)
{
    *os << c.shows;
}

// Allocation 1 is the subdevice array; allocation 1 + k is the private
// record of chip k's subdevice.
const InitFailureCase init_failures[] = {
    {"subdevice_array", 1, {}, {}, {}},
    {"first_of_three_chips", 2, {TYPE_UNUSED, TYPE_UNUSED, TYPE_UNUSED}, {}, {}},
    {"second_of_three_chips", 3, {TYPE_DIO, TYPE_UNUSED, TYPE_UNUSED}, yorl_ranges({0x300}), {0x300}},
    {"third_of_three_chips", 4, {TYPE_DIO, TYPE_DIO, TYPE_UNUSED}, yorl_ranges({0x300, 0x304}),
     {0x300, 0x304}},
};

class YorlInitFailure : public YorlBoard, public ::testing::WithParamInterface<InitFailureCase> {};

// Checks both halves of the cleanup: the snapshot shows what the driver left after its own error
// path, and the tree afterwards shows what the framework's detach did with the rest.
TEST_P(YorlInitFailure, ReturnsTheErrorAndTheFrameworksDetachReleasesTheRest)
{
    const InitFailureCase& c = GetParam();
    for (unsigned long base : {0x300, 0x304, 0x308})
        add_chip(base);

    // Armed last, so that allocations made while loading modules and creating the device do not
    // use up the count.
    kernel::fail_nth(kernel::fault::allocation, c.failing_allocation);
    EXPECT_EQ(attach({0x300, 0x304, 0x308}), -12);

    ASSERT_TRUE(snapshot.seen);
    EXPECT_EQ(snapshot.result, -12);
    EXPECT_EQ(snapshot.types, c.types);
    // The failing chip's region is already back; the chips before it hold theirs.
    EXPECT_EQ(snapshot.held, c.held);
    for (auto& chip : chips) {
        const bool set_up = std::count(c.set_up.begin(), c.set_up.end(), chip->base()) == 1;
        EXPECT_EQ(chip->mode_sets(), set_up ? 1 : 0) << std::hex << chip->base();
        if (!set_up) {
            // The model counts reads and writes of every width, so zero means the failure came
            // before the driver touched this chip's ports.
            EXPECT_EQ(chip->accesses(), 0) << std::hex << chip->base();
        }
    }
    // The framework's detach after the failure released only what was held.
    EXPECT_TRUE(ioport::held().empty());
    EXPECT_TRUE(ioport::refusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, YorlInitFailure, ::testing::ValuesIn(init_failures),
                         [](const auto& info) { return std::string(info.param.shows); });

TEST_F(YorlBoard, AFailedAttachLeavesTheDeviceReadyForAnother)
{
    add_chip(0x300);
    add_chip(0x304);
    // Allocation 1 is the subdevice array and 2 the first chip's record, so 3 fails on the chip at
    // 0x304 after the one at 0x300 was set up.
    kernel::fail_nth(kernel::fault::allocation, 3);
    ASSERT_EQ(attach({0x300, 0x304}), -12);
    // Disarms the injection so that the second attach runs with no failure planned.
    kernel::clear_faults();

    EXPECT_EQ(attach({0x300, 0x304}), 0);
    EXPECT_EQ(ioport::held(), yorl_ranges({0x300, 0x304}));
    EXPECT_EQ(chip_at(0x300)->mode_sets(), 2); // once per attach
    // The failed attach stopped before this chip's mode set, so only the second attach counts
    // here.
    EXPECT_EQ(chip_at(0x304)->mode_sets(), 1);
}

TEST_F(YorlBoard, EachSubdeviceDrivesOnlyItsOwnChip)
{
    auto& first = add_chip(0x300);
    auto& second = add_chip(0x304);
    // Six different bytes, so a value read through the wrong chip or the wrong port cannot match
    // by chance.
    first.set_inputs(0x11, 0x22, 0x33);
    second.set_inputs(0x44, 0x55, 0x66);
    ASSERT_EQ(attach({0x300, 0x304}), 0);
    auto* subdevices = field<malvex_subdevice*>(dev, DEVICE_SUBDEVICES);
    malvex_subdevice* s1 = &subdevices[1];

    std::uint32_t lines = 0;
    // Mask 0 writes nothing and only reads. Port A lands in bits 0-7, B in 8-15 and C in 16-23, so
    // 0x11, 0x22 and 0x33 read as 0x332211.
    ASSERT_EQ(subdevices[0].insn_bits(dev, &subdevices[0], 0, 0, &lines), 0);
    EXPECT_EQ(lines, 0x332211u);

    ASSERT_EQ(s1->insn_config(dev, s1, 0, 1), 0); // port A of the second chip an output
    ASSERT_EQ(s1->insn_bits(dev, s1, 0xFF, 0xA5, &lines), 0);
    EXPECT_EQ(lines, 0x6655A5u);
    EXPECT_EQ(second.latch(yorl_model::yorl_chip::PORT_A), 0xA5);
    EXPECT_EQ(first.latch(yorl_model::yorl_chip::PORT_A), 0x00);
    EXPECT_EQ(first.mode_sets(), 1);
    // One mode set came from the attach and one from the direction change; the first chip saw only
    // its own attach.
    EXPECT_EQ(second.mode_sets(), 2);
}

TEST_F(YorlBoard, TwoBoardsHoldTheirOwnRanges)
{
    add_chip(0x300);
    add_chip(0x304);
    ASSERT_EQ(attach({0x300}), 0);
    malvex_device* other = malvex.create();
    ASSERT_NE(other, nullptr);
    // The second board asks for 0x300 as well, which the first still holds. It gets an unused
    // subdevice for that base and only 0x304 for itself.
    devconfig_bytes config("yorl", {0x300, 0x304});
    EXPECT_EQ(malvex.attach(other, config.get()), 0);
    EXPECT_EQ(subdevice_types(other), (std::vector<std::int32_t>{TYPE_UNUSED, TYPE_DIO}));
    EXPECT_EQ(ioport::held(), yorl_ranges({0x300, 0x304}));

    // Destroyed without a detach beforehand, the second board must still give back 0x304 and leave
    // the first board's range alone.
    malvex.destroy(other);
    EXPECT_EQ(ioport::held(), yorl_ranges({0x300}));
    malvex.detach(dev);
    EXPECT_TRUE(ioport::held().empty());
    EXPECT_EQ(ioport::refusals().size(), 1u); // the first board's 0x300, refused to the second
}

} // namespace
} // namespace yorl_test
