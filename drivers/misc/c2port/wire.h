/* The C2 wire: bit-banged frames and the target transactions built from
 * them. Every function here runs with the port's mutex held. */
#pragma once

#include "c2port.h"
#include "olvek/sysfs.h"

/* Target registers. */
enum {
    C2PORT_DEVICE_ID = 0x00,
    C2PORT_REVISION_ID = 0x01,
    C2PORT_FPCTL = 0x02,
    C2PORT_FPDAT = 0xB4,
};

/* Flash programming commands, the status that accepts them and the
 * confirmation bytes of a device erase. */
enum {
    C2PORT_DEVICE_ERASE = 0x03,
    C2PORT_BLOCK_READ = 0x06,
    C2PORT_BLOCK_WRITE = 0x07,
    C2PORT_COMMAND_OK = 0x0D,
};

/* Interface status, as an address read returns it. */
enum {
    C2PORT_OUT_READY = 0x01, /* a byte waits in the data register */
    C2PORT_IN_BUSY = 0x02,   /* the target has not taken the last byte */
};

/* Largest block moved by one block read or block write. */
#define C2PORT_MAX_TRANSFER 128

/* Flash addresses on the wire are 16 bits wide. */
#define C2PORT_ADDRESSABLE_FLASH 0x10000u

void c2port_strobe_ck(struct c2port_device *dev);
void c2port_write_ar(struct c2port_device *dev, u8 addr);
int c2port_read_ar(struct c2port_device *dev, u8 *addr);
int c2port_write_dr(struct c2port_device *dev, u8 data);
int c2port_read_dr(struct c2port_device *dev, u8 *data);
int c2port_poll_in_busy(struct c2port_device *dev);
int c2port_poll_out_ready(struct c2port_device *dev);
void c2port_reset(struct c2port_device *dev);

/* Size of the flash as the bus driver describes it. */
u32 c2port_flash_size(const struct c2port_device *dev);
/* The part of it that 16-bit wire addresses reach. */
u32 c2port_addressable_flash(const struct c2port_device *dev);

ssize_t __c2port_show_dev_id(struct c2port_device *dev, char *buf);
ssize_t __c2port_show_rev_id(struct c2port_device *dev, char *buf);
int __c2port_store_flash_access(struct c2port_device *dev, int status);
ssize_t __c2port_read_flash_data(struct c2port_device *dev, char *buffer, loff_t offset,
                                 size_t count);
ssize_t __c2port_write_flash_data(struct c2port_device *dev, const char *buffer, loff_t offset,
                                  size_t count);
int __c2port_write_flash_erase(struct c2port_device *dev);
