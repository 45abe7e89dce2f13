/*
 * Puts a test in charge of a complete device: two loaded modules, a chip model on the port bus and
 * a probed network device. The constructor loads the core before the board driver that depends on
 * it, plugs the chip, then probes through functions looked up by symbol name; the destructor
 * undoes this in reverse order. Tests then drive the device through its operations table and the
 * interrupt handler, and read the driver's private record at fixed byte offsets. If a symbol or
 * the probe fails, dev stays null and the other methods must not be used.
 */
#include "vesk_harness.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/loader.h"
#include "olvek/rtnetlink.h"

namespace vesk_harness {

// The copy avoids reading a byte buffer through a pointer of another type, which alignment and
// aliasing rules forbid.
std::uint32_t record_view::msg_enable() const
{
    std::uint32_t v;
    std::memcpy(&v, p + 144, 4);
    return v;
}

std::int16_t record_view::s16(int offset) const
{
    std::int16_t v;
    std::memcpy(&v, p + offset, 2);
    return v;
}

// With board_no_irq the chip drives no line, so the handler runs when a test calls service(); the
// probe is still given the line number. Failures are recorded with EXPECT because a constructor
// cannot use the fatal assertions, which return.
board::board(const std::string& vesk_params, int options, int irq) : chip(options & board_no_irq ? -1 : irq)
{
    EXPECT_EQ(kernel::load_module("Vesk", vesk_params), 0) << kernel::last_load_error();
    EXPECT_EQ(kernel::load_module("vesk_test_board"), 0) << kernel::last_load_error();
    // The chip must answer on its ports before the probe, which already writes its registers.
    EXPECT_TRUE(chip.plug(base));
    using probe_fn = net_device* (*)(unsigned long, int, unsigned char*, const unsigned char*, int, int, int, int);
    auto probe = reinterpret_cast<probe_fn>(kernel::module_symbol("vesk_test_board", "vesk_test_board_probe"));
    remove_ = reinterpret_cast<void (*)(net_device*)>(
        kernel::module_symbol("vesk_test_board", "vesk_test_board_remove"));
    ei_interrupt_ = reinterpret_cast<irqreturn_t (*)(int, void*)>(kernel::module_symbol("Vesk", "ei_interrupt"));
    if (!probe || !remove_ || !ei_interrupt_)
        return;
    dev = probe(base, irq, chip.window(), station.data(), tx_start, rx_start, stop, options);
    EXPECT_NE(dev, nullptr);
    if (dev)
        ei.p = static_cast<unsigned char*>(netdev_priv(dev));
}

// The device is closed and removed while the chip still answers. The board module goes before the
// core, which cannot be unloaded while the board driver uses it.
board::~board()
{
    if (dev) {
        close();
        remove_(dev);
    }
    chip.unplug();
    EXPECT_EQ(kernel::unload_module("vesk_test_board"), 0);
    EXPECT_EQ(kernel::unload_module("Vesk"), 0);
}

int board::open()
{
    rtnl_lock();
    int r = dev_open(dev);
    rtnl_unlock();
    return r;
}

int board::close()
{
    rtnl_lock();
    int r = dev_close(dev);
    rtnl_unlock();
    return r;
}

// Runs the handler on the calling thread, so its effects are complete when this returns.
irqreturn_t board::service()
{
    return ei_interrupt_(dev->irq, dev);
}

// Calls the driver's operation directly and does not look at the queue state, so a test can offer
// a frame to a stopped queue and see it refused.
int board::xmit(const std::vector<std::uint8_t>& frame, std::uint8_t tx_flags)
{
    sk_buff* skb = alloc_skb(static_cast<unsigned>(frame.size()), GFP_KERNEL);
    std::memcpy(skb_put(skb, static_cast<unsigned>(frame.size())), frame.data(), frame.size());
    skb->dev = dev;
    skb_shinfo(skb)->tx_flags = tx_flags;
    int r = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (r != NETDEV_TX_OK)
        kfree_skb(skb); // a busy device leaves the buffer with the caller
    return r;
}

net_device_stats* board::stats()
{
    return dev->netdev_ops->ndo_get_stats(dev);
}

// The same arguments give the same frame, so tests can compare whole frames. Bytes come from bits
// 16 to 23 of a linear congruential generator, whose lowest bits repeat quickly. The first 14
// bytes are then overwritten with destination, source and type 0x0800, so the length must be at
// least 14.
std::vector<std::uint8_t> board::frame_to(const std::vector<std::uint8_t>& dest, std::size_t length,
                                          std::uint32_t seed)
{
    std::vector<std::uint8_t> f(length);
    for (std::size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        f[i] = static_cast<std::uint8_t>(seed >> 16);
    }
    std::copy(dest.begin(), dest.end(), f.begin());
    const std::uint8_t source[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::copy(source, source + 6, f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

} // namespace vesk_harness
