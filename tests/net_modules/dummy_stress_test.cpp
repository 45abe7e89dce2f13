// Eight tasks on eight virtual processors send through one dummy device at
// once; the per-processor counters must add up exactly. Built with the
// thread sanitizer in its configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/loader.h"
#include "kernel/memory.h"
#include "kernel/net.h"
#include "kernel/task.h"
#include "olvek/net_namespace.h"
#include "olvek/rtnetlink.h"

namespace {

// The same number bounds the virtual processors, so each thread has one to itself and its index is
// also its processor number.
constexpr int tasks = 8;

int frames_per_task()
{
    // DUMMY_STRESS_FRAMES scales the run. atoi turns text that is not a number into 0 frames, and
    // unset means 100000.
    const char* env = std::getenv("DUMMY_STRESS_FRAMES");
    return env ? std::atoi(env) : 100000;
}

TEST(DummyStress, EightProcessorsCountExactly)
{
    auto blocks_before = kernel::outstanding_blocks();
    ASSERT_EQ(kernel::load_module("dummy"), 0);
    net_device* dev = kernel::find_device(&init_net, "dummy0");
    ASSERT_NE(dev, nullptr);
    rtnl_lock();
    ASSERT_EQ(dev_open(dev), 0);
    rtnl_unlock();

    const int frames = frames_per_task();
    std::vector<std::thread> threads;
    std::vector<int> refused(tasks, 0);
    for (int cpu = 0; cpu < tasks; ++cpu) {
        // cpu is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, cpu] {
            kernel::set_cpu(cpu);
            for (int i = 0; i < frames; ++i) {
                sk_buff* skb = alloc_skb(128, GFP_KERNEL);
                // Lengths run from 60 to 67 bytes, one per processor. At 100000 frames the byte
                // total is 100000 * 508 = 50800000.
                skb_put(skb, 60 + static_cast<unsigned>(cpu));
                skb->dev = dev;
                // Each thread writes its own element only, so the vector needs no lock.
                refused[cpu] += dev_queue_xmit(skb) != NETDEV_TX_OK;
            }
        });
    }
    for (auto& t : threads)
        t.join();

    // Read only after the joins, when no sender can still be counting.
    rtnl_link_stats64 stats;
    dev_get_stats(dev, &stats);
    std::uint64_t bytes = 0;
    for (int cpu = 0; cpu < tasks; ++cpu) {
        EXPECT_EQ(refused[cpu], 0);
        bytes += static_cast<std::uint64_t>(frames) * (60 + cpu);
    }
    EXPECT_EQ(stats.tx_packets, static_cast<std::uint64_t>(tasks) * frames);
    EXPECT_EQ(stats.tx_bytes, bytes);
    EXPECT_EQ(stats.rx_packets, 0u);

    ASSERT_EQ(kernel::unload_module("dummy"), 0);
    EXPECT_EQ(kernel::outstanding_blocks(), blocks_before);
}

} // namespace
