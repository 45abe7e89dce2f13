// The Yorl chip model itself, driven through the port bus as a driver would:
// the other tests trust it to tell what reached which chip.
#include "yorl_chip.h"

#include "olvek/io.h"

#include <gtest/gtest.h>

namespace {

using yorl_model::yorl_chip;

constexpr unsigned long BASE = 0x300;

TEST(YorlChip, PowersUpWithEveryPortAnInput)
{
    yorl_chip chip(BASE);
    chip.set_inputs(0x12, 0x34, 0x56);
    EXPECT_EQ(inb(BASE + 0), 0x12);
    EXPECT_EQ(inb(BASE + 1), 0x34);
    EXPECT_EQ(inb(BASE + 2), 0x56);
    EXPECT_EQ(chip.mode_sets(), 0);
    EXPECT_TRUE(chip.faults().empty());
}

TEST(YorlChip, AnswersOnlyItsOwnFourPorts)
{
    yorl_chip chip(BASE);
    chip.set_inputs(0, 0, 0);
    EXPECT_EQ(inb(BASE - 1), 0xFF);
    EXPECT_EQ(inb(BASE + 4), 0xFF);
    outb(0x80, BASE + 7); // the control port of a chip at BASE + 4
    EXPECT_EQ(chip.accesses(), 0);
    EXPECT_EQ(chip.mode_sets(), 0);
}

struct ModeCase {
    const char* shows;
    unsigned char control;
    unsigned char read_a, read_b, read_c; // after writing 0xAA to A, 0xBB to B, 0xCC to C
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.shows;
}

// Inputs on the connector: A 0x11, B 0x22, C 0x33.
const ModeCase mode_cases[] = {
    {"all_inputs", 0x9B, 0x11, 0x22, 0x33},
    {"all_outputs", 0x80, 0xAA, 0xBB, 0xCC},
    {"a_output_only", 0x8B, 0xAA, 0x22, 0x33},
    {"b_output_only", 0x99, 0x11, 0xBB, 0x33},
    {"c_lower_output", 0x9A, 0x11, 0x22, 0x3C},
    {"c_upper_output", 0x93, 0x11, 0x22, 0xC3},
};

class YorlChipMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(YorlChipMode, DirectionsChooseLatchOrLines)
{
    const ModeCase& c = GetParam();
    yorl_chip chip(BASE);
    chip.set_inputs(0x11, 0x22, 0x33);
    outb(c.control, BASE + 3);
    outb(0xAA, BASE + 0);
    outb(0xBB, BASE + 1);
    outb(0xCC, BASE + 2);
    EXPECT_EQ(inb(BASE + 0), c.read_a);
    EXPECT_EQ(inb(BASE + 1), c.read_b);
    EXPECT_EQ(inb(BASE + 2), c.read_c);
    EXPECT_EQ(chip.mode_sets(), 1);
    EXPECT_EQ(chip.control(), c.control);
    EXPECT_TRUE(chip.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, YorlChipMode, ::testing::ValuesIn(mode_cases),
                         [](const auto& info) { return std::string(info.param.shows); });

TEST(YorlChip, ModeSetClearsTheOutputs)
{
    yorl_chip chip(BASE);
    outb(0x80, BASE + 3);
    outb(0xFF, BASE + 0);
    outb(0x80, BASE + 3);
    EXPECT_EQ(inb(BASE + 0), 0x00);
    EXPECT_EQ(chip.mode_sets(), 2);
}

TEST(YorlChip, BitSetResetChangesOneLineOfPortC)
{
    yorl_chip chip(BASE);
    outb(0x80, BASE + 3);
    outb(0x0B, BASE + 3); // bit 5 set
    outb(0x01, BASE + 3); // bit 0 set
    EXPECT_EQ(inb(BASE + 2), 0x21);
    outb(0x0A, BASE + 3); // bit 5 clear
    EXPECT_EQ(inb(BASE + 2), 0x01);
    EXPECT_EQ(chip.mode_sets(), 1);
}

TEST(YorlChip, RecordsWhatTheChipCannotDo)
{
    yorl_chip chip(BASE);
    inb(BASE + 3);
    outw(0x1234, BASE);
    inl(BASE);
    outb(0xA0, BASE + 3); // port A in mode 1
    EXPECT_EQ(chip.faults(), (std::vector<std::string>{"read of the control port", "write of width 2",
                                                       "read of width 4", "mode other than basic mode"}));
}

} // namespace
