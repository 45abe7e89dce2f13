// The Vesk core, by its behaviour on the chip model.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/clock.h"
#include "kernel/irq.h"
#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/net.h"
#include "kernel/ports.h"
#include "module_tools.h"
#include "olvek/etherdevice.h"
#include "olvek/rtnetlink.h"
#include "vesk_harness.h"

using namespace vesk_harness;
using vesk_model::frame;

namespace {

// As a group address this counts as multicast in the statistics, and an opened device accepts it
// without any joined group.
const frame broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Checks each test for leaks: the number of outstanding kernel blocks must be the same after the
// test as before it. Boards are local to the test bodies, so their destructors have closed the
// device and unloaded the modules by the time TearDown compares.
class Vesk : public testing::Test {
protected:
    void SetUp() override
    {
        kernel::clear_faults();
        kernel::clear_log();
        // Frames left in the stack's queue are drained before the blocks are counted, so that they
        // do not become part of the baseline.
        kernel::take_received();
        blocks = kernel::outstanding_blocks();
    }
    void TearDown() override
    {
        // A fault still armed is disarmed here so that it cannot strike in a later test.
        kernel::clear_faults();
        kernel::take_received();
        EXPECT_EQ(kernel::outstanding_blocks(), blocks);
    }
    std::size_t blocks = 0;
};

// Frames the stack got, as bytes.
std::vector<frame> delivered()
{
    // Taking the frames empties the stack's queue, so a second call returns just what arrived
    // since the first.
    std::vector<frame> out;
    for (auto& f : kernel::take_received())
        out.push_back(f.data);
    return out;
}

// Compares the whole port trace of one initialisation, reads included, with a literal list, so an
// added, missing or swapped access fails. The board's constructor has already initialised the chip
// once; tracing starts after it, and the call with argument 1 is the run recorded.
TEST_F(Vesk, InitialisationWritesTheRegistersInOrder)
{
    board b("msg_enable=-1"); // the default classes: station bytes are read back
    kernel::trace_ports(true);
    auto init = reinterpret_cast<void (*)(net_device*, int)>(kernel::module_symbol("Vesk", "NSVesk_init"));
    init(b.dev, 1);
    kernel::trace_ports(false);

    struct Step {
        bool write;
        unsigned offset;
        std::uint8_t value;
    };
    // The order matters. The chip is stopped and put in loopback before its ring changes, and the
    // interrupt mask stays 0 until the ring pointers and station address are in place. Only then
    // are pending bits cleared, the mask set to 0x3F and the chip started. Loopback ends after the
    // start, and the filter bytes follow on page 1. The values come from the harness: 0x40 is
    // tx_start, 0x4C rx_start, 0x80 stop, 0x7F the last ring page, and 0x02 to 0x55 the station
    // address.
    std::vector<Step> expected = {
        {true, 0x00, 0x21}, {true, 0x0E, 0x48}, {true, 0x0A, 0x00}, {true, 0x0B, 0x00}, // 1-4
        {true, 0x0C, 0x20}, {true, 0x0D, 0x02}, {true, 0x04, 0x40},                     // 5-7
        {true, 0x01, 0x4C}, {true, 0x03, 0x7F}, {true, 0x02, 0x80},                     // 9
        {true, 0x07, 0xFF}, {true, 0x0F, 0x00},                                         // 10
        {true, 0x00, 0x61},                                                             // 11
        {true, 0x01, 0x02}, {false, 0x01, 0x02}, {true, 0x02, 0x11}, {false, 0x02, 0x11},
        {true, 0x03, 0x22}, {false, 0x03, 0x22}, {true, 0x04, 0x33}, {false, 0x04, 0x33},
        {true, 0x05, 0x44}, {false, 0x05, 0x44}, {true, 0x06, 0x55}, {false, 0x06, 0x55},
        {true, 0x07, 0x4C},                                                             // 12
        {true, 0x00, 0x21},                                                             // 13
        {true, 0x07, 0xFF}, {true, 0x0F, 0x3F}, {true, 0x00, 0x22},                     // 15
        {true, 0x0D, 0x00}, {true, 0x0C, 0x04},
        {true, 0x00, 0x60}, {true, 0x08, 0}, {true, 0x09, 0}, {true, 0x0A, 0}, {true, 0x0B, 0},
        {true, 0x0C, 0}, {true, 0x0D, 0}, {true, 0x0E, 0}, {true, 0x0F, 0}, {true, 0x00, 0x20},
        {true, 0x0C, 0x04},
    };
    auto trace = kernel::port_trace();
    // Fatal on purpose: the loop below indexes the trace by the expected length.
    ASSERT_EQ(trace.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(trace[i].write, expected[i].write) << "step " << i;
        // Ports are absolute in the trace; offset 0x0E, for example, is port 0x30E.
        EXPECT_EQ(trace[i].port, base + expected[i].offset) << "step " << i;
        EXPECT_EQ(trace[i].value, expected[i].value) << "step " << i;
    }
    auto s = b.chip.state();
    // Boundary on the last page and write page on the first is the empty ring: the page after the
    // boundary wraps to the page the chip writes next.
    EXPECT_EQ(s.boundary, stop - 1);
    EXPECT_EQ(s.write_page, rx_start);
    EXPECT_EQ(b.ei.tx1(), 0);
    EXPECT_EQ(b.ei.tx2(), 0);
    EXPECT_FALSE(b.ei.txing());
}

// The module parameter string, and the message mask that the device's record should then hold.
struct MaskCase {
    const char* params;
    std::uint32_t mask;
};

class VeskMessageMask : public Vesk, public testing::WithParamInterface<MaskCase> {};

// The parameter is a number of classes, not a mask. A value n from 1 to 31 sets the low n bits, so
// 1 gives 0x1 and 31 gives 0x7FFFFFFF, and 0 gives an empty mask. The out-of-range values -1 and
// 32 select the default 0xC3, while leaving the parameter out acts like 0.
TEST_P(VeskMessageMask, FollowsTheParameter)
{
    board b(GetParam().params);
    EXPECT_EQ(b.ei.msg_enable(), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(Parameter, VeskMessageMask,
                         testing::Values(MaskCase{"msg_enable=-1", 0xC3}, MaskCase{"msg_enable=32", 0xC3},
                                         MaskCase{"msg_enable=0", 0}, MaskCase{"", 0},
                                         MaskCase{"msg_enable=1", 0x0001},
                                         MaskCase{"msg_enable=31", 0x7FFFFFFF}));

// The load fails with -22, the invalid-argument error, and the module must not stay behind half
// loaded.
TEST_F(Vesk, NonNumericMessageLevelFailsTheLoad)
{
    EXPECT_EQ(kernel::load_module("Vesk", "msg_enable=loud"), -22);
    EXPECT_FALSE(kernel::module_loaded("Vesk"));
}

TEST_F(Vesk, BannerOncePerLoadWithTheDriverClass)
{
    // Level 1 sets just the lowest mask bit, the class the banner belongs to.
    ASSERT_EQ(kernel::load_module("Vesk", "msg_enable=1"), 0);
    auto alloc = reinterpret_cast<net_device* (*)(int)>(kernel::module_symbol("Vesk", "__alloc_ei_netdev"));
    net_device* a = alloc(0);
    // A second device, with a different size argument, must not print the banner again.
    net_device* c = alloc(16);
    ASSERT_TRUE(a && c);
    EXPECT_EQ(kernel::log_count("Vesk:v1.10cvs 9/23/94"), 1);
    auto records = kernel::log();
    ASSERT_FALSE(records.empty());
    // Level 6 is the informational level. The text is checked from its start to its closing
    // newline, so the banner must be one complete record and the first in the log.
    EXPECT_EQ(records[0].level, 6);
    EXPECT_EQ(records[0].text.rfind("Vesk:v1.10cvs 9/23/94", 0), 0u);
    EXPECT_EQ(records[0].text.back(), '\n');
    EXPECT_EQ(a->netdev_ops, kernel::module_symbol("Vesk", "ei_netdev_ops"));
    // The name is still the template, because the device was allocated but not registered.
    EXPECT_EQ(std::string(a->name), "eth%d");
    // The devices point at an operations table inside the module, so they are freed before it is
    // unloaded.
    free_netdev(a);
    free_netdev(c);
    ASSERT_EQ(kernel::unload_module("Vesk"), 0);

    // After a reload the banner could appear again, but level 0 leaves its class off. The log was
    // not cleared, so the count stays at the one banner of the first load.
    ASSERT_EQ(kernel::load_module("Vesk", "msg_enable=0"), 0);
    alloc = reinterpret_cast<net_device* (*)(int)>(kernel::module_symbol("Vesk", "__alloc_ei_netdev"));
    free_netdev(alloc(0));
    EXPECT_EQ(kernel::log_count("Vesk:v1.10cvs"), 1); // no second banner
    // Makes the next allocation fail; the allocator must then return null.
    kernel::fail_nth(kernel::fault::allocation, 1);
    EXPECT_EQ(alloc(0), nullptr);
    ASSERT_EQ(kernel::unload_module("Vesk"), 0);
}

// The base value is 0x48. Word transfers add 0x01, and big-endian order adds 0x02 only together
// with word transfers: both give 0x4B, while big-endian alone stays 0x48.
TEST_F(Vesk, DataConfigurationFollowsTheTransferBits)
{
    struct Case {
        int options;
        std::uint8_t config;
    } cases[] = {{0, 0x48}, {board_word16, 0x49}, {board_word16 | board_bigendian, 0x4B}, {board_bigendian, 0x48}};
    for (auto& c : cases) {
        // The options replace the harness default, so board_no_irq has to be added again. The
        // register is read without opening the device, since the probe already sets it.
        board b("", board_no_irq | c.options);
        EXPECT_EQ(b.chip.state().data_config, c.config) << c.options;
    }
}

TEST_F(Vesk, OpenSetsTheWatchdogAndStartsTheChip)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    // The device had no timeout of its own, so opening filled in 200 ticks; the end of the test
    // shows that a value set beforehand is kept.
    EXPECT_EQ(b.dev->watchdog_timeo, 200);
    auto s = b.chip.state();
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.int_mask, 0x3F);
    EXPECT_EQ(s.tx_config, 0x00);
    EXPECT_EQ(s.rx_config, 0x04);
    EXPECT_EQ(s.page, 0);
    EXPECT_FALSE(netif_queue_stopped(b.dev));
    ASSERT_EQ(b.close(), 0);
    s = b.chip.state();
    // Closing must both stop the chip and mask its interrupts, or a closed device could still
    // raise its line.
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.int_mask, 0);
    EXPECT_TRUE(netif_queue_stopped(b.dev));

    // A board driver may want a longer timeout than the default; reopening must not overwrite it.
    b.dev->watchdog_timeo = 500;
    ASSERT_EQ(b.open(), 0);
    EXPECT_EQ(b.dev->watchdog_timeo, 500);
}

TEST_F(Vesk, StationAddressMismapIsReportedAndInitialisationGoesOn)
{
    board b("msg_enable=-1");
    // Station byte 3 is 0x33, which has bit 0x02 set, so it reads back as 0x31. The mask must hit
    // a bit that is set in the address, otherwise there would be no difference to report.
    b.chip.break_station_register(3, 0x02);
    // The probe may already have logged, so the count starts from the open.
    kernel::clear_log();
    ASSERT_EQ(b.open(), 0);
    EXPECT_EQ(kernel::log_count("Hw. address read/write mismap 3\n"), 1);
    // A second, broader count shows that the other five station bytes gave no report.
    EXPECT_EQ(kernel::log_count("mismap"), 1);
    EXPECT_TRUE(b.chip.state().started);
}

// Every frame length, stored by the chip at start pages around the wrap,
// reaches the stack byte for byte.
TEST_F(Vesk, EveryFrameLengthAtPagesNearTheWrapIsDeliveredExactly)
{
    // The message mask is 0 here, and the log must still be empty at the end, so a message printed
    // without regard to the mask would fail the test.
    board b;
    ASSERT_EQ(b.open(), 0);
    // From 0x7F a frame wraps after its first page, and from 0x7E after its second. From 0x7A the
    // longest frame, 1526 bytes with header and checksum, fills the last six pages exactly. The
    // ring start is the case without a wrap.
    const std::uint8_t starts[] = {stop - 1, stop - 2, stop - 6, rx_start};
    unsigned long count = 0, bytes = 0;
    for (std::uint8_t start : starts) {
        for (std::size_t len = 60; len <= 1518; ++len) {
            b.chip.set_write_page(start);
            // The driver reads from the page after the boundary, so the boundary goes one page
            // before the frame. For a frame at the ring start that page is the last of the ring,
            // 0x7F.
            b.chip.set_boundary(static_cast<std::uint8_t>(start == rx_start ? stop - 1 : start - 1));
            // The seed mixes length and start page, so a stale frame left in memory by an earlier
            // round does not match.
            frame f = board::frame_to(station, len, static_cast<std::uint32_t>(len * 7 + start));
            ASSERT_EQ(b.chip.receive(f), vesk_model::rx_result::stored) << len;
            ASSERT_EQ(b.service(), IRQ_HANDLED);
            auto got = delivered();
            ASSERT_EQ(got.size(), 1u) << "length " << len << " at page " << int(start);
            ASSERT_EQ(got[0], f) << "length " << len << " at page " << int(start);
            ++count;
            bytes += len;
        }
    }
    // Four start pages with 1459 lengths each make 5836 frames, and the lengths add up to 4 *
    // 1151151 = 4604604 bytes. The byte counter thus covers the frame alone, without header or
    // checksum.
    EXPECT_EQ(b.stats()->rx_packets, count);
    EXPECT_EQ(b.stats()->rx_bytes, bytes);
    EXPECT_EQ(b.stats()->rx_errors, 0u);
    EXPECT_EQ(kernel::log_text(), "");
}

// The ring is serviced after each fourth frame. A frame takes at most six pages, so at most 24 of
// the 51 usable pages are in use and no frame may be missed.
TEST_F(Vesk, ContinuousTrafficWrapsTheRingManyTimes)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    std::vector<frame> sent;
    for (int i = 0; i < 400; ++i) {
        // Lengths run from 60 to at most 1518. Every third frame, starting with the first, is a
        // broadcast.
        frame f = board::frame_to(i % 3 ? station : broadcast, 60 + (i * 97) % 1459, static_cast<std::uint32_t>(i));
        ASSERT_EQ(b.chip.receive(f), vesk_model::rx_result::stored) << i;
        sent.push_back(f);
        if (i % 4 == 3)
            b.service();
    }
    b.service();
    EXPECT_EQ(delivered(), sent);
    // The indexes 0, 3, ... 399 are 134 broadcasts; the multicast counter includes them.
    EXPECT_EQ(b.stats()->multicast, 134u); // the broadcasts
}

// Raw ring contents for the header rules: a header written where the chip
// would, the write page after it.
struct raw_frame {
    // The receive status byte: 0x01 is an intact frame, and 0x21 an intact one to a group address.
    std::uint8_t status;
    int next_offset; // next page relative to the frame's own page
    // The count as the chip writes it, with the four header bytes included.
    std::uint16_t count;
};

// Writes a header of the caller's choosing, so that a test can present combinations the chip model
// itself does not produce. The body is written straight on without wrapping at the ring's end, so
// the page must leave room for it. The write page and the received bit are set last, once the ring
// holds the frame.
void place(board& b, std::uint8_t page, const raw_frame& r, std::uint8_t write_page)
{
    std::uint8_t* w = b.chip.window() + page * 256;
    // The header's four bytes are taken off the count, so count 64 makes a 60-byte frame.
    frame body = board::frame_to(station, r.count > 4 ? r.count - 4u : 0u, page);
    w[0] = r.status;
    w[1] = static_cast<std::uint8_t>(page + r.next_offset);
    w[2] = static_cast<std::uint8_t>(r.count);
    w[3] = static_cast<std::uint8_t>(r.count >> 8);
    // The copy stops after 16 pages: from page 0x50 that is at most up to page 0x5F, well inside
    // the ring.
    std::memcpy(w + 4, body.data(), std::min<std::size_t>(body.size(), 256 * 16));
    b.chip.set_write_page(write_page);
    b.chip.raise_status(0x01);
}

// A header as found in the ring, and the counters and ring position that one service run should
// leave.
struct HeaderCase {
    const char* name;
    raw_frame header;
    int write_offset; // the chip's write page, from the frame's page
    // Number of frames that should reach the stack, 0 or 1.
    unsigned delivered;
    unsigned long rx_errors, length_errors, fifo_errors, multicast;
    int boundary_offset; // the page after the boundary, from the frame's page
};

class VeskHeader : public Vesk, public testing::WithParamInterface<HeaderCase> {};

// Counts from 64 to 1522 are accepted; 63 and 1523 are length errors, but the reader still moves
// on by the header's next page. With count 100 at page 0x50 the next page may be 0x51 or 0x52. A
// header naming 0x53 or 0x50 cannot be followed, so the driver counts an error and jumps to the
// chip's write page, 0x58, giving up everything before it.
TEST_P(VeskHeader, RuleDecidesWhatIsDelivered)
{
    const HeaderCase& c = GetParam();
    board b("msg_enable=-1");
    ASSERT_EQ(b.open(), 0);
    // A page in the middle of the ring: even the largest offset, 8, ends at 0x58, so wrapping
    // plays no part.
    const std::uint8_t page = 0x50;
    b.chip.set_boundary(page - 1);
    place(b, page, c.header, static_cast<std::uint8_t>(page + c.write_offset));
    b.service();
    EXPECT_EQ(kernel::take_received().size(), c.delivered);
    auto* s = b.stats();
    EXPECT_EQ(s->rx_errors, c.rx_errors);
    EXPECT_EQ(s->rx_length_errors, c.length_errors);
    EXPECT_EQ(s->rx_fifo_errors, c.fifo_errors);
    EXPECT_EQ(s->multicast, c.multicast);
    // The boundary stays one page behind the next page to read, on the error paths as well. After
    // a jump to 0x58 it holds 0x57.
    EXPECT_EQ(b.chip.state().boundary, page + c.boundary_offset - 1);
    EXPECT_EQ(b.ei.rx_read_page(), page + c.boundary_offset);
    // The received bit 0x01 and bit 0x04 must both be acknowledged even when the frame was
    // rejected.
    EXPECT_EQ(b.chip.state().int_status & 0x05, 0);
}

// Count 64 takes one page, 1522 six plus the page its checksum reaches.
INSTANTIATE_TEST_SUITE_P(
    Receive, VeskHeader,
    testing::Values(HeaderCase{"Shortest", {0x01, 1, 64}, 1, 1, 0, 0, 0, 0, 1},
                    HeaderCase{"TooShort", {0x01, 1, 63}, 1, 0, 1, 1, 0, 0, 1},
                    HeaderCase{"Longest", {0x01, 6, 1522}, 6, 1, 0, 0, 0, 0, 6},
                    HeaderCase{"LongestRoundedUp", {0x01, 7, 1522}, 7, 1, 0, 0, 0, 0, 7},
                    HeaderCase{"TooLong", {0x01, 6, 1523}, 6, 0, 1, 1, 0, 0, 6},
                    HeaderCase{"NextPageOneFurther", {0x01, 2, 100}, 2, 1, 0, 0, 0, 0, 2},
                    HeaderCase{"NextPageTwoFurther", {0x01, 3, 100}, 8, 0, 1, 0, 0, 0, 8},
                    HeaderCase{"NextPageBehind", {0x01, 0, 100}, 8, 0, 1, 0, 0, 0, 8},
                    HeaderCase{"GoodMulticast", {0x21, 1, 100}, 1, 1, 0, 0, 0, 1, 1},
                    HeaderCase{"BadStatus", {0x02, 1, 100}, 1, 0, 1, 0, 0, 0, 1},
                    HeaderCase{"FifoOverrun", {0x08, 1, 100}, 1, 0, 1, 0, 1, 0, 1}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(Vesk, EmptyRingDeliversNothingAndAcknowledges)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    // Status is raised with no frame stored, so the read page equals the write page and the
    // receive loop has nothing to take.
    b.chip.raise_status(0x05);
    EXPECT_EQ(b.service(), IRQ_HANDLED);
    EXPECT_TRUE(kernel::take_received().empty());
    EXPECT_EQ(b.chip.state().int_status, 0);
    EXPECT_EQ(b.service(), IRQ_NONE); // nothing pending any more
}

// One service run drains at most nine frames, which bounds the time spent in the handler. Each
// 100-byte frame takes one page, so the ring holds all ten at once.
TEST_F(Vesk, NinePassesPerCallTheTenthFrameLater)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(b.chip.receive(board::frame_to(station, 100, i)), vesk_model::rx_result::stored);
    b.service();
    EXPECT_EQ(kernel::take_received().size(), 9u);
    // The first run has acknowledged the received bit, so it has to be raised again before the
    // driver looks for the frame left behind.
    b.chip.raise_status(0x01);
    b.service();
    EXPECT_EQ(kernel::take_received().size(), 1u);
}

// The model writes the wrapped page 0x4C in such a header, so the header is made by hand. The
// frame must still be delivered, with the odd page reported and reading continued at the ring
// start.
TEST_F(Vesk, NextPageAtTheStopPageWrapsToTheRingStart)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    const std::uint8_t page = stop - 1;
    b.chip.set_boundary(page - 1);
    std::uint8_t* w = b.chip.window() + page * 256;
    frame body = board::frame_to(station, 100, 1);
    w[0] = 0x01;
    // Page 0x7F with count 104 allows 0x80 as next page before wrapping, so the header rule itself
    // accepts it.
    w[1] = stop; // one past the ring
    w[2] = 104;
    w[3] = 0;
    std::memcpy(w + 4, body.data(), body.size());
    b.chip.set_write_page(rx_start);
    b.chip.raise_status(0x01);
    b.service();
    EXPECT_EQ(delivered(), std::vector<frame>{body});
    // The board was created with an empty message mask, so this report does not depend on the
    // message level.
    EXPECT_EQ(kernel::log_count("next frame inconsistency, 0x80\n"), 1);
    // One page before the ring start is 0x4B, below the ring; the chip takes it as the last ring
    // page.
    EXPECT_EQ(b.chip.state().boundary, rx_start - 1);
    EXPECT_EQ(b.ei.rx_read_page(), rx_start);
}

TEST_F(Vesk, FailedBufferAllocationLeavesTheFrameInTheRing)
{
    board b("msg_enable=-1");
    ASSERT_EQ(b.open(), 0);
    frame f = board::frame_to(station, 300, 5);
    ASSERT_EQ(b.chip.receive(f), vesk_model::rx_result::stored);
    // The boundary is remembered so that the failed run can be shown not to have moved it.
    auto before = b.chip.state();
    // The next allocation, the one for the receive buffer, fails.
    kernel::fail_nth(kernel::fault::allocation, 1);
    b.service();
    EXPECT_TRUE(kernel::take_received().empty());
    EXPECT_EQ(b.stats()->rx_dropped, 1u);
    EXPECT_EQ(kernel::log_count("Couldn't allocate a sk_buff of size 300\n"), 1);
    // Moving the boundary would hand the page back to the chip and lose the frame. With both
    // pointers unchanged, the next run finds the same frame again.
    EXPECT_EQ(b.chip.state().boundary, before.boundary);
    EXPECT_EQ(b.ei.rx_read_page(), rx_start);
    b.chip.raise_status(0x01);
    b.service();
    EXPECT_EQ(delivered(), std::vector<frame>{f});
}

// Follows one group address through the hash, the driver's copy of the filter, the chip's
// registers and real reception, then leaves the group and expects everything undone.
TEST_F(Vesk, MulticastGroupJoinedIsReceivedAndAnotherHashIsNot)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    const frame joined = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    unsigned joined_bit = vesk_model::chip::hash_index(joined.data());
    frame other = joined;
    // Steps the last address byte until the hash differs. An address sharing the joined group's
    // filter bit would pass the filter as well and prove nothing.
    for (other[5] = 2; vesk_model::chip::hash_index(other.data()) == joined_bit; ++other[5]) {
    }
    rtnl_lock();
    // Adding the group is enough to reload the filter; the chip state read next already shows it.
    // The list change is made under the rtnl lock.
    ASSERT_EQ(dev_mc_add(b.dev, joined.data()), 0);
    rtnl_unlock();

    // Exactly the one bit the chip's hash names.
    auto s = b.chip.state();
    // Bit n of the filter is bit n % 8 of byte n / 8. The group 01:00:5E:00:00:01 has index 31,
    // which is bit 7 of byte 3, so that byte reads 0x80 and the others 0.
    for (unsigned bit = 0; bit < 64; ++bit)
        EXPECT_EQ((s.multicast[bit / 8] >> (bit % 8)) & 1, bit == joined_bit ? 1 : 0) << bit;
    // The driver's own copy in its record must agree with what it wrote to the chip.
    EXPECT_EQ(std::memcmp(b.ei.mcfilter(), s.multicast, 8), 0);
    // Broadcast reception, 0x04, with multicast reception, 0x08, added.
    EXPECT_EQ(s.rx_config, 0x0C);

    frame to_joined = board::frame_to(joined, 80, 1);
    EXPECT_EQ(b.chip.receive(to_joined), vesk_model::rx_result::stored);
    EXPECT_EQ(b.chip.receive(board::frame_to(other, 80, 2)), vesk_model::rx_result::filtered);
    b.service();
    EXPECT_EQ(delivered(), std::vector<frame>{to_joined});
    EXPECT_EQ(b.stats()->multicast, 1u);

    rtnl_lock();
    ASSERT_EQ(dev_mc_del(b.dev, joined.data()), 0);
    rtnl_unlock();
    s = b.chip.state();
    // With the last group gone the multicast bit is dropped too, not just the filter bytes.
    EXPECT_EQ(s.rx_config, 0x04);
    for (auto byte : s.multicast)
        EXPECT_EQ(byte, 0);
}

TEST_F(Vesk, PromiscuousAndAllMulticastOpenTheFilter)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    rtnl_lock();
    // These settings are counters, so each +1 here is paired with a -1 below to get back to the
    // opening state.
    dev_set_allmulti(b.dev, 1);
    auto s = b.chip.state();
    EXPECT_EQ(s.rx_config, 0x0C);
    // All-multicast sets every filter bit, so no group address can be turned away by its hash.
    for (auto byte : s.multicast)
        EXPECT_EQ(byte, 0xFF);
    dev_set_promiscuity(b.dev, 1);
    // Promiscuous mode adds 0x10 to the 0x0C already there.
    EXPECT_EQ(b.chip.state().rx_config, 0x1C);
    dev_set_promiscuity(b.dev, -1);
    dev_set_allmulti(b.dev, -1);
    rtnl_unlock();
    s = b.chip.state();
    EXPECT_EQ(s.rx_config, 0x04);
    for (auto byte : s.multicast)
        EXPECT_EQ(byte, 0);
}

// The 42-byte frame goes out as 60 bytes, the shortest legal length without checksum. The 18 added
// bytes must be zero, so that nothing left in the buffer memory gets onto the wire.
TEST_F(Vesk, ShortFrameIsPaddedWithZeros)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    frame f = board::frame_to(broadcast, 42, 3);
    ASSERT_EQ(b.xmit(f), NETDEV_TX_OK);
    auto sent = b.chip.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    frame expected = f;
    expected.resize(60, 0);
    EXPECT_EQ(sent[0], expected);
    // The byte counter takes the padded length, not the 42 bytes handed in.
    EXPECT_EQ(b.stats()->tx_bytes, 60u);
}

// Follows the two transmit buffers through a full cycle. In tx1 and tx2, 0 means free, a positive
// value is the length of a loaded frame waiting its turn, and -1 means the frame is being sent.
// The queue stops when both are taken and opens again as soon as one is free.
TEST_F(Vesk, TwoBuffersSendInOrderAndAThirdFrameIsRefused)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    // Transmissions now last until finish_transmit, so the second frame finds the first still
    // going out.
    b.chip.set_auto_complete(false);
    frame a = board::frame_to(broadcast, 100, 1), c = board::frame_to(broadcast, 1514, 2);

    ASSERT_EQ(b.xmit(a), NETDEV_TX_OK);
    EXPECT_EQ(b.ei.tx1(), -1);
    EXPECT_EQ(b.ei.lasttx(), -1);
    EXPECT_FALSE(netif_queue_stopped(b.dev));

    ASSERT_EQ(b.xmit(c), NETDEV_TX_OK);
    // Loaded but not started: the chip is busy with the first frame, so the length is kept for the
    // interrupt handler that will start it.
    EXPECT_EQ(b.ei.tx2(), 1514);
    EXPECT_EQ(b.ei.txqueue(), 1);
    EXPECT_TRUE(netif_queue_stopped(b.dev));

    // The harness ignores the stopped queue, so this reaches the driver with both buffers taken.
    // The refusal counts as a transmit error.
    EXPECT_EQ(b.xmit(board::frame_to(broadcast, 70, 3)), NETDEV_TX_BUSY);
    EXPECT_EQ(b.stats()->tx_errors, 1u);
    // The refusing path must also enable the interrupt line again; a depth above 0 would leave it
    // off for good.
    EXPECT_EQ(kernel::irq_depth(static_cast<unsigned>(b.dev->irq)), 0);

    b.chip.finish_transmit();
    b.service();
    EXPECT_EQ(b.ei.tx1(), 0);
    EXPECT_EQ(b.ei.tx2(), -1);
    // The handler freed buffer 1 and started buffer 2, which it records as 2.
    EXPECT_EQ(b.ei.lasttx(), 2);
    EXPECT_FALSE(netif_queue_stopped(b.dev));

    b.chip.finish_transmit();
    b.service();
    EXPECT_EQ(b.ei.tx2(), 0);
    // Buffer 2 finished with nothing waiting, recorded as 10; the transmitter is now idle.
    EXPECT_EQ(b.ei.lasttx(), 10);
    EXPECT_FALSE(b.ei.txing());
    EXPECT_EQ(b.chip.take_sent(), (std::vector<frame>{a, c}));
    EXPECT_EQ(b.stats()->tx_packets, 2u);
    // 100 + 1514 bytes; the refused frame is not counted.
    EXPECT_EQ(b.stats()->tx_bytes, 1614u);

    ASSERT_EQ(b.xmit(a), NETDEV_TX_OK); // buffer 1 again
    b.chip.finish_transmit();
    b.service();
    // The matching value for buffer 1 finishing with nothing waiting is 20.
    EXPECT_EQ(b.ei.lasttx(), 20);
}

// The 12 pages from 0x40 to 0x4B are split into two buffers of six pages, 1536 bytes each. A frame
// one byte longer would run into the other buffer or the receive ring, so it must not be copied at
// all.
TEST_F(Vesk, FrameLargerThanABufferIsDroppedAndCounted)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    std::uint8_t* w = b.chip.window();
    // Fills both transmit buffers and the whole receive ring with a known byte, so that even a
    // single stray write shows.
    std::memset(w + tx_start * 256, 0xEE, (stop - tx_start) * 256);
    frame huge = board::frame_to(broadcast, 6 * 256 + 1, 4);
    unsigned long dropped = kernel::dropped_skbs();
    // A drop still answers OK, because the driver has consumed the buffer; a busy answer would
    // have the same frame offered again.
    EXPECT_EQ(b.xmit(huge), NETDEV_TX_OK);
    EXPECT_EQ(kernel::dropped_skbs(), dropped + 1);
    EXPECT_EQ(b.stats()->tx_dropped, 1u);
    EXPECT_TRUE(b.chip.take_sent().empty());
    for (unsigned i = tx_start * 256; i < stop * 256u; ++i)
        ASSERT_EQ(w[i], 0xEE) << i;
    // Exactly 1536 bytes still fit, which fixes the limit from the other side.
    frame largest = board::frame_to(broadcast, 6 * 256, 5);
    EXPECT_EQ(b.xmit(largest), NETDEV_TX_OK);
    EXPECT_EQ(b.chip.take_sent(), std::vector<frame>{largest});
}

TEST_F(Vesk, TransmitTimestampsAndDepth)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    unsigned long sw = kernel::tx_software_timestamps();
    // This frame asks for a software timestamp and the next one does not, so the counter may rise
    // by one only.
    b.xmit(board::frame_to(broadcast, 60, 1), SKBTX_SW_TSTAMP);
    b.service();
    b.xmit(board::frame_to(broadcast, 60, 2));
    EXPECT_EQ(kernel::tx_software_timestamps(), sw + 1);
    EXPECT_EQ(kernel::irq_depth(static_cast<unsigned>(b.dev->irq)), 0);
}

struct OverrunCase {
    const char* name;
    // True puts the transmit-done status in place before the handler runs, so the recovery must
    // not send the frame again. False leaves the frame going out when the recovery stops the chip,
    // so it has to be started anew.
    bool finished_before; // the frame completed before the service ran
};

class VeskOverrun : public Vesk, public testing::WithParamInterface<OverrunCase> {};

// Recovering from a full ring means stopping the chip, and a stop cuts off a running transmission
// without any status. The driver has to work out whether the frame was still under way: a wrong
// guess would lose it or send it twice.
TEST_P(VeskOverrun, DuringATransmitSendsTheFrameExactlyOnce)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    b.chip.set_auto_complete(false);
    frame out = board::frame_to(broadcast, 200, 9);
    ASSERT_EQ(b.xmit(out), NETDEV_TX_OK);
    ASSERT_TRUE(b.chip.transmitting());

    std::vector<frame> stored;
    // A 1000-byte frame takes four pages, and 51 pages are usable, so twelve frames are stored and
    // the thirteenth is missed. The limit of 100 only keeps the loop finite.
    for (int i = 0; i < 100; ++i) {
        frame f = board::frame_to(station, 1000, static_cast<std::uint32_t>(i));
        auto r = b.chip.receive(f);
        if (r == vesk_model::rx_result::missed)
            break;
        stored.push_back(f);
    }
    ASSERT_TRUE(b.chip.state().int_status & 0x10);
    if (GetParam().finished_before)
        b.chip.finish_transmit();
    b.service();

    if (!GetParam().finished_before) {
        EXPECT_TRUE(b.chip.transmitting()); // started again
        b.chip.finish_transmit();
        b.service();
    }
    EXPECT_EQ(b.chip.take_sent(), std::vector<frame>{out});
    // One overrun event, whatever the number of frames in the ring.
    EXPECT_EQ(b.stats()->rx_over_errors, 1u);
    EXPECT_EQ(b.stats()->tx_packets, 1u);
    // The drain takes nine frames per pass; the rest on the next call.
    b.chip.raise_status(0x01);
    // Twelve stored frames need more than one drain of nine. The two further runs pick up what is
    // left, and the comparison below shows that no stored frame was lost or reordered by the
    // recovery.
    b.service();
    b.chip.raise_status(0x01);
    b.service();
    EXPECT_EQ(delivered(), stored);
    // Loopback must be off again after the recovery; a value of 0x02 left here would keep later
    // frames off the wire.
    EXPECT_EQ(b.chip.state().tx_config, 0x00);
}

INSTANTIATE_TEST_SUITE_P(Transmit, VeskOverrun,
                         testing::Values(OverrunCase{"Unfinished", false}, OverrunCase{"Finished", true}),
                         [](const testing::TestParamInfo<OverrunCase>& info) { return std::string(info.param.name); });

// With completion held back, two frames fill both buffers and stop the queue, and nothing ever
// reports them sent. The watchdog must then reset the board, reinitialise the chip and open the
// queue again.
TEST_F(Vesk, TimeoutResetsAndRecoversAndSwitchesThePort)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    b.chip.set_auto_complete(false);
    b.xmit(board::frame_to(broadcast, 100, 1));
    b.xmit(board::frame_to(broadcast, 100, 2));
    ASSERT_TRUE(netif_queue_stopped(b.dev));
    auto resets = reinterpret_cast<int (*)(net_device*)>(kernel::module_symbol("vesk_test_board", "vesk_test_board_resets"));

    // One tick short of the 200-tick timeout, so no reset may have happened yet.
    kernel::advance_jiffies(199);
    EXPECT_EQ(resets(b.dev), 0);
    kernel::advance_jiffies(2);
    EXPECT_EQ(resets(b.dev), 1);
    // No frame was ever sent successfully, so the driver suspects the wrong connector and flips
    // the lowest bit of the interface number.
    EXPECT_EQ(b.ei.interface_num() & 1, 1); // never sent, nothing pending
    EXPECT_EQ(b.stats()->tx_errors, 1u);
    EXPECT_FALSE(netif_queue_stopped(b.dev));
    // Both stuck frames are given up, not sent again.
    EXPECT_EQ(b.ei.tx1(), 0);
    EXPECT_EQ(b.ei.tx2(), 0);
    EXPECT_TRUE(b.chip.state().started);
    EXPECT_EQ(kernel::irq_depth(static_cast<unsigned>(b.dev->irq)), 0);

    // A second such timeout switches back.
    b.xmit(board::frame_to(broadcast, 100, 3));
    b.xmit(board::frame_to(broadcast, 100, 4));
    kernel::advance_jiffies(201);
    EXPECT_EQ(resets(b.dev), 2);
    // Still nothing sent, so the bit flips back; the driver alternates between two settings.
    EXPECT_EQ(b.ei.interface_num() & 1, 0);

    b.chip.set_auto_complete(true);
    frame after = board::frame_to(broadcast, 100, 5);
    ASSERT_EQ(b.xmit(after), NETDEV_TX_OK);
    // Only the new frame appears on the wire; none of the four that timed out comes out later.
    EXPECT_EQ(b.chip.take_sent(), std::vector<frame>{after});
}

// The record is a dynamic debug message: its site is off by default and is switched on by module
// and function name. The handler is called directly, so no clock has to be advanced.
TEST_F(Vesk, TimeoutDebugRecordPrintsOnlyWhenSwitchedOn)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    auto timeout = reinterpret_cast<void (*)(net_device*, unsigned)>(kernel::module_symbol("Vesk", "ei_tx_timeout"));
    timeout(b.dev, 0);
    EXPECT_EQ(kernel::log_count("Tx timed out"), 0);
    // The return value is the number of sites switched on, and at least one must have matched.
    EXPECT_GE(kernel::enable_debug("Vesk", "__ei_tx_timeout"), 1);
    timeout(b.dev, 0);
    EXPECT_EQ(kernel::log_count("Tx timed out, cable problem? TSR="), 1);
}

TEST_F(Vesk, DebugDescriptorsNameTheModuleFunctionsAndSource)
{
    board b;
    std::set<std::string> functions;
    for (auto& site : kernel::debug_sites()) {
        // The test board module is loaded as well, so sites of other modules are passed over.
        if (site.module != "Vesk")
            continue;
        EXPECT_EQ(site.file, "drivers/net/ethernet/vesk/libvesk");
        functions.insert(site.function);
    }
    // A set, because a function with several debug messages has several sites. Both a missing and
    // an additional function fail the comparison.
    EXPECT_EQ(functions, (std::set<std::string>{"ei_receive", "ei_rx_overrun", "__ei_interrupt",
                                                 "__ei_tx_timeout", "__ei_start_xmit"}));
}

struct TxErrorCase {
    const char* name;
    // The transmit status byte the chip reports for the frame.
    std::uint8_t tx_status;
    bool error_interrupt; // transmit-error rather than transmit-done
    unsigned long packets, errors, aborted, carrier, fifo, heartbeat, window, collisions;
    // 0 when the driver regards the frame as finished, -1 when it still counts it as being sent.
    std::int16_t tx1_after;
};

class VeskTransmitError : public Vesk, public testing::WithParamInterface<TxErrorCase> {};

// An error interrupt ends the frame only for an abort, 0x08, or an underrun, 0x20; the carrier,
// heartbeat and window bits are just counted, and the buffer stays taken. An abort adds 16
// collisions. With status 0x0C on a transmit-done interrupt the collision bit 0x04 adds one more,
// hence 17.
TEST_P(VeskTransmitError, CountsByKind)
{
    const TxErrorCase& c = GetParam();
    board b;
    ASSERT_EQ(b.open(), 0);
    b.chip.set_auto_complete(false);
    b.xmit(board::frame_to(broadcast, 100, 1));
    b.chip.finish_transmit(c.tx_status, c.error_interrupt);
    b.service();
    auto* s = b.stats();
    EXPECT_EQ(s->tx_packets, c.packets);
    EXPECT_EQ(s->tx_errors, c.errors);
    EXPECT_EQ(s->tx_aborted_errors, c.aborted);
    EXPECT_EQ(s->tx_carrier_errors, c.carrier);
    EXPECT_EQ(s->tx_fifo_errors, c.fifo);
    EXPECT_EQ(s->tx_heartbeat_errors, c.heartbeat);
    EXPECT_EQ(s->tx_window_errors, c.window);
    EXPECT_EQ(s->collisions, c.collisions);
    EXPECT_EQ(b.ei.tx1(), c.tx1_after);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, VeskTransmitError,
    testing::Values(TxErrorCase{"UnderrunFinishesTheFrame", 0x20, true, 0, 1, 0, 0, 1, 0, 0, 0, 0},
                    TxErrorCase{"AbortFinishesTheFrame", 0x08, true, 0, 1, 1, 0, 0, 0, 0, 16, 0},
                    TxErrorCase{"CarrierLostOnlyCounts", 0x10, true, 0, 1, 0, 1, 0, 0, 0, 0, -1},
                    TxErrorCase{"HeartbeatAndWindowOnlyCount", 0xC0, true, 0, 1, 0, 0, 0, 1, 1, 0, -1},
                    TxErrorCase{"SentAfterACollision", 0x05, false, 1, 0, 0, 0, 0, 0, 0, 1, 0},
                    TxErrorCase{"DoneButAborted", 0x0C, false, 0, 1, 1, 0, 0, 0, 0, 17, 0}),
    [](const testing::TestParamInfo<TxErrorCase>& info) { return std::string(info.param.name); });

// The chip clears its tallies when they are read, so the driver has to add each reading to its own
// totals. Three calls in a row must still show 3, 2 and 1.
TEST_F(Vesk, StatisticsReadTalliesOnceAndNotWhenStopped)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    b.chip.add_tallies(3, 2, 1);
    b.stats();
    b.stats();
    auto* s = b.stats();
    EXPECT_EQ(s->rx_frame_errors, 3u);
    EXPECT_EQ(s->rx_crc_errors, 2u);
    EXPECT_EQ(s->rx_missed_errors, 1u);

    ASSERT_EQ(b.close(), 0);
    // The tallies are non-zero again, but the device is closed: asking for statistics must return
    // the old totals without touching a port, which the empty trace confirms.
    b.chip.add_tallies(5, 5, 5);
    kernel::trace_ports(true);
    EXPECT_EQ(b.stats()->rx_frame_errors, 3u);
    kernel::trace_ports(false);
    EXPECT_TRUE(kernel::port_trace().empty());
}

TEST_F(Vesk, HalfFullTalliesInterruptAddsThem)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    // 130 is past the 128 at which the chip raises its half-full status, 0x20. The handler must
    // read the tallies before they stop at 255.
    b.chip.add_tallies(0, 130, 0);
    EXPECT_TRUE(b.chip.state().int_status & 0x20);
    b.service();
    // The handler has already moved the 130 into the totals and so cleared the tally; this call
    // must not add them again.
    EXPECT_EQ(b.stats()->rx_crc_errors, 130u);
    EXPECT_EQ(b.chip.state().int_status, 0);
}

struct StuckCase {
    const char* name;
    const char* params;
    // True unplugs the card; false keeps it in place with status bit 0x40 that no acknowledgement
    // clears.
    bool removed;
    int messages;
};

class VeskStuckStatus : public Vesk, public testing::WithParamInterface<StuckCase> {};

// A status that never clears must not hold the handler forever: it gives up after a fixed number
// of rounds and may report it. Level 10 gives mask 0x3FF, which includes bit 9, the interrupt
// class; the default 0xC3 does not, so the second case is silent.
TEST_P(VeskStuckStatus, IsServicedElevenTimes)
{
    const StuckCase& c = GetParam();
    board b(c.params);
    ASSERT_EQ(b.open(), 0);
    if (c.removed) {
        // Ring memory of a removed card reads as 0xFF too, so the driver meets headers of all ones
        // as well as a status of 0xFF.
        std::memset(b.chip.window(), 0xFF, vesk_model::chip::memory_size);
        b.chip.unplug();
    } else {
        b.chip.stick_status(0x40);
    }
    kernel::clear_log();
    kernel::trace_ports(true);
    b.service();
    kernel::trace_ports(false);
    int acks = 0, starts = 0;
    for (auto& a : kernel::port_trace()) {
        // Counts acknowledgements of exactly the stuck bit.
        acks += a.write && a.port == base + 0x07 && a.value == 0x40;
        starts += a.write && a.port == base && a.value == 0x22;
    }
    // Without a card the status reads 0xFF, not 0x40, so the number of 0x40 acknowledgements says
    // nothing there.
    if (!c.removed) {
        EXPECT_EQ(acks, 11);
    }
    // A lower bound is enough to show that the rounds ran, with or without a card.
    EXPECT_GE(starts, 11);
    EXPECT_EQ(kernel::log_count("Too much work at interrupt, status 0x40\n"), c.messages);
    // The broader count would catch the message with another status, so a removed card must leave
    // no such message at all.
    EXPECT_EQ(kernel::log_count("Too much work"), c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Interrupt, VeskStuckStatus,
    testing::Values(StuckCase{"WithInterruptClass", "msg_enable=10", false, 1},
                    StuckCase{"WithoutInterruptClass", "msg_enable=-1", false, 0},
                    StuckCase{"RemovedCardReadsAllOnes", "msg_enable=10", true, 0}),
    [](const testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

TEST_F(Vesk, InterruptWhileMaskedIsRefusedUntouched)
{
    board b("msg_enable=-1");
    ASSERT_EQ(b.open(), 0);
    // The mask register can only be written; reading its offset, 0x0F, returns the missed tally.
    // The 7 put there is what the message below prints as imr=0x7.
    b.chip.add_tallies(0, 0, 7);
    b.chip.raise_status(0x01);
    // Sets the driver's own mark that the transmit path has interrupts masked, as if the handler
    // had come in at that moment.
    b.ei.set_irqlock(true);
    kernel::clear_log();
    EXPECT_EQ(b.service(), IRQ_NONE);
    EXPECT_EQ(kernel::log_count("Interrupted while interrupts are masked! isr=0x1 imr=0x7\n"), 1);
    // The pending bit has to survive the refusal, so that the event can still be serviced once the
    // mark is gone.
    EXPECT_EQ(b.chip.state().int_status, 0x01);
    // Cleared so that closing and removal in the destructor see a normal device.
    b.ei.set_irqlock(false);
}

// An interrupt can arrive after the device was closed. The handler must clear the status although
// it does no work, because a line left asserted would keep interrupting.
TEST_F(Vesk, InterruptFromAStoppedCardIsAcknowledged)
{
    board b;
    ASSERT_EQ(b.open(), 0);
    b.close();
    b.chip.raise_status(0x03);
    EXPECT_EQ(b.service(), IRQ_HANDLED);
    EXPECT_EQ(kernel::log_count("interrupt from stopped card\n"), 1);
    EXPECT_EQ(b.chip.state().int_status, 0);
}

TEST_F(Vesk, PollServicesWithTheLineDisabled)
{
    // Options 0 gives the chip a real line, so there is a handler thread that could get to the
    // event first.
    board b("", 0, 11); // the board requests line 11
    ASSERT_EQ(b.open(), 0);
    b.chip.set_auto_complete(false);
    b.xmit(board::frame_to(broadcast, 100, 1));
    // From here the depth is 1, and the completed transmission stays pending until the poll looks
    // at it.
    disable_irq(11); // keep the handler thread out
    b.chip.finish_transmit();
    b.dev->netdev_ops->ndo_poll_controller(b.dev);
    EXPECT_EQ(b.stats()->tx_packets, 1u);
    // The poll's own disabling and enabling must balance: the depth is back at the test's 1,
    // neither 0 nor 2.
    EXPECT_EQ(kernel::irq_depth(11), 1);
    enable_irq(11);
    // Lets the handler thread finish before the board is taken down.
    kernel::wait_irq_idle(11);
}

TEST_F(Vesk, ThreadedInterruptLineDeliversFrames)
{
    board b("", 0, 12);
    ASSERT_EQ(b.open(), 0);
    frame f = board::frame_to(station, 500, 1);
    b.chip.receive(f);
    kernel::wait_irq_idle(12);
    EXPECT_EQ(delivered(), std::vector<frame>{f});
}

// Compares the module's symbol table with fixed lists in both directions, so an additional export
// or import fails just as a missing one does. It also reads the module file's parameter
// description and interface checksums.
TEST(VeskModule, ExportsAndImportsExactlyTheNamedSymbols)
{
    std::set<std::string> exports = {"ei_open", "ei_close", "ei_start_xmit", "ei_get_stats",
                                     "ei_set_multicast_list", "ei_tx_timeout", "ei_interrupt", "ei_poll",
                                     "ei_netdev_ops", "__alloc_ei_netdev", "NSVesk_init",
                                     "init_module", "cleanup_module", "olvek_module_frame"};
    EXPECT_EQ(testing_tools::defined_symbols("Vesk"), exports);
    std::set<std::string> imports = {
        // registers, locks, lines, time
        "inb", "outb", "rt_mutex_base_init", "rt_spin_lock", "rt_spin_unlock", "disable_irq",
        "disable_irq_nosync", "enable_irq", "jiffies", "__const_udelay",
        // messages, parameters
        "_printk", "netdev_err", "netdev_warn", "netdev_notice", "__dynamic_netdev_dbg", "param_ops_int",
        // devices and buffers
        "alloc_netdev_mqs", "ether_setup", "eth_mac_addr", "eth_validate_addr", "eth_type_trans",
        "__netdev_alloc_skb", "skb_put", "skb_defer_rx_timestamp", "netif_rx", "consume_skb",
        "skb_clone_tx_timestamp", "skb_tstamp_tx", "netif_tx_wake_queue", "dev_trans_start",
        // the filter
        "crc32_le", "byte_rev_table",
        // padding a short frame, dropping an oversized one
        "memcpy", "memset", "kfree_skb"};
    auto undefined = testing_tools::undefined_symbols("Vesk");
    undefined.erase("memcpy"); // the compiler may inline the copies
    undefined.erase("memset");
    // Taken out of the expected list as well, so the result is the same whether the copies were
    // inlined or not.
    imports.erase("memcpy");
    imports.erase("memset");
    EXPECT_EQ(undefined, imports);

    kernel::module_file_info info;
    std::string error;
    ASSERT_TRUE(kernel::read_module_file(kernel::module_path("Vesk"), info, error)) << error;
    auto parameter = info.information.equal_range("parameter");
    // The range must not be empty before its first entry is read.
    ASSERT_NE(parameter.first, parameter.second);
    EXPECT_EQ(parameter.first->second, "msg_enable:Debug message level (see olvek/netdevice for bitmap)");
    EXPECT_EQ(info.information.find("parameter_type")->second, "msg_enable:int");

    // Every export publishes its interface checksum, and the board driver
    // built against the core recorded the same ones.
    std::set<std::string> published;
    for (auto& [symbol, checksum] : info.export_checksums)
        published.insert(symbol);
    // The module frame's own symbols are defined by the module but carry no published checksum.
    for (const char* frame_symbol : {"init_module", "cleanup_module", "olvek_module_frame"})
        exports.erase(frame_symbol);
    EXPECT_EQ(published, exports);
    kernel::module_file_info board_info;
    ASSERT_TRUE(kernel::read_module_file(kernel::module_path("vesk_test_board"), board_info, error)) << error;
    // The maps must be equal as a whole: the board driver has to import each published symbol,
    // with the same checksum.
    EXPECT_EQ(board_info.import_checksums, info.export_checksums);
}

// The board driver's imports are resolved against loaded modules, so without the core the load
// fails with -2. Once both are loaded, the core is held by its user and refuses to unload with -16
// until the board driver has gone.
TEST(VeskModule, BoardDriverNeedsTheCoreLoadedFirst)
{
    // Holds only if the earlier tests in this process unloaded the core, as the board destructor
    // does.
    ASSERT_FALSE(kernel::module_loaded("Vesk"));
    EXPECT_EQ(kernel::load_module("vesk_test_board"), -2);
    ASSERT_EQ(kernel::load_module("Vesk"), 0);
    ASSERT_EQ(kernel::load_module("vesk_test_board"), 0);
    EXPECT_EQ(kernel::unload_module("Vesk"), -16); // in use
    EXPECT_EQ(kernel::unload_module("vesk_test_board"), 0);
    EXPECT_EQ(kernel::unload_module("Vesk"), 0);
}

} // namespace
