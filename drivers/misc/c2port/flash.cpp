/* Target transactions: identification reads and the flash programming
 * interface, reached through the flash data register. */
#include "wire.h"

#include "olvek/delay.h"
#include "olvek/errno.h"
#include "olvek/string.h"

namespace {

/* Flash control values that enable programming, in this order. */
constexpr u8 FLASH_ENABLE_FIRST = 0x02;
constexpr u8 FLASH_ENABLE_SECOND = 0x01;
/* The target needs this long after the enable sequence. */
constexpr int FLASH_ENABLE_DELAY_MS = 25;

constexpr u8 ERASE_CONFIRMATION[] = {0xDE, 0xAD, 0xA5};

int read_command_status(c2port_device *dev)
{
    u8 status = 0;
    int ret = c2port_read_dr(dev, &status);
    if (ret < 0)
        return ret;
    return status == c2_reply_ok ? 0 : -EBUSY;
}

/* A byte the target did not take shows up in the poll that follows, so
 * the data write's own result is not looked at. */
int write_and_wait_taken(c2port_device *dev, u8 byte)
{
    c2port_write_dr(dev, byte);
    return c2port_poll_in_busy(dev);
}

int flash_command(c2port_device *dev, u8 command)
{
    c2port_write_ar(dev, c2_flash_data_register);
    int ret = write_and_wait_taken(dev, command);
    if (ret < 0)
        return ret;
    ret = c2port_poll_out_ready(dev);
    if (ret < 0)
        return ret;
    return read_command_status(dev);
}

/* Address and length of a block read or write; the target answers the
 * last one with a status. */
int block_parameters(c2port_device *dev, loff_t offset, size_t n)
{
    const u8 params[] = {u8((offset >> 8) & 0xFF), u8(offset & 0xFF), u8(n)};
    for (u8 param : params) {
        int ret = write_and_wait_taken(dev, param);
        if (ret < 0)
            return ret;
    }
    int ret = c2port_poll_out_ready(dev);
    if (ret < 0)
        return ret;
    return read_command_status(dev);
}

/* Block read or block write of n bytes at offset, up to the target's
 * acceptance of its parameters. */
int start_block(c2port_device *dev, u8 command, loff_t offset, size_t n)
{
    int ret = flash_command(dev, command);
    if (ret < 0)
        return ret;
    return block_parameters(dev, offset, n);
}

size_t block_length(const c2port_device *dev, loff_t offset, size_t count)
{
    size_t left = c2port_addressable_flash(dev) - u64(offset);
    size_t n = count < c2_max_transfer ? count : c2_max_transfer;
    return n < left ? n : left;
}

ssize_t show_register(c2port_device *dev, u8 reg, char *buf)
{
    u8 data = 0;
    c2port_write_ar(dev, reg);
    int ret = c2port_read_dr(dev, &data);
    if (ret < 0)
        return ret;
    return sprintf(buf, "%d\n", data);
}

} // namespace

/* Both fields are 16 bits, so the product always fits 32 unsigned bits. */
u32 c2port_flash_size(const c2port_device *dev)
{
    return u32(dev->ops->blocks_num) * dev->ops->block_size;
}

u32 c2port_addressable_flash(const c2port_device *dev)
{
    u32 size = c2port_flash_size(dev);
    return size < C2PORT_ADDRESSABLE_FLASH ? size : C2PORT_ADDRESSABLE_FLASH;
}

ssize_t __c2port_show_dev_id(c2port_device *dev, char *buf)
{
    return show_register(dev, c2_device_id_register, buf);
}

ssize_t __c2port_show_rev_id(c2port_device *dev, char *buf)
{
    return show_register(dev, c2_revision_id_register, buf);
}

int __c2port_store_flash_access(c2port_device *dev, int status)
{
    if (!(c2port_flags(dev) & c2port_flag_access))
        return -EBUSY;

    c2port_set_flag(dev, c2port_flag_flash_access, status != 0);
    if (status == 0)
        return 0;

    c2port_write_ar(dev, c2_flash_control_register);
    int ret = c2port_write_dr(dev, FLASH_ENABLE_FIRST);
    if (ret < 0)
        return ret;
    ret = c2port_write_dr(dev, FLASH_ENABLE_SECOND);
    if (ret < 0)
        return ret;

    for (int i = 0; i < FLASH_ENABLE_DELAY_MS; ++i)
        mdelay(1);
    return 0;
}

/* Past the 16-bit address range a block would land at the start of the
 * flash again, so reads stop there. */
ssize_t __c2port_read_flash_data(c2port_device *dev, char *buffer, loff_t offset, size_t count)
{
    if (offset < 0)
        return -EINVAL;
    if (u64(offset) >= c2port_addressable_flash(dev))
        return 0;
    size_t n = block_length(dev, offset, count);
    if (n == 0)
        return 0;

    int ret = start_block(dev, c2_cmd_block_read, offset, n);
    if (ret < 0)
        return ret;

    for (size_t i = 0; i < n; ++i) {
        ret = c2port_poll_out_ready(dev);
        if (ret < 0)
            return ret;
        ret = c2port_read_dr(dev, reinterpret_cast<u8 *>(&buffer[i]));
        if (ret < 0)
            return ret;
    }
    return ssize_t(n);
}

/* A block of length 0 is never sent: the target could take the length
 * field as a longer block. */
ssize_t __c2port_write_flash_data(c2port_device *dev, const char *buffer, loff_t offset,
                                  size_t count)
{
    if (offset < 0 || u64(offset) >= c2port_addressable_flash(dev))
        return -EINVAL;
    size_t n = block_length(dev, offset, count);
    if (n == 0)
        return 0;

    int ret = start_block(dev, c2_cmd_block_write, offset, n);
    if (ret < 0)
        return ret;

    for (size_t i = 0; i < n; ++i) {
        ret = c2port_write_dr(dev, u8(buffer[i]));
        if (ret < 0)
            return ret;
        ret = c2port_poll_in_busy(dev);
        if (ret < 0)
            return ret;
    }
    ret = c2port_poll_out_ready(dev);
    if (ret < 0)
        return ret;
    return ssize_t(n);
}

int __c2port_write_flash_erase(c2port_device *dev)
{
    int ret = flash_command(dev, c2_cmd_device_erase);
    if (ret < 0)
        return ret;
    for (u8 byte : ERASE_CONFIRMATION) {
        ret = write_and_wait_taken(dev, byte);
        if (ret < 0)
            return ret;
    }
    return c2port_poll_out_ready(dev);
}
