// The decompressor's early console: a polled 8250/16550 serial port chosen
// from the command line, and the VGA text screen the loader described. On
// top of them the two reporting routines of every decompressor part:
// boot_warn (print and go on) and boot_fatal (print and halt for ever).
#pragma once

#include "arch/x86/types.h"
#include "decompressor/serial_options.h"

namespace boot {

// Port I/O as the console, the serial set-up and the entropy timer reach it.
struct port_access_table {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};

// One IN or OUT instruction each; decompressor main puts them in the table.
u8 port_read8(u16 port);
void port_write8(u8 value, u16 port);
void port_write16(u16 value, u16 port);

// Console state. Decompressor main sets the table and the screen before the
// first output; until then everything is zero and nothing is printed.
extern port_access_table port_access_ops;
extern u32 serial_port_base;   // 0: no serial output
extern u32 screen_rows;        // either 0: no screen output
extern u32 screen_columns;
extern u64 video_memory;       // text memory (0xB8000, or 0xB0000 for mode 7)
extern u32 video_port;         // CRT-controller index port; data port one above

// I/O bases of ttyS0 and ttyS1.
extern const u32 legacy_serial_ports[2];

// Each text window (0xB0000 and 0xB8000) is 32 KiB.
inline constexpr u64 TEXT_WINDOW_BYTES = 0x8000;

void uart_send_char(char c);
void screen_scroll_up();
void console_write(const char* text);
void console_write_hex(u64 value);
void boot_warn(const char* message);
[[noreturn]] void boot_fatal(const char* message);

// Programs the UART at base for 8N1 at speed bit/s without interrupts or
// FIFO and makes it the console. A speed outside 1..115200 gets 9600; a
// base of 0 or above SERIAL_HIGHEST_BASE names no port and is ignored.
void serial_port_setup(u32 base, s32 speed);
// Chooses the serial console from "earlyprintk", else from "console".
void early_console_from_cmdline();

} // namespace boot
