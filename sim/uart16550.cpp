#include "uart16550.h"

#include <gtest/gtest.h>

namespace sim {

uart16550::uart16550(u16 base) : base_(base) { attach(base, 8, this); }

u8 uart16550::line_status()
{
    ++lsr_reads_;
    bool busy = transmit_delay_ == NEVER || busy_reads_left_ != 0;
    if (busy_reads_left_ != 0)
        --busy_reads_left_;
    return busy ? 0 : LSR_THR_EMPTY | LSR_TRANSMITTER_IDLE;
}

u32 uart16550::read(u16 port, int width)
{
    if (width != 1)
        ADD_FAILURE() << "UART register read " << width << " bytes wide";
    switch (port - base_) {
    case DATA:
        return dlab() ? divisor_ & 0xFF : 0; // nothing ever received
    case INTERRUPT_ENABLE:
        return dlab() ? divisor_ >> 8 : ier_;
    case FIFO_CONTROL:
        return (fcr_ & 1) ? 0xC1 : 0x01; // no interrupt pending
    case LINE_CONTROL:
        return lcr_;
    case MODEM_CONTROL:
        return mcr_;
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
        if (dlab()) {
            divisor_ = u16((divisor_ & 0xFF00) | v);
            break;
        }
        if (transmit_delay_ == NEVER || busy_reads_left_ != 0)
            ++overruns_;
        sent_ += char(v);
        busy_reads_left_ = transmit_delay_;
        break;
    case INTERRUPT_ENABLE:
        if (dlab())
            divisor_ = u16((divisor_ & 0x00FF) | (v << 8));
        else
            ier_ = v & 0x0F;
        break;
    case FIFO_CONTROL:
        fcr_ = v;
        break;
    case LINE_CONTROL:
        lcr_ = v;
        break;
    case MODEM_CONTROL:
        mcr_ = v & 0x1F;
        break;
    case SCRATCH:
        scratch_ = v;
        break;
    default: // line and modem status are read-only
        break;
    }
}

} // namespace sim
