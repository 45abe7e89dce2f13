/* C2 frames, bit-banged one clock pulse at a time through the bus
 * driver's line operations. Bits go least significant first. */
#include "wire.h"

#include "olvek/delay.h"
#include "olvek/errno.h"
#include "olvek/irqflags.h"

namespace {

/* Instruction codes, as sent: first bit, then second bit. */
struct instruction {
    int first, second;
};
constexpr instruction INS_DATA_READ{0, 0};
constexpr instruction INS_DATA_WRITE{1, 0};
constexpr instruction INS_ADDRESS_READ{0, 1};
constexpr instruction INS_ADDRESS_WRITE{1, 1};

/* Strobes of a WAIT before the frame is given up. */
constexpr int WAIT_TRIES = 20;
constexpr int IN_BUSY_TRIES = 20;
/* A target erasing its flash holds OutReady clear for a long time. */
constexpr int OUT_READY_TRIES = 10000;

enum { C2D_DRIVEN = 0, C2D_RELEASED = 1 };

void send_bit(c2port_device *dev, int bit)
{
    dev->ops->c2d_set(dev, bit);
    c2port_strobe_ck(dev);
}

void send_bits(c2port_device *dev, unsigned int value, int count)
{
    for (int i = 0; i < count; ++i)
        send_bit(dev, (value >> i) & 1);
}

u8 receive_byte(c2port_device *dev)
{
    u8 value = 0;
    for (int i = 0; i < 8; ++i) {
        value >>= 1;
        c2port_strobe_ck(dev);
        if (dev->ops->c2d_get(dev))
            value |= 0x80;
    }
    return value;
}

/* START and the instruction: a strobe with C2D still released, then the
 * host takes C2D. */
void frame_head(c2port_device *dev, instruction ins)
{
    c2port_strobe_ck(dev);
    dev->ops->c2d_dir(dev, C2D_DRIVEN);
    send_bit(dev, ins.first);
    send_bit(dev, ins.second);
}

/* Data frames carry one byte: LENGTH 0. */
void data_frame_head(c2port_device *dev, instruction ins)
{
    frame_head(dev, ins);
    send_bits(dev, 0, 2);
}

/* The target holds C2D low until it is ready. On a timeout the frame is
 * abandoned without STOP. */
int wait_for_target(c2port_device *dev)
{
    for (int i = 0; i < WAIT_TRIES; ++i) {
        c2port_strobe_ck(dev);
        if (dev->ops->c2d_get(dev))
            return 0;
        udelay(1);
    }
    return -EIO;
}

void stop(c2port_device *dev)
{
    c2port_strobe_ck(dev);
}

int poll_status(c2port_device *dev, u8 bit, bool want_set, int tries)
{
    for (int i = 0; i < tries; ++i) {
        u8 status;
        c2port_read_ar(dev, &status);
        if (((status & bit) != 0) == want_set)
            return 0;
        udelay(1);
    }
    return -EIO;
}

/* A low phase that nothing on this processor may stretch: a long enough
 * low clock resets the target. */
void clock_low(c2port_device *dev, unsigned long low_us)
{
    local_irq_disable();
    dev->ops->c2ck_set(dev, 0);
    udelay(low_us);
    dev->ops->c2ck_set(dev, 1);
    local_irq_enable();
    udelay(1);
}

} // namespace

void c2port_strobe_ck(c2port_device *dev)
{
    clock_low(dev, 1);
}

void c2port_write_ar(c2port_device *dev, u8 addr)
{
    frame_head(dev, INS_ADDRESS_WRITE);
    send_bits(dev, addr, 8);
    dev->ops->c2d_dir(dev, C2D_RELEASED);
    stop(dev);
}

int c2port_read_ar(c2port_device *dev, u8 *addr)
{
    frame_head(dev, INS_ADDRESS_READ);
    dev->ops->c2d_dir(dev, C2D_RELEASED);
    *addr = receive_byte(dev);
    stop(dev);
    return 0;
}

int c2port_write_dr(c2port_device *dev, u8 data)
{
    data_frame_head(dev, INS_DATA_WRITE);
    send_bits(dev, data, 8);
    dev->ops->c2d_dir(dev, C2D_RELEASED);
    int ret = wait_for_target(dev);
    if (ret < 0)
        return ret;
    stop(dev);
    return 0;
}

int c2port_read_dr(c2port_device *dev, u8 *data)
{
    data_frame_head(dev, INS_DATA_READ);
    dev->ops->c2d_dir(dev, C2D_RELEASED);
    int ret = wait_for_target(dev);
    if (ret < 0)
        return ret;
    *data = receive_byte(dev);
    stop(dev);
    return 0;
}

int c2port_poll_in_busy(c2port_device *dev)
{
    return poll_status(dev, c2_in_busy, false, IN_BUSY_TRIES);
}

int c2port_poll_out_ready(c2port_device *dev)
{
    return poll_status(dev, c2_out_ready, true, OUT_READY_TRIES);
}

/* Only this pulse holds the clock low long enough to reset the target. */
void c2port_reset(c2port_device *dev)
{
    clock_low(dev, 25);
}
