// The host device models themselves, driven through raw port accesses as a
// 16550 and a CRT controller are documented to behave.
#include "sim/machine.h"
#include "sim/uart16550.h"
#include "sim/vga.h"

#include "arch/x86/cpu.h"

#include <gtest/gtest.h>

namespace {

using boot::x86::in8;
using boot::x86::out8;

class models : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

TEST_F(models, UartDivisorLatchIsReachedOnlyWithDlabSet)
{
    sim::uart16550 uart(0x3F8);
    out8(0x3FB, 0x83);
    out8(0x3F8, 0x0C);
    out8(0x3F9, 0x00);
    EXPECT_EQ(in8(0x3F8), 0x0C);
    out8(0x3FB, 0x03);
    out8(0x3F9, 0x05); // interrupt enable, not the latch
    out8(0x3F8, 'A');
    EXPECT_EQ(uart.divisor(), 12);
    EXPECT_EQ(uart.speed(), 9600u);
    EXPECT_EQ(in8(0x3F9), 0x05);
    EXPECT_EQ(uart.transmitted(), "A");
}

TEST_F(models, UartHoldingRegisterStaysFullForTheConfiguredReads)
{
    sim::uart16550 uart(0x2F8);
    uart.set_transmit_delay(2);
    EXPECT_EQ(in8(0x2FD), 0x60); // idle: holding register and shifter empty
    out8(0x2F8, 'x');
    EXPECT_EQ(in8(0x2FD), 0x00);
    EXPECT_EQ(in8(0x2FD), 0x00);
    EXPECT_EQ(in8(0x2FD), 0x60);
    out8(0x2F8, 'y');
    out8(0x2F8, 'z'); // too early
    EXPECT_EQ(uart.overruns(), 1u);
    uart.set_transmit_delay(sim::uart16550::NEVER);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(in8(0x2FD) & 0x20, 0);
}

TEST_F(models, CrtControllerStoresTheIndexedRegister)
{
    sim::vga_text vga;
    out8(0x3D4, 0x0E);
    out8(0x3D5, 0x07);
    out8(0x3D4, 0x2F); // five index bits: register 0x0F
    out8(0x3D5, 0xD0);
    EXPECT_EQ(in8(0x3D4), 0x0F);
    EXPECT_EQ(in8(0x3D5), 0xD0);
    EXPECT_EQ(vga.cursor_location(), 0x07D0);
    EXPECT_TRUE(sim::is_mapped(0xB8000, 0x8000));
    EXPECT_FALSE(sim::is_mapped(0xB8000, 0x8001));
}

} // namespace
