/*
 * Answers port reads and writes on the eight UART registers from plain member state. A data write
 * appends to the sent text and arms a busy counter that line-status reads run down, so time
 * advances by polling and not by a clock. The divisor-access bit in line control decides whether
 * offsets 0 and 1 reach the divisor or the data and interrupt-enable registers.
 */
#include "uart16550.h"

#include <gtest/gtest.h>

namespace sim {

uart16550::uart16550(u16 base) : base_(base) { attach(base, 8, this); }

u8 uart16550::line_status()
{
    ++lsr_reads_;
    // Taken before the count drops: with a delay of 2, the two reads after a byte return 0 and the
    // third returns 0x60.
    bool busy = transmit_delay_ == NEVER || busy_reads_left_ != 0;
    if (busy_reads_left_ != 0)
        --busy_reads_left_;
    return busy ? 0 : LINE_STATUS_TX_EMPTY | LINE_STATUS_TX_IDLE;
}

u32 uart16550::read(u16 port, int width)
{
    if (width != 1)
        ADD_FAILURE() << "UART register read " << width << " bytes wide";
    switch (port - base_) {
    case DATA:
        return divisor_access() ? divisor_ & 0xFF : 0; // nothing ever received
    case INTERRUPT_ENABLE:
        return divisor_access() ? divisor_ >> 8 : interrupt_enable_;
    case FIFO_CONTROL:
        return (fifo_control_ & 1) ? 0xC1 : 0x01; // no interrupt pending
    case LINE_CONTROL:
        return line_control_;
    case MODEM_CONTROL:
        return modem_control_;
    case LINE_STATUS:
        return line_status();
    case MODEM_STATUS:
        return 0;
    default:
        return scratch_;
    }
}

void uart16550::write(u16 port, int width, u32 value)
{
    if (width != 1)
        ADD_FAILURE() << "UART register written " << width << " bytes wide";
    u8 v = u8(value);
    switch (port - base_) {
    case DATA:
        if (divisor_access()) {
            divisor_ = u16((divisor_ & 0xFF00) | v);
            break;
        }
        // An overrunning byte is counted but still recorded, and it restarts the full delay.
        if (transmit_delay_ == NEVER || busy_reads_left_ != 0)
            ++overruns_;
        sent_ += char(v);
        busy_reads_left_ = transmit_delay_;
        break;
    case INTERRUPT_ENABLE:
        if (divisor_access())
            divisor_ = u16((divisor_ & 0x00FF) | (v << 8));
        else
            interrupt_enable_ = v & 0x0F;
        break;
    case FIFO_CONTROL:
        fifo_control_ = v;
        break;
    case LINE_CONTROL:
        line_control_ = v;
        break;
    case MODEM_CONTROL:
        modem_control_ = v & 0x1F;
        break;
    case SCRATCH:
        scratch_ = v;
        break;
    default: // line and modem status are read-only
        break;
    }
}

} // namespace sim
