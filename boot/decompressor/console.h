// The decompressor's early console: a polled 8250/16550 serial port chosen
// from the command line, and the VGA text screen the loader described.
#pragma once

#include "arch/x86/types.h"

namespace boot {

struct port_access_ops {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};

u8 port_read8(u16 port);
void port_write8(u8 value, u16 port);
void port_write16(u16 value, u16 port);

// Console state, set by decompressor main before the first output.
extern port_access_ops port_ops;
extern u32 serial_port_base;
extern u32 screen_rows;
extern u32 screen_columns;
extern u64 video_memory;
extern u32 video_port;

inline constexpr u32 legacy_serial_ports[2] = {0x3F8, 0x2F8};

void uart_send_char(char c);
void screen_scroll_up();
void console_write(const char* text);
void console_write_hex(u64 value);
void boot_warn(const char* message);
[[noreturn]] void boot_fatal(const char* message);
void serial_port_setup(u32 base, s32 speed);
void early_console_from_cmdline();

} // namespace boot
