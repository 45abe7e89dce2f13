// Wire-level behaviour seen from the files: frames, WAIT and status-poll
// timeouts counted in strobes and status reads, and the time they take on
// the virtual clock.
//
// Frame costs, from the C2 frame layout (one strobe is 1 us low and 1 us
// high): an address frame is START, 2 INS bits, 8 bits and STOP = 12
// strobes; a data write is START, INS, LENGTH, 8 bits, the WAIT strobes
// and STOP; a data read is START, INS, LENGTH, the WAIT strobes, 8 bits and
// STOP. Every WAIT sample that finds C2D low and every unsuccessful status
// read is followed by 1 us.
#include "c2port_fixture.h"
#include "kernel/clock.h"
#include "kernel/sysfs.h"

namespace c2test {
namespace {

using Wire = C2PortTest;

constexpr unsigned ADDRESS_FRAME = 12;
constexpr unsigned DATA_HEAD = 1 + 2 + 2; // START, INS, LENGTH
constexpr unsigned WAIT_TRIES = 20;
constexpr unsigned IN_BUSY_TRIES = 20;
constexpr unsigned OUT_READY_TRIES = 10000;

// Strobes of a data frame whose WAIT ends at sample number wait_low + 1.
constexpr unsigned data_frame(unsigned wait_low)
{
    return DATA_HEAD + (wait_low + 1) + 8 + 1;
}

struct measured {
    long result;
    unsigned pulses;
    unsigned edges;
    unsigned address_reads;
    std::uint64_t us;
};

template <typename Op>
measured measure(port& p, Op op)
{
    unsigned pulses = p.bus->count().clock_pulses;
    unsigned edges = p.bus->target() ? p.target().count().rising_edges : 0;
    unsigned reads = p.bus->target() ? p.target().count().address_reads : 0;
    std::uint64_t us = kernel::udelay_total_us();
    long result = op();
    return measured{
        result,
        p.bus->count().clock_pulses - pulses,
        p.bus->target() ? p.target().count().rising_edges - edges : 0,
        p.bus->target() ? p.target().count().address_reads - reads : 0,
        kernel::udelay_total_us() - us,
    };
}

long read_file(port& p, const char* file)
{
    std::string text;
    return kernel::sysfs::read_text(p.file(file), text);
}

TEST_F(Wire, ASilentTargetEndsTheWaitAfterTwentyStrobes)
{
    port& p = add_port(nullptr);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    measured m = measure(p, [&] { return read_file(p, "dev_id"); });
    EXPECT_EQ(m.result, -5);
    // Address write, then a data read given up in its WAIT, without STOP.
    EXPECT_EQ(m.pulses, ADDRESS_FRAME + DATA_HEAD + WAIT_TRIES);
    EXPECT_EQ(m.us, 2 * (ADDRESS_FRAME + DATA_HEAD + WAIT_TRIES) + WAIT_TRIES);
}

TEST_F(Wire, WaitTriesOnADataRead)
{
    struct Case {
        const char* what;
        unsigned wait_low;
        long result;
        unsigned edges;
        std::uint64_t us;
    };
    const Case cases[] = {
        {"ready_at_once", 0, 4, ADDRESS_FRAME + data_frame(0), 2 * (ADDRESS_FRAME + data_frame(0))},
        {"ready_at_the_last_try", 19, 4, ADDRESS_FRAME + data_frame(19),
         2 * (ADDRESS_FRAME + data_frame(19)) + 19},
        {"never_ready", c2_target::FOREVER, -5, ADDRESS_FRAME + DATA_HEAD + WAIT_TRIES,
         2 * (ADDRESS_FRAME + DATA_HEAD + WAIT_TRIES) + WAIT_TRIES},
        {"ready_one_try_too_late", 20, -5, ADDRESS_FRAME + DATA_HEAD + WAIT_TRIES,
         2 * (ADDRESS_FRAME + DATA_HEAD + WAIT_TRIES) + WAIT_TRIES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c2_target::config cfg;
        cfg.device_id = 100;
        cfg.wait_slots = c.wait_low;
        port& p = add_port(cfg, 512, 32);
        ASSERT_EQ(write_text(p.file("access"), "1"), 1);
        measured m = measure(p, [&] { return read_file(p, "dev_id"); });
        EXPECT_EQ(m.result, c.result);
        EXPECT_EQ(m.edges, c.edges);
        EXPECT_EQ(m.us, c.us);
        remove_port(p);
    }
}

TEST_F(Wire, AWaitThatNeverEndsFailsTheFlashEnable)
{
    c2_target::config cfg;
    cfg.wait_slots = c2_target::FOREVER;
    port& p = add_port(cfg, 512, 32);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    measured m = measure(p, [&] { return write_text(p.file("flash_access"), "1"); });
    EXPECT_EQ(m.result, -5);
    // Address write of the flash control register, then the first data
    // write given up in its WAIT.
    EXPECT_EQ(m.edges, ADDRESS_FRAME + DATA_HEAD + 8 + WAIT_TRIES);
    EXPECT_EQ(m.us, 2 * (ADDRESS_FRAME + DATA_HEAD + 8 + WAIT_TRIES) + WAIT_TRIES);
    EXPECT_EQ(read_text(p.file("flash_access")), "1\n");
}

TEST_F(Wire, FlashEnableWaitsTwentyFiveMilliseconds)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    measured m = measure(p, [&] { return write_text(p.file("flash_access"), "1"); });
    EXPECT_EQ(m.result, 1);
    // The model holds WAIT low for one sample by default.
    unsigned strobes = ADDRESS_FRAME + 2 * data_frame(1);
    EXPECT_EQ(m.edges, strobes);
    EXPECT_EQ(m.us, 2 * strobes + 2 * 1 + 25 * 1000);
    // The target takes a command at once.
    std::uint8_t byte;
    EXPECT_EQ(read_at(p.file("flash_data"), &byte, 1, 0), 1);
    EXPECT_EQ(p.target().count().ignored_commands, 0u);
}

TEST_F(Wire, TheResetPulseHoldsTheClockLowFor25Microseconds)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    measured m = measure(p, [&] { return write_text(p.file("reset"), "1"); });
    EXPECT_EQ(m.result, 1);
    EXPECT_EQ(m.pulses, 1u);
    EXPECT_EQ(m.us, 25u + 1u);
    EXPECT_EQ(p.target().count().resets, 1u);
    EXPECT_EQ(p.bus->count().unmasked_edges, 0u);
}

// Status reads of an erase: the command byte and three confirmation bytes,
// each followed by an InBusy poll; then one OutReady poll for the answer
// to the command and one for the erase itself. The model counts the reads
// that keep an answer back from the read that ends the InBusy poll, so
// the command's answer (one read) is there at the first OutReady read and
// an erase of E reads takes E reads of the last poll.
TEST_F(Wire, StatusPollTries)
{
    struct Case {
        const char* what;
        unsigned in_busy_reads;
        unsigned erase_reads;
        long result;
        unsigned address_reads;
    };
    const unsigned answer = 1;
    const Case cases[] = {
        {"in_busy_clears_at_the_last_try", 19, 10, 1, 4 * (19 + 1) + answer + 10},
        {"in_busy_never_clears", c2_target::FOREVER, 10, -5, IN_BUSY_TRIES},
        {"in_busy_clears_one_try_too_late", 20, 10, -5, IN_BUSY_TRIES},
        {"erase_done_at_the_last_try", 1, OUT_READY_TRIES, 1, 4 * 2 + answer + OUT_READY_TRIES},
        {"erase_never_done", 1, c2_target::FOREVER, -5, 4 * 2 + answer + OUT_READY_TRIES},
        {"erase_done_one_try_too_late", 1, OUT_READY_TRIES + 1, -5,
         4 * 2 + answer + OUT_READY_TRIES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c2_target::config cfg;
        cfg.in_busy_reads = c.in_busy_reads;
        cfg.erase_reads = c.erase_reads;
        cfg.fill = 0x00;
        port& p = add_port(cfg, 512, 32);
        open_flash(p);
        take_messages();
        measured m = measure(p, [&] { return write_text(p.file("flash_erase"), "1"); });
        EXPECT_EQ(m.result, c.result);
        EXPECT_EQ(m.address_reads, c.address_reads);
        if (c.result < 0)
            EXPECT_EQ(take_messages(), std::vector<std::string>{"3:c2port0: cannot erase test-bus flash\n"});
        else
            EXPECT_EQ(p.target().flash()[0], 0xFF);
        remove_port(p);
    }
}

TEST_F(Wire, TheTimeOfAnEraseThatNeverEnds)
{
    c2_target::config cfg;
    cfg.erase_reads = c2_target::FOREVER;
    port& p = add_port(cfg, 512, 32);
    open_flash(p);
    measured m = measure(p, [&] { return write_text(p.file("flash_erase"), "1"); });
    EXPECT_EQ(m.result, -5);
    const std::uint64_t frame_us = 2 * ADDRESS_FRAME;
    const std::uint64_t address_write = frame_us;
    const std::uint64_t data_frame_us = 2 * data_frame(1) + 1; // one low WAIT sample
    const std::uint64_t busy_poll = frame_us + 1 + frame_us;  // busy once, then clear
    const std::uint64_t answer_poll = frame_us;               // ready at the first read
    const std::uint64_t final_poll = OUT_READY_TRIES * (frame_us + 1);
    EXPECT_EQ(m.us, address_write + 4 * data_frame_us + 4 * busy_poll + answer_poll +
                        data_frame_us /* status read */ + final_poll);
}

} // namespace
} // namespace c2test
