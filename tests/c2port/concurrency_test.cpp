// Ports used from several threads: independent ports at once, concurrent
// registrations, and handlers racing "access" 0 and unregistration.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "c2port_fixture.h"
#include "kernel/sysfs.h"
#include "olvek/err.h"

namespace c2test {
namespace {

using Concurrency = C2PortTest;
using namespace std::chrono_literals;

// Stops the first C2D sample of a transaction (port mutex held) until the
// test opens it.
class gate {
public:
    void arm(c2_bus& bus)
    {
        bus.on_sample = [this] {
            std::unique_lock guard(lock_);
            if (!armed_)
                return;
            armed_ = false;
            entered_ = true;
            changed_.notify_all();
            changed_.wait(guard, [this] { return open_; });
        };
        armed_ = true;
    }
    void wait_entered()
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return entered_; });
    }
    void open()
    {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false, entered_ = false, open_ = false;
};

bool has_waiters(c2port_device* dev)
{
    return __atomic_load_n(&dev->mutex.rtmutex.state, __ATOMIC_ACQUIRE) == 2;
}

void wait_for_waiters(c2port_device* dev)
{
    while (!has_waiters(dev))
        std::this_thread::sleep_for(1ms);
}

TEST_F(Concurrency, TwoPortsDrivenFromTwoThreadsAtOnce)
{
    constexpr std::size_t size = 4096;
    c2_target::config a_cfg, b_cfg;
    a_cfg.device_id = 11;
    b_cfg.device_id = 22;
    a_cfg.flash_bytes = b_cfg.flash_bytes = size;
    port& a = add_port(a_cfg, 256, 16, "a");
    port& b = add_port(b_cfg, 256, 16, "b");
    auto a_image = random_image(size, 10);
    auto b_image = random_image(size, 11);

    auto session = [&](port& p, const std::vector<std::uint8_t>& image, std::string* id,
                       std::vector<std::uint8_t>* back) {
        write_text(p.file("access"), "1");
        write_text(p.file("reset"), "1");
        *id = read_text(p.file("dev_id"));
        write_text(p.file("flash_access"), "1");
        write_text(p.file("flash_erase"), "1");
        program(p, image);
        *back = read_back(p, size);
    };
    std::string a_id, b_id;
    std::vector<std::uint8_t> a_back, b_back;
    std::thread ta(session, std::ref(a), std::cref(a_image), &a_id, &a_back);
    std::thread tb(session, std::ref(b), std::cref(b_image), &b_id, &b_back);
    ta.join();
    tb.join();

    EXPECT_EQ(a_id, "11\n");
    EXPECT_EQ(b_id, "22\n");
    EXPECT_EQ(a_back, a_image);
    EXPECT_EQ(b_back, b_image);
    for (port* p : {&a, &b}) {
        // One reset each: neither port's pulses were stretched by the other.
        EXPECT_EQ(p->target().count().resets, 1u);
        EXPECT_EQ(p->bus->count().contentions, 0u);
        EXPECT_EQ(p->target().count().garbage_reads, 0u);
        EXPECT_EQ(p->target().count().lost_bytes, 0u);
    }
}

TEST_F(Concurrency, ConcurrentRegistrationsGiveEachFileItsOwnSize)
{
    constexpr int threads = 4;
    for (int round = 0; round < 10; ++round) {
        std::vector<std::unique_ptr<c2_bus>> buses;
        for (int i = 0; i < threads; ++i)
            buses.push_back(std::make_unique<c2_bus>(nullptr, 128, std::uint16_t(8 * (i + 1))));
        std::vector<c2port_device*> devs(threads);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] { devs[i] = register_port("racer", buses[i]->ops()); });
        for (auto& w : workers)
            w.join();
        workers.clear();

        for (int i = 0; i < threads; ++i) {
            ASSERT_FALSE(IS_ERR_OR_NULL(devs[i]));
            std::string file = "/sys/class/c2port/c2port" + std::to_string(devs[i]->id) + "/flash_data";
            kernel::sysfs::file_stat st{};
            ASSERT_EQ(kernel::sysfs::stat(file, st), 0);
            EXPECT_EQ(st.size, 128u * 8 * (i + 1)) << "round " << round << " port " << i;
        }
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] { unregister_port(devs[i]); });
        for (auto& w : workers)
            w.join();
        EXPECT_TRUE(kernel::sysfs::list("/sys/class/c2port").empty());
    }
}

// A handler that passed the access test waits for the mutex while another
// writer switches access off: it must not drive the lines the bus driver
// has taken back.
TEST_F(Concurrency, AccessTakenBackWhileAHandlerWaits)
{
    int refused = 0;
    for (int round = 0; round < 5; ++round) {
        port& p = add_port(c2_target::config{}, 512, 32);
        ASSERT_EQ(write_text(p.file("access"), "1"), 1);
        gate g;
        g.arm(*p.bus);
        std::thread holder([&] { read_text(p.file("dev_id")); });
        g.wait_entered();

        std::thread off([&] { write_text(p.file("access"), "0"); });
        wait_for_waiters(p.dev);
        std::this_thread::sleep_for(5ms);
        long late = 0;
        std::vector<std::string> late_messages;
        std::thread reader([&] {
            outcome o = observe([&] {
                std::string text;
                return kernel::sysfs::read_text(p.file("rev_id"), text);
            });
            late = o.result;
            late_messages = o.messages;
        });
        std::this_thread::sleep_for(20ms);
        g.open();
        holder.join();
        off.join();
        reader.join();

        EXPECT_EQ(p.bus->count().stray_ops, 0u);
        EXPECT_FALSE(p.bus->handed_over());
        if (late == -16) {
            ++refused;
            EXPECT_TRUE(late_messages.empty());
        } else {
            EXPECT_EQ(late, 2); // it ran before access went off
        }
        remove_port(p);
    }
    // The waiting reader came after "access" 0 at least once.
    EXPECT_GT(refused, 0);
}

// Unregistration removes the device before it gives the id back, and waits
// for the handler that is running: a registration meanwhile gets another
// id instead of colliding on the device name.
TEST_F(Concurrency, UnregistrationWaitsForARunningHandlerAndHoldsTheId)
{
    c2_target::config cfg;
    cfg.device_id = 77;
    port& p = add_port(cfg, 512, 32);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    gate g;
    g.arm(*p.bus);
    std::string shown;
    std::thread reader([&] { shown = read_text(p.file("dev_id")); });
    g.wait_entered();

    std::atomic<bool> removed{false};
    c2port_device* dev = p.dev;
    p.dev = nullptr;
    std::thread remover([&] {
        unregister_port(dev);
        removed = true;
    });
    // The device leaves the tree at once; its removal waits for the reader.
    while (!kernel::sysfs::list("/sys/class/c2port").empty())
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(removed);

    port& q = add_port(c2_target::config{}, 512, 32, "meanwhile");
    ASSERT_NE(q.dev, nullptr);
    EXPECT_EQ(q.dev->id, 1);

    g.open();
    reader.join();
    remover.join();
    EXPECT_EQ(shown, "77\n");
    EXPECT_EQ(add_port(c2_target::config{}, 512, 32, "after").dev->id, 0);
}

} // namespace
} // namespace c2test
