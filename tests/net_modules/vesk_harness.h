// A Vesk device on the test board: the modules loaded, the chip model on
// the port bus, the board probed. Reads the core's record through its
// published byte offsets, as a board driver would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "olvek/interrupt.h"
#include "olvek/netdevice.h"
#include "vesk_chip.h"

namespace vesk_harness {

constexpr unsigned long base = 0x300;
constexpr std::uint8_t tx_start = 0x40, rx_start = 0x4C, stop = 0x80;
constexpr int board_word16 = 0x01, board_bigendian = 0x02, board_no_irq = 0x04;
const std::vector<std::uint8_t> station = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The record's fields at their offsets.
struct record_view {
    unsigned char* p;
    std::uint8_t flags() const { return p[72]; }
    bool txing() const { return p[72] & 0x08; }
    bool irqlock() const { return p[72] & 0x10; }
    void set_irqlock(bool on) { p[72] = static_cast<std::uint8_t>(on ? p[72] | 0x10 : p[72] & ~0x10); }
    std::uint8_t rx_read_page() const { return p[76]; }
    std::uint8_t interface_num() const { return p[77]; }
    std::uint8_t txqueue() const { return p[78]; }
    std::int16_t tx1() const { return s16(80); }
    std::int16_t tx2() const { return s16(82); }
    std::int16_t lasttx() const { return s16(84); }
    std::uint32_t msg_enable() const;
    const std::uint8_t* mcfilter() const { return p + 64; }
    spinlock_t* page_lock() const { return reinterpret_cast<spinlock_t*>(p + 104); }
    std::int16_t s16(int offset) const;
};

class board {
public:
    // Loads Vesk (with vesk_params) and the test board, plugs a chip.
    board(const std::string& vesk_params = "", int options = board_no_irq, int irq = 9);
    ~board();

    vesk_model::chip chip;
    net_device* dev = nullptr;
    record_view ei{};

    int open();
    int close();
    // One run of the interrupt handler, as the line would run it.
    irqreturn_t service();
    int xmit(const std::vector<std::uint8_t>& frame, std::uint8_t tx_flags = 0);
    net_device_stats* stats();

    static std::vector<std::uint8_t> frame_to(const std::vector<std::uint8_t>& dest, std::size_t length,
                                              std::uint32_t seed);

private:
    irqreturn_t (*ei_interrupt_)(int, void*) = nullptr;
    void (*remove_)(net_device*) = nullptr;
};

} // namespace vesk_harness
