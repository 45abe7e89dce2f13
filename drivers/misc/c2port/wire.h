/* The C2 wire: bit-banged frames and the target transactions built from
 * them. Every function here runs with the port's mutex held. */
#pragma once

#include "c2port.h"
#include "olvek/sysfs.h"

/* Target registers. */
enum {
    c2_device_id_register = 0x00,
    c2_revision_id_register = 0x01,
    c2_flash_control_register = 0x02,
    c2_flash_data_register = 0xB4,
};

/* Flash programming commands and the status that accepts a command and
 * its parameters. */
enum {
    c2_cmd_device_erase = 0x03,
    c2_cmd_block_read = 0x06,
    c2_cmd_block_write = 0x07,
    c2_reply_ok = 0x0D,
};

/* Interface status, as an address read returns it. */
enum {
    c2_out_ready = 0x01, /* a byte waits in the data register */
    c2_in_busy = 0x02,   /* the target has not taken the last byte */
};

/* Largest block moved by one block read or block write. */
constexpr size_t c2_max_transfer = 128;

/* "access" and "flash_access" are bits 0 and 1 of the record's first word.
 * Handlers test them before they take the port's mutex and the plain
 * readers never take it, so the word is only read and changed whole and
 * atomically (changes still happen under the mutex). */
constexpr unsigned int c2port_flag_access = 1u << 0;
constexpr unsigned int c2port_flag_flash_access = 1u << 1;
unsigned int c2port_flags(const struct c2port_device *dev);
void c2port_set_flag(struct c2port_device *dev, unsigned int flag, bool on);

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
