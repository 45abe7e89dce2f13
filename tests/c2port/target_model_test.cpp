// The C2 target model on its own, driven pin by pin with frames written
// out from the interface description, so that the class's tests rest on a
// model that behaves like the device.
#include <gtest/gtest.h>

#include "c2_bus.h"
#include "c2_target.h"
#include "olvek/irqflags.h"

namespace c2model {
namespace {

// A host at the pins, with its own clock in nanoseconds.
struct pins {
    explicit pins(const c2_target::config& cfg) : target(cfg) {}

    c2_target target;
    std::uint64_t now = 0;
    bool host_drives = false;
    bool d = false;
    unsigned target_drove_while_host_did = 0;

    bool c2d() const
    {
        if (host_drives)
            return d;
        return target.drives_c2d() && target.c2d_level();
    }
    void clock(bool level, std::uint64_t hold_ns)
    {
        target.clock(level, c2d(), now);
        if (host_drives && target.drives_c2d())
            ++target_drove_while_host_did;
        now += hold_ns;
    }
    void strobe(std::uint64_t low_ns = 1000)
    {
        clock(false, low_ns);
        clock(true, 1000);
    }
    void send(unsigned value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            d = (value >> i) & 1;
            strobe();
        }
    }
    unsigned receive(int bits)
    {
        unsigned value = 0;
        for (int i = 0; i < bits; ++i) {
            strobe();
            value |= unsigned(c2d()) << i;
        }
        return value;
    }
    // START, then INS sent first bit first.
    void head(unsigned ins)
    {
        host_drives = false;
        strobe();
        host_drives = true;
        send(ins, 2);
    }
    bool wait()
    {
        host_drives = false;
        for (int i = 0; i < 40; ++i) {
            strobe();
            if (c2d())
                return true;
        }
        return false;
    }
    void write_address(std::uint8_t a)
    {
        head(0b11);
        send(a, 8);
        host_drives = false;
        strobe();
    }
    std::uint8_t read_status()
    {
        head(0b10);
        host_drives = false;
        auto v = std::uint8_t(receive(8));
        strobe();
        return v;
    }
    void write_data(std::uint8_t v)
    {
        head(0b01);
        send(0, 2);
        send(v, 8);
        EXPECT_TRUE(wait());
        strobe();
    }
    std::uint8_t read_data()
    {
        head(0b00);
        send(0, 2);
        EXPECT_TRUE(wait());
        auto v = std::uint8_t(receive(8));
        strobe();
        return v;
    }
    void enable_programming()
    {
        write_address(c2_target::REG_FLASH_CONTROL);
        write_data(0x02);
        write_data(0x01);
        now += c2_target::FLASH_ENABLE_NS;
    }
};

TEST(TargetModel, IdentificationRegisters)
{
    c2_target::config cfg;
    cfg.device_id = 0xA6;
    cfg.revision_id = 0x13;
    pins p(cfg);
    p.write_address(c2_target::REG_DEVICE_ID);
    EXPECT_EQ(p.read_data(), 0xA6);
    p.write_address(c2_target::REG_REVISION_ID);
    EXPECT_EQ(p.read_data(), 0x13);
    EXPECT_EQ(p.target.count().address_writes, 2u);
    EXPECT_EQ(p.target.count().data_reads, 2u);
    EXPECT_EQ(p.target_drove_while_host_did, 0u);
}

TEST(TargetModel, ALongLowClockResets)
{
    pins p(c2_target::config{});
    p.write_address(c2_target::REG_REVISION_ID);
    p.strobe(19'000);
    EXPECT_EQ(p.target.count().resets, 0u);
    p.strobe(20'000);
    EXPECT_EQ(p.target.count().resets, 1u);
    // After the reset the address register is 0 again and a frame starts
    // cleanly: the strobe of 19 us had been taken as a START.
    EXPECT_EQ(p.read_data(), c2_target::config{}.device_id);
}

TEST(TargetModel, StatusOfTheFlashDataRegister)
{
    c2_target::config cfg;
    cfg.in_busy_reads = 3;
    cfg.out_ready_reads = 2;
    pins p(cfg);
    p.enable_programming();
    p.write_address(c2_target::REG_FLASH_DATA);
    p.write_data(c2_target::CMD_BLOCK_READ);
    std::vector<std::uint8_t> status;
    for (int i = 0; i < 6; ++i)
        status.push_back(p.read_status());
    // Three reads busy; the byte is taken at the third; two reads later
    // the answer is there.
    EXPECT_EQ(status, (std::vector<std::uint8_t>{2, 2, 2, 0, 0, 1}));
    EXPECT_EQ(p.read_data(), c2_target::REPLY_OK);
    EXPECT_EQ(p.read_status(), 0);
}

TEST(TargetModel, LostBytesAndGarbage)
{
    c2_target::config cfg;
    cfg.in_busy_reads = 5;
    pins p(cfg);
    p.enable_programming();
    p.write_address(c2_target::REG_FLASH_DATA);
    p.write_data(c2_target::CMD_DEVICE_ERASE);
    p.write_data(0xDE); // still busy with the command
    EXPECT_EQ(p.target.count().lost_bytes, 1u);
    p.read_data(); // nothing there yet
    EXPECT_EQ(p.target.count().garbage_reads, 1u);
}

TEST(TargetModel, CommandsNeedTheEnableSequenceAndItsDelay)
{
    pins p(c2_target::config{});
    p.write_address(c2_target::REG_FLASH_CONTROL);
    p.write_data(0x02);
    p.write_data(0x01);
    p.now += c2_target::FLASH_ENABLE_NS / 2;
    p.write_address(c2_target::REG_FLASH_DATA);
    p.write_data(c2_target::CMD_BLOCK_READ);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p.read_status() & c2_target::STATUS_OUT_READY, 0);
    EXPECT_EQ(p.target.count().ignored_commands, 1u);
    EXPECT_TRUE(p.target.commands().empty());

    p.now += c2_target::FLASH_ENABLE_NS / 2;
    p.write_data(c2_target::CMD_BLOCK_READ);
    p.read_status();
    p.read_status();
    EXPECT_EQ(p.read_data(), c2_target::REPLY_OK);
}

TEST(TargetModel, BlockWriteOnlyClearsBitsAndBlockReadReturnsThem)
{
    c2_target::config cfg;
    cfg.fill = 0xF0;
    cfg.in_busy_reads = 0;
    cfg.out_ready_reads = 0;
    pins p(cfg);
    p.enable_programming();
    p.write_address(c2_target::REG_FLASH_DATA);
    auto command = [&](std::uint8_t cmd, std::vector<std::uint8_t> params) {
        p.write_data(cmd);
        EXPECT_EQ(p.read_data(), c2_target::REPLY_OK);
        for (auto b : params)
            p.write_data(b);
        return p.read_data();
    };
    EXPECT_EQ(command(c2_target::CMD_BLOCK_WRITE, {0x01, 0x00, 2}), c2_target::REPLY_OK);
    p.write_data(0x3C);
    p.write_data(0xFF);
    EXPECT_EQ(command(c2_target::CMD_BLOCK_READ, {0x01, 0x00, 2}), c2_target::REPLY_OK);
    EXPECT_EQ(p.read_data(), 0x30);
    EXPECT_EQ(p.read_data(), 0xF0);
    // A block that leaves the flash is refused.
    EXPECT_EQ(command(c2_target::CMD_BLOCK_READ, {0x3F, 0xFF, 2}), c2_target::REPLY_REFUSED);
    EXPECT_EQ(p.target_drove_while_host_did, 0u);
}

// The bus stand-in itself: what it records when a host misbehaves.
TEST(BusModel, StrayOperationsContentionAndUnmaskedEdges)
{
    c2_bus bus(std::make_unique<c2_target>(c2_target::config{}), 512, 32);
    c2port_device dev{};
    dev.ops = bus.ops();
    c2port_ops& ops = *bus.ops();

    ops.c2d_set(&dev, 1);  // lines not handed over
    ops.c2ck_set(&dev, 1); // preparing the clock is allowed
    ops.c2ck_set(&dev, 0);
    ops.c2ck_set(&dev, 1);
    EXPECT_EQ(bus.count().stray_ops, 2u);
    EXPECT_EQ(bus.target()->count().rising_edges, 0u);

    ops.access(&dev, 1);
    auto strobe = [&](bool masked) {
        if (masked)
            local_irq_disable();
        ops.c2ck_set(&dev, 0);
        ops.c2ck_set(&dev, 1);
        if (masked)
            local_irq_enable();
    };
    strobe(true); // START
    ops.c2d_dir(&dev, 0);
    ops.c2d_set(&dev, 0);
    strobe(true);
    ops.c2d_set(&dev, 1);
    strobe(true); // an address read; the host forgets to release C2D
    EXPECT_EQ(bus.count().contentions, 0u);
    strobe(false);
    EXPECT_EQ(bus.count().contentions, 1u);
    EXPECT_EQ(bus.count().unmasked_edges, 2u);
    ops.c2d_dir(&dev, 1);
    EXPECT_EQ(bus.target()->count().address_reads, 1u);
}

} // namespace
} // namespace c2model
