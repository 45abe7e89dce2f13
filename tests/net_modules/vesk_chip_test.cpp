// The chip model on its own: register behaviour and the stored frame
// format, against literal values and zlib's CRC-32.
#include <gtest/gtest.h>
#include <zlib.h>

#include "kernel/irq.h"
#include "olvek/io.h"
#include "vesk_chip.h"

using vesk_model::chip;
using vesk_model::frame;
using vesk_model::rx_result;

namespace {

// Each chip test plugs and unplugs its own chip at this port base.
constexpr unsigned long base = 0x280;
// The ring runs from page 0x4C to 0x7F, which is 52 pages. The stop value itself is one page past
// the ring.
constexpr std::uint8_t start = 0x4C, stop = 0x80;

class Chip : public testing::Test {
protected:
    // The top bits of the command register choose what an offset means: offset 0x07 is the
    // interrupt status on page 0 and the write page on page 1. The ring is therefore set up with
    // the page switched between writes, and the chip is started after its ring pointers hold
    // values.
    void SetUp() override
    {
        ASSERT_TRUE(c.plug(base));
        outb(0x21, base);         // stop, page 0
        outb(start, base + 0x01); // ring
        outb(stop, base + 0x02);
        // Naming the last ring page as the boundary leaves the other 51 pages free for the chip.
        outb(stop - 1, base + 0x03);
        outb(0x61, base);         // page 1
        outb(start, base + 0x07); // write page
        outb(0x22, base);         // start, page 0
        outb(0x10, base + 0x0C);  // promiscuous
        outb(0x00, base + 0x0D);
    }
    void TearDown() override { c.unplug(); }

    chip c{-1};
};

// The pattern depends on both index and length, so a shifted frame or one of another length does
// not compare equal. The length must be at least 1, because the first byte is overwritten.
frame make(std::size_t length)
{
    frame f(length);
    for (std::size_t i = 0; i < length; ++i)
        f[i] = static_cast<std::uint8_t>(i * 7 + length);
    // The lowest bit of the first address byte marks a group address; 0x02 has it clear.
    f[0] = 0x02; // unicast
    return f;
}

TEST_F(Chip, StoresHeaderFrameAndChecksum)
{
    frame f = make(100);
    ASSERT_EQ(c.receive(f), rx_result::stored);
    // The write page was set to the ring start, so the header lies at 0x4C * 256 = 0x4C00 in the
    // window.
    const std::uint8_t* p = c.window() + start * 256;
    EXPECT_EQ(p[0], 0x01);       // received intact
    EXPECT_EQ(p[1], start + 1);  // 4 + 100 + 4 bytes: one page
    EXPECT_EQ(p[2], 104);        // count: header and frame
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(frame(p + 4, p + 104), f);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, f.data(), static_cast<uInt>(f.size())));
    // The last byte is widened to unsigned before the shift by 24, because a byte of 0x80 or more
    // would otherwise be shifted into the sign bit of an int.
    EXPECT_EQ(p[104] | p[105] << 8 | p[106] << 16 | static_cast<std::uint32_t>(p[107]) << 24, crc);
    outb(0x61, base);
    EXPECT_EQ(inb(base + 0x07), start + 1);
    outb(0x20, base);
    EXPECT_EQ(inb(base + 0x07), 0x01); // interrupt status: received
}

TEST_F(Chip, NextPageOfEveryLegalLengthIsOneOfTheTwoTheDriverAccepts)
{
    for (std::size_t length = 60; length <= 1518; ++length) {
        // Both pointers are put back on every round, so each frame starts at the same page and
        // finds the ring free.
        c.set_write_page(start);
        c.set_boundary(stop - 1);
        ASSERT_EQ(c.receive(make(length)), rx_result::stored) << length;
        const std::uint8_t* p = c.window() + start * 256;
        unsigned count = p[2] | p[3] << 8;
        ASSERT_EQ(count, length + 4);
        // Length 1518 gives count 1522, and 1522 >> 8 is 5; the frame needs six pages, so the next
        // page is start + 6, the first value. Length 250 gives count 254, so the first value is
        // start + 1, but its 258 stored bytes reach a second page and the chip names start + 2.
        unsigned expected = start + 1 + (count >> 8);
        EXPECT_TRUE(p[1] == expected || p[1] == expected + 1) << length;
    }
}

TEST_F(Chip, RingIsFullBeforeTheBoundaryPage)
{
    // Both boundary values name the same page, the last of the ring, so the two cases must store
    // the same number of frames.
    struct Case {
        const char* name;
        std::uint8_t boundary;
    } cases[] = {{"BelowTheRingStart", start - 1}, {"LastRingPage", stop - 1}};
    for (auto& k : cases) {
        c.set_write_page(start);
        c.set_boundary(k.boundary);
        // Clears the ring-overwrite bit left by the previous case, so that the check below sees a
        // fresh one.
        outb(0xFF, base + 0x07);
        int stored = 0;
        // The loop ends with the first frame refused, which is the single miss the tally shows. A
        // frame of 200 bytes takes 208 with header and checksum, so the count of frames is a count
        // of pages: 0x80 - 0x4C - 1 = 51.
        while (c.receive(make(200)) == rx_result::stored) // one page each
            ++stored;
        EXPECT_EQ(stored, stop - start - 1) << k.name; // all but the boundary page
        EXPECT_EQ(inb(base + 0x07) & 0x10, 0x10) << k.name;
        EXPECT_EQ(inb(base + 0x0F), 1) << k.name; // missed tally, cleared by reading
        EXPECT_EQ(inb(base + 0x0F), 0) << k.name;
    }
}

TEST_F(Chip, WriteOnlyRegistersDoNotReadBackAndStatusClearsByOnes)
{
    outb(0x5A, base + 0x0C);
    EXPECT_EQ(inb(base + 0x0C), 0x00);
    c.raise_status(0x23);
    EXPECT_EQ(inb(base + 0x07), 0x23);
    outb(0x01, base + 0x07);
    EXPECT_EQ(inb(base + 0x07), 0x22);
    outb(0x61, base);
    outb(0xA5, base + 0x08); // multicast filter byte 0
    EXPECT_EQ(inb(base + 0x08), 0x00);
    EXPECT_EQ(c.state().multicast[0], 0xA5);
    outb(0x22, base);
}

TEST_F(Chip, LoopbackKeepsTheFrameOffTheWire)
{
    frame f = make(80);
    // Page 0x40 lies below the ring, so the looped-back copy stored at the ring start does not
    // overwrite the frame being sent.
    std::copy(f.begin(), f.end(), c.window() + 0x40 * 256);
    outb(0x02, base + 0x0D); // loopback
    outb(80, base + 0x05);
    outb(0, base + 0x06);
    outb(0x40, base + 0x04);
    outb(0x26, base);
    EXPECT_TRUE(c.take_sent().empty());
    EXPECT_EQ(frame(c.window() + start * 256 + 4, c.window() + start * 256 + 84), f);
    EXPECT_EQ(inb(base + 0x07) & 0x03, 0x03); // sent, and received
    outb(0x00, base + 0x0D);
    // The count and transmit page still hold their values, so the same frame goes out again, this
    // time on the wire.
    outb(0x26, base);
    EXPECT_EQ(c.take_sent(), std::vector<frame>{f});
}

TEST_F(Chip, StopCutsATransmissionOffWithoutStatus)
{
    c.set_auto_complete(false);
    outb(60, base + 0x05);
    outb(0x26, base);
    EXPECT_EQ(inb(base) & 0x04, 0x04);
    outb(0x21, base);
    EXPECT_EQ(inb(base) & 0x04, 0x00);
    // Neither the transmit-done bit 0x02 nor bit 0x08 may appear for a transmission that was cut
    // off.
    EXPECT_EQ(inb(base + 0x07) & 0x0A, 0);
    EXPECT_TRUE(c.take_sent().empty());
}

TEST_F(Chip, HashIndexOfTheAllHostsGroup)
{
    // The most-significant-bit-first CRC of the address, top six bits: for
    // 01:00:5E:00:00:01 bit 31 (byte 3, bit 7).
    const std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    // zlib inverts its result at the end. Inverting again gives the raw register, which zlib keeps
    // in reflected bit order; the loop below turns the 32 bits round to match the chip's order.
    std::uint32_t reflected = ~static_cast<std::uint32_t>(crc32(0, group, 6));
    std::uint32_t msb_first = 0;
    for (int i = 0; i < 32; ++i)
        msb_first |= ((reflected >> i) & 1u) << (31 - i);
    EXPECT_EQ(chip::hash_index(group), msb_first >> 26);
    EXPECT_EQ(chip::hash_index(group), 31u);
}

TEST_F(Chip, RemovedCardReadsAllOnes)
{
    c.unplug();
    EXPECT_EQ(inb(base + 0x07), 0xFF);
    EXPECT_EQ(inb(base), 0xFF);
    // Plugging in again shows that the ports were given up, and leaves TearDown a plugged chip to
    // remove.
    ASSERT_TRUE(c.plug(base));
}

} // namespace
