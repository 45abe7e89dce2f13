// Host model of a 16550-compatible UART: the eight registers at its I/O
// base, the divisor latch behind the line-control divisor-access bit, a transmitter
// that stays busy for a configurable number of line-status reads after each
// byte, and the bytes it sent.
#pragma once

#include "machine.h"

#include <string>

namespace sim {

class uart16550 : public port_device {
public:
    enum reg : u16 {
        DATA = 0,              // transmit and receive; divisor low with divisor access
        INTERRUPT_ENABLE = 1,  // divisor high with divisor access
        FIFO_CONTROL = 2,      // FIFO control on write, interrupt identity on read
        LINE_CONTROL = 3,
        MODEM_CONTROL = 4,
        LINE_STATUS = 5,
        MODEM_STATUS = 6,
        SCRATCH = 7,
    };
    static constexpr u8 LINE_CONTROL_DIVISOR_ACCESS = 0x80;
    static constexpr u8 LINE_STATUS_TX_EMPTY = 0x20;
    static constexpr u8 LINE_STATUS_TX_IDLE = 0x40;
    static constexpr u32 CLOCK = 115200; // divisor 1 gives this many bit/s
    static constexpr u32 NEVER = ~0u;    // transmit delay: the transmit-empty bit never sets

    // Attaches itself to ports [base, base + 8); create it after
    // sim::reset() and keep it alive for the whole case.
    explicit uart16550(u16 base = 0x3F8);

    // Line-status reads that show the holding register full after each
    // transmitted byte (0: always empty). NEVER: a jammed transmitter whose
    // holding register never reads empty, from now on.
    void set_transmit_delay(u32 reads) { transmit_delay_ = reads; }
    // State left by firmware or an earlier program.
    void set_divisor(u16 divisor) { divisor_ = divisor; }
    void set_line_control(u8 lcr) { line_control_ = lcr; }

    u16 base() const { return base_; }
    u16 divisor() const { return divisor_; }
    u8 line_control() const { return line_control_; }
    u8 interrupt_enable() const { return interrupt_enable_; }
    u8 fifo_control() const { return fifo_control_; }
    u8 modem_control() const { return modem_control_; }
    // Bits per second the latch gives; 0 for divisor 0 (no clock).
    u32 speed() const { return divisor_ ? CLOCK / divisor_ : 0; }
    // Every byte written to the transmit holding register, in order.
    const std::string& transmitted() const { return sent_; }
    // Bytes written while the holding register was still full (lost on a
    // real part without FIFO).
    u32 overruns() const { return overruns_; }
    u32 line_status_reads() const { return lsr_reads_; }

    u32 read(u16 port, int width) override;
    void write(u16 port, int width, u32 value) override;

private:
    bool divisor_access() const { return line_control_ & LINE_CONTROL_DIVISOR_ACCESS; }
    u8 line_status();

    u16 base_;
    u16 divisor_ = 0;
    u8 line_control_ = 0, interrupt_enable_ = 0, fifo_control_ = 0, modem_control_ = 0, scratch_ = 0;
    u32 transmit_delay_ = 0;
    u32 busy_reads_left_ = 0;
    u32 overruns_ = 0;
    u32 lsr_reads_ = 0;
    std::string sent_;
};

} // namespace sim
