// A register-level model of the Vesk Ethernet controller, written from the
// chip's description rather than from the driver.
//
// The chip has 256 pages of 256 bytes of on-board memory, which the test
// board maps into the host as a window, and a paged register file at 32
// ports (0x00-0x0F registers, 0x1F the board's reset port).
//
// How a received frame is stored: at the write page the chip puts a 4-byte
// header (status, next page, byte count = frame length + 4, little-endian),
// then the frame's bytes, then the frame's 4 checksum bytes (CRC-32, least
// significant byte first), which the count does not include. The frame
// thus takes ceil((length + 8) / 256) pages, and the header's next page is
// the page after them. For every length from 60 to 1518 that next page is
// (write page + 1 + (count >> 8)) or one more: the two values the driver's
// header rule accepts before wrapping.
//
// The ring: from the page-start to the page before the page-stop register.
// The boundary register names the page before the next one the host will
// read; a boundary below the ring start (the host's value after reading a
// frame that ended at the ring's end) names the ring's last page, as a
// boundary of page-stop - 1 does. The chip never writes into the boundary
// page: a frame that would reach it is missed (missed tally + 1) and the
// ring-overwrite status is raised.
//
// Registers: write-only registers read as 0x00, not as what was written.
// Interrupt status bits are cleared by writing ones; the interrupt line is
// asserted while status AND mask is non-zero. The tallies count to 255 and
// clear when read; "tallies half full" is raised when one reaches 128.
// Transmission sends the count register's number of bytes from the
// transmit page; with auto-completion off it stays in progress until the
// test finishes it, and a stop command cuts it off without any status. In
// loopback the frame is not put on the wire but offered to the receiver.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/ports.h"

namespace vesk_model {

using frame = std::vector<std::uint8_t>;

enum class rx_result { stored, filtered, missed, not_receiving };

class chip : public kernel::port_device {
public:
    static constexpr unsigned port_count = 0x20;
    static constexpr unsigned memory_size = 256 * 256;

    // irq < 0: the chip drives no interrupt line.
    explicit chip(int irq = -1);
    ~chip() override;

    std::uint8_t read8(unsigned offset) override;
    void write8(unsigned offset, std::uint8_t value) override;

    bool plug(unsigned long base); // attach to the port bus
    void unplug();                 // a removed card: its ports read 0xFF

    std::uint8_t* window() { return memory_.data(); }

    // The wire. The frame excludes its checksum; the chip adds it.
    rx_result receive(const frame& f);
    // Stores a frame with the given receive status byte (e.g. a bad one).
    rx_result receive_with_status(const frame& f, std::uint8_t status);
    std::vector<frame> take_sent();

    void set_auto_complete(bool on);
    bool transmitting() const;
    // Ends the running transmission with this transmit status; the
    // interrupt status gets the transmit-done bit, or the transmit-error
    // bit when error is set.
    void finish_transmit(std::uint8_t tx_status = 0x01, bool error = false);

    void add_tallies(unsigned frame_errors, unsigned crc_errors, unsigned missed);
    // Raises status bits as the chip would on its own.
    void raise_status(std::uint8_t bits);
    // Status bits that stay set whatever is acknowledged.
    void stick_status(std::uint8_t bits);
    // A station-address register whose bits in mask read as zero.
    void break_station_register(unsigned index, std::uint8_t mask);

    // Ring pointers as earlier traffic would have left them: the write
    // page, and the boundary.
    void set_write_page(std::uint8_t page);
    void set_boundary(std::uint8_t page);

    // Register state as the chip holds it (not through the ports).
    struct snapshot {
        std::uint8_t page, page_start, page_stop, boundary, write_page;
        std::uint8_t tx_page, int_status, int_mask, rx_config, tx_config, data_config;
        std::uint16_t tx_count, dma_count;
        std::uint8_t station[6], multicast[8];
        bool started, transmitting;
        unsigned resets;
    };
    snapshot state() const;

    // The filter bit index (0-63) of a group address, computed the way the
    // chip's hash logic works: the address bits in wire order (least
    // significant bit of each byte first) through a most-significant-bit-
    // first CRC-32 register (polynomial 0x04C11DB7, preset all ones); the
    // register's top 6 bits.
    static unsigned hash_index(const std::uint8_t* address);

private:
    std::uint8_t read_locked(unsigned offset);
    void write_locked(unsigned offset, std::uint8_t value);
    void command_locked(std::uint8_t value);
    void complete_locked(std::uint8_t tx_status, std::uint8_t int_bit);
    rx_result receive_locked(const frame& f, int status);
    bool accepts_locked(const frame& f) const;
    void store_byte_locked(unsigned& address, std::uint8_t value);
    void bump_tally_locked(unsigned index, unsigned n);
    void update_line_locked();

    mutable std::mutex lock_;
    int irq_;
    bool plugged_ = false;
    std::vector<std::uint8_t> memory_;
    std::uint8_t page_ = 0, dma_bits_ = 0x20;
    bool started_ = false, transmitting_ = false, auto_complete_ = true;
    std::uint8_t page_start_ = 0, page_stop_ = 0, boundary_ = 0, write_page_ = 0, tx_page_ = 0;
    std::uint16_t tx_count_ = 0, dma_count_ = 0;
    std::uint8_t int_status_ = 0, int_mask_ = 0, rx_config_ = 0, tx_config_ = 0, data_config_ = 0, tx_status_ = 0;
    std::uint8_t stuck_ = 0;
    std::uint8_t station_[6] = {}, multicast_[8] = {}, station_broken_[6] = {};
    std::uint8_t tallies_[3] = {};
    unsigned resets_ = 0;
    frame in_flight_;
    std::vector<frame> sent_;
};

} // namespace vesk_model
