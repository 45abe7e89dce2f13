// The serial side of the console against a 16550 model: the exact register
// sequence of the set-up, the line ending, and the transmitter wait.
#include "console_fixture.h"
#include "sim/uart16550.h"

#include <memory>

namespace console_testing {
namespace {

class serial : public console_machine {
protected:
    void SetUp() override
    {
        console_machine::SetUp();
        com1 = std::make_unique<sim::uart16550>(0x3F8);
        com2 = std::make_unique<sim::uart16550>(0x2F8);
    }
    std::unique_ptr<sim::uart16550> com1, com2;
};

struct setup_case {
    const char* name;
    u32 base;
    s32 speed;
    u8 divisor_low, divisor_high; // 115200 / speed, worked by hand
};

const setup_case setup_cases[] = {
    {"fastest_speed_divisor_1", 0x3F8, 115200, 0x01, 0x00},
    {"9600_divisor_12", 0x3F8, 9600, 0x0C, 0x00},
    {"second_port_38400", 0x2F8, 38400, 0x03, 0x00},
    {"300_uses_the_high_byte", 0x3F8, 300, 0x80, 0x01},
    {"50_divisor_2304", 0x2F8, 50, 0x00, 0x09},
    {"speed_not_dividing_evenly_truncates", 0x3F8, 7000, 0x10, 0x00},
    // Mended: these would divide by zero or program divisor 0; 9600 instead.
    {"speed_0_gets_9600", 0x3F8, 0, 0x0C, 0x00},
    {"negative_speed_gets_9600", 0x3F8, -115200, 0x0C, 0x00},
    {"speed_above_115200_gets_9600", 0x3F8, 230400, 0x0C, 0x00},
};

TEST_F(serial, SetupWritesTheRegistersInOrder)
{
    for (const auto& c : setup_cases) {
        SCOPED_TRACE(c.name);
        sim::clear_port_trace();
        serial_port_base = 0;
        serial_port_setup(c.base, c.speed);

        u16 b = u16(c.base);
        std::vector<sim::port_access> expected = {
            out(b + 3, 0x03), // 8N1, latch closed
            out(b + 1, 0x00), // no interrupts
            out(b + 2, 0x00), // no FIFO
            out(b + 4, 0x03), // DTR, RTS
            in(b + 3, 0x03),  out(b + 3, 0x83), out(b + 0, c.divisor_low),
            out(b + 1, c.divisor_high), out(b + 3, 0x03),
        };
        EXPECT_EQ(sim::port_trace(), expected);
        EXPECT_EQ(serial_port_base, c.base);

        auto& uart = c.base == 0x3F8 ? *com1 : *com2;
        EXPECT_EQ(uart.divisor(), c.divisor_high << 8 | c.divisor_low);
        EXPECT_EQ(uart.line_control(), 0x03);
        EXPECT_EQ(uart.interrupt_enable(), 0x00);
        EXPECT_EQ(uart.modem_control(), 0x03);
        EXPECT_EQ(uart.transmitted(), "");
    }
}

TEST_F(serial, SetupKeepsTheLineControlBitsItReadsBack)
{
    // A UART whose line control does not read back what was written (here
    // a stuck break bit): the latch is opened and closed around that value.
    struct sticky_lcr : sim::port_device {
        u32 read(u16, int) override { return 0x43; }
        void write(u16, int, u32) override {}
    } lcr;
    sim::reset();
    sim::attach(0x3E8, 8, &lcr);
    serial_port_setup(0x3E8, 115200);
    auto w = writes();
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[4], out(0x3EB, 0xC3));
    EXPECT_EQ(w[7], out(0x3EB, 0x43));
}

TEST_F(serial, SetupIgnoresABaseThatNamesNoPort)
{
    for (u32 base : {0u, 0xFFF9u, 0x10000u, 0x100003F8u}) {
        SCOPED_TRACE(base);
        serial_port_setup(base, 9600);
        EXPECT_TRUE(sim::port_trace().empty());
        EXPECT_EQ(serial_port_base, 0u);
    }
}

TEST_F(serial, LineFeedGoesOutAsCarriageReturnLineFeed)
{
    serial_port_setup(0x3F8, 115200);
    sim::clear_port_trace();
    console_write("\n");
    std::vector<sim::port_access> expected = {
        in(0x3FD, 0x60), out(0x3F8, 0x0D), in(0x3FD, 0x60), out(0x3F8, 0x0A),
    };
    EXPECT_EQ(sim::port_trace(), expected);

    console_write("ok\nA\n\nz");
    EXPECT_EQ(com1->transmitted(), "\r\nok\r\nA\r\n\r\nz");
    EXPECT_EQ(com2->transmitted(), "");
    EXPECT_EQ(com1->overruns(), 0u);
}

TEST_F(serial, WaitsForTheHoldingRegisterBeforeEachByte)
{
    serial_port_setup(0x2F8, 9600);
    com2->set_transmit_delay(3);
    sim::clear_port_trace();
    console_write("abc");
    EXPECT_EQ(com2->transmitted(), "abc");
    EXPECT_EQ(com2->overruns(), 0u);
    // The first byte finds the register empty; each later one waits out the
    // three busy reads and goes on the fourth.
    EXPECT_EQ(com2->line_status_reads(), 1u + 4 + 4);
    EXPECT_EQ(sim::cpu().pauses, 3 + 3);
}

TEST_F(serial, JammedTransmitterCostsTheFullWaitPerByteAndOutputGoesOn)
{
    serial_port_setup(0x3F8, 9600);
    com1->set_transmit_delay(sim::uart16550::NEVER);
    sim::clear_port_trace();
    console_write("xy");

    EXPECT_EQ(com1->transmitted(), "xy");
    EXPECT_EQ(com1->line_status_reads(), 2u * 65535);
    // A pause between two reads, none after the last.
    EXPECT_EQ(sim::cpu().pauses, 2 * 65534);
    const auto& trace = sim::port_trace();
    ASSERT_EQ(trace.size(), 2u * 65536);
    EXPECT_EQ(trace[65534], in(0x3FD, 0x00));
    EXPECT_EQ(trace[65535], out(0x3F8, 'x'));
    EXPECT_EQ(trace.back(), out(0x3F8, 'y'));
}

TEST_F(serial, NothingIsSentBeforeAPortIsChosen)
{
    console_write("quiet\n");
    EXPECT_TRUE(sim::port_trace().empty());
    EXPECT_EQ(com1->transmitted(), "");
}

TEST_F(serial, PortPrimitivesAreOneAccessEach)
{
    sim::clear_port_trace();
    EXPECT_EQ(port_read8(0x3FD), 0x60);
    port_write8(0x5A, 0x3FF);
    port_write16(0xBEEF, 0x80);
    std::vector<sim::port_access> expected = {
        in(0x3FD, 0x60), out(0x3FF, 0x5A), {true, 2, 0x80, 0xBEEF},
    };
    EXPECT_EQ(sim::port_trace(), expected);
}

} // namespace
} // namespace console_testing
