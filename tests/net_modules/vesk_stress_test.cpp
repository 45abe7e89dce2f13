// Transmit, interrupts, statistics and filter changes at once on one Vesk
// device with a threaded interrupt line, and filter reloads against
// multicast list changes. Built with the thread sanitizer in its
// configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel/irq.h"
#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/net.h"
#include "olvek/rtnetlink.h"
#include "vesk_harness.h"

using namespace vesk_harness;
using vesk_model::frame;

namespace {

constexpr int irq = 14;

int frames_to_send()
{
    const char* env = std::getenv("VESK_STRESS_FRAMES");
    return env ? std::atoi(env) : 3000;
}

std::uint8_t chip_page_when_unlocked(board& b)
{
    rt_spin_lock(b.ei.page_lock());
    std::uint8_t page = b.chip.state().page;
    rt_spin_unlock(b.ei.page_lock());
    return page;
}

// The core's transmit state is read under its lock.
bool transmitter_idle(board& b)
{
    rt_spin_lock(b.ei.page_lock());
    bool idle = !b.ei.txing() && b.ei.tx1() == 0 && b.ei.tx2() == 0;
    rt_spin_unlock(b.ei.page_lock());
    return idle;
}

std::uint32_t sequence_of(const frame& f)
{
    std::uint32_t seq;
    std::memcpy(&seq, f.data() + 14, 4);
    return seq;
}

TEST(VeskStress, EveryFrameOnceAndInOrderWhileEverythingRuns)
{
    auto blocks = kernel::outstanding_blocks();
    kernel::take_received();
    {
        board b("", 0, irq);
        ASSERT_EQ(b.open(), 0);
        b.chip.set_auto_complete(false);
        const int total = frames_to_send();
        std::atomic<bool> sender_done{false}, stop_side{false};
        std::atomic<int> progress{0}; // frames handed over so far
        std::atomic<int> bad_depth{0}, bad_page{0};
        std::vector<frame> injected;

        std::thread sender([&] {
            const frame dest = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            for (int seq = 0; seq < total; ++seq) {
                frame f = board::frame_to(dest, 60 + static_cast<std::size_t>(seq * 37) % 1455,
                                          static_cast<std::uint32_t>(seq));
                std::memcpy(f.data() + 14, &seq, 4);
                sk_buff* skb = alloc_skb(static_cast<unsigned>(f.size()), GFP_KERNEL);
                std::memcpy(skb_put(skb, static_cast<unsigned>(f.size())), f.data(), f.size());
                skb->dev = b.dev;
                while (b.dev->netdev_ops->ndo_start_xmit(skb, b.dev) == NETDEV_TX_BUSY) {
                    bad_depth += kernel::irq_depth(irq) != 0;
                    std::this_thread::yield();
                }
                bad_depth += kernel::irq_depth(irq) != 0;
                bad_page += chip_page_when_unlocked(b) != 0;
                progress = seq + 1;
            }
            sender_done = true;
        });

        // The other two threads pace themselves by the sender's progress, so
        // that none of them starves the rest of the lock.
        std::thread wire([&] {
            std::uint32_t n = 0;
            int seen = 0;
            auto inject = [&] {
                ++n;
                frame f = board::frame_to(station, 60 + (n * 131) % 1459, n);
                auto r = b.chip.receive(f);
                if (r == vesk_model::rx_result::stored)
                    injected.push_back(f);
                return r;
            };
            while (!sender_done || b.chip.transmitting() || !transmitter_idle(b)) {
                if (progress >= seen + 2) { // about one received frame per two sent
                    seen = progress;
                    // Now and then a burst that fills the ring, while a
                    // frame may be going out.
                    if (n % 97 == 0)
                        for (int k = 0; k < 64 && inject() == vesk_model::rx_result::stored; ++k) {
                        }
                    else
                        inject();
                }
                if (b.chip.transmitting())
                    b.chip.finish_transmit();
                std::this_thread::yield();
            }
        });

        std::thread side([&] {
            const std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x07};
            int seen = 0;
            for (int i = 0; !stop_side; ++i) {
                while (progress < seen + 3 && !stop_side)
                    std::this_thread::yield();
                seen = progress;
                b.dev->netdev_ops->ndo_get_stats(b.dev);
                bad_page += chip_page_when_unlocked(b) != 0;
                if (i % 2)
                    dev_mc_del(b.dev, group);
                else
                    dev_mc_add(b.dev, group);
                bad_page += chip_page_when_unlocked(b) != 0;
                std::this_thread::yield();
            }
            dev_mc_del(b.dev, group);
        });

        sender.join();
        wire.join();
        stop_side = true;
        side.join();
        kernel::wait_irq_idle(irq);

        auto sent = b.chip.take_sent();
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(total));
        for (int i = 0; i < total; ++i)
            ASSERT_EQ(sequence_of(sent[static_cast<std::size_t>(i)]), static_cast<std::uint32_t>(i));

        // What reached the stack is what the chip stored, in order.
        std::vector<frame> got;
        for (;;) {
            b.chip.raise_status(0x01);
            kernel::wait_irq_idle(irq);
            auto more = kernel::take_received();
            if (more.empty())
                break;
            for (auto& f : more)
                got.push_back(f.data);
        }
        EXPECT_EQ(got, injected);

        EXPECT_EQ(bad_depth, 0);
        EXPECT_EQ(bad_page, 0);
        EXPECT_EQ(kernel::irq_depth(irq), 0);
        EXPECT_EQ(b.ei.tx1(), 0);
        EXPECT_EQ(b.ei.tx2(), 0);
        EXPECT_EQ(b.stats()->tx_packets, static_cast<unsigned long>(total));
        EXPECT_EQ(kernel::log_count("trigger_send() called with the transmitter busy"), 0);
        std::printf("sent %d, received %zu, overruns %lu, missed %lu, refused interrupts %d\n", total,
                    got.size(), b.stats()->rx_over_errors, b.stats()->rx_missed_errors,
                    kernel::log_count("Interrupted while interrupts are masked"));
    }
    kernel::take_received();
    EXPECT_EQ(kernel::outstanding_blocks(), blocks);
}

// The filter reload reads the device's multicast list. One thread adds and
// removes groups (freeing their entries) while others reopen the device,
// run the transmit timeout and switch the receive mode, each of which
// reloads the filter; under the thread sanitizer any reload that reads the
// list outside its lock is reported.
TEST(VeskStress, FilterReloadsWhileTheMulticastListChanges)
{
    auto blocks = kernel::outstanding_blocks();
    {
        board b;
        ASSERT_EQ(b.open(), 0);
        const int rounds = 400;
        std::atomic<int> running{3};

        std::thread lists([&] {
            std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x00};
            for (int i = 0; running > 0; ++i) {
                group[5] = static_cast<std::uint8_t>(i % 8);
                dev_mc_add(b.dev, group);
                group[5] = static_cast<std::uint8_t>((i + 4) % 8);
                dev_mc_del(b.dev, group);
            }
            for (int k = 0; k < 8; ++k) {
                group[5] = static_cast<std::uint8_t>(k);
                while (dev_mc_del(b.dev, group) == 0) {
                }
            }
        });
        std::thread opener([&] {
            for (int i = 0; i < rounds; ++i) {
                rtnl_lock();
                dev_close(b.dev);
                dev_open(b.dev);
                rtnl_unlock();
            }
            --running;
        });
        std::thread timeout([&] {
            for (int i = 0; i < rounds; ++i)
                b.dev->netdev_ops->ndo_tx_timeout(b.dev, 0);
            --running;
        });
        std::thread rx_mode([&] {
            for (int i = 0; i < rounds; ++i) {
                rtnl_lock();
                dev_set_allmulti(b.dev, 1);
                dev_set_promiscuity(b.dev, 1);
                dev_set_promiscuity(b.dev, -1);
                dev_set_allmulti(b.dev, -1);
                rtnl_unlock();
            }
            --running;
        });
        opener.join();
        timeout.join();
        rx_mode.join();
        lists.join();

        // Every group gone and every mode switched back: the last reload
        // left an empty filter and broadcast-only reception.
        EXPECT_EQ(netdev_mc_count(b.dev), 0);
        b.dev->netdev_ops->ndo_set_rx_mode(b.dev);
        const auto chip = b.chip.state();
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(chip.multicast[i], 0) << i;
        EXPECT_EQ(chip.rx_config, 0x04);
        EXPECT_EQ(chip.page, 0);
    }
    EXPECT_EQ(kernel::outstanding_blocks(), blocks);
}

TEST(VeskStress, DevicesAllocatedAtOnceShowTheBannerOnce)
{
    kernel::clear_log();
    ASSERT_EQ(kernel::load_module("Vesk", "msg_enable=1"), 0);
    auto alloc = reinterpret_cast<net_device* (*)(int)>(kernel::module_symbol("Vesk", "__alloc_ei_netdev"));
    std::atomic<bool> go{false};
    std::vector<net_device*> devices(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            devices[static_cast<std::size_t>(i)] = alloc(0);
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(kernel::log_count("Vesk:v1.10cvs 9/23/94"), 1);
    for (net_device* d : devices)
        free_netdev(d);
    EXPECT_EQ(kernel::unload_module("Vesk"), 0);
}

} // namespace
