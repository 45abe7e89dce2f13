// The setup program's console: characters to the BIOS screen and, once the
// command line asked for it, to a serial port; a small formatter; the port
// table every port access goes through.
#pragma once

#include "arch/x86/types.h"
#include "setup/rm_machine.h"

#include <stdarg.h>

namespace boot {

struct rm_port_access_table {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};
extern rm_port_access_table rm_port_access_ops;
extern u32 rm_console_port; // 0: no serial output

u8 rm_port_read8(u16 port);
void rm_port_write8(u8 value, u16 port);
void rm_port_write16(u16 value, u16 port);
void rm_port_delay();
inline void rm_io_pause() { rm_port_delay(); }

// A record with the carry flag preset, so that a service that leaves the
// flag alone reads as failed; DS, ES, FS and GS as they are now.
void rm_register_frame_init(rm_register_frame* frame);
// The common call: a fresh record with EAX, EBX, ECX and EDX set.
void rm_bios_call_with(u8 vector, u32 eax, u32 ebx, u32 ecx, u32 edx, rm_register_frame* out);

void rm_put_char(char c);
void rm_put_string(const char* s);

// Formatter flag bits.
enum : u32 {
    RM_FORMAT_ZERO_PAD = 1,
    RM_FORMAT_SIGNED = 2,
    RM_FORMAT_PLUS = 4,
    RM_FORMAT_SPACE = 8,
    RM_FORMAT_LEFT = 16,
    RM_FORMAT_SMALL = 32,
    RM_FORMAT_ALTERNATE = 64,
};

int rm_format_va(char* buffer, const char* format, va_list arguments);
int rm_format(char* buffer, const char* format, ...);
// Formats straight onto the console, without a buffer.
int rm_print(const char* format, ...);
char* rm_format_number(char* buffer, u32 value, int base, int width, int precision, u32 flags);

void rm_serial_port_setup(u32 port, s32 speed);
void rm_console_from_cmdline();

} // namespace boot
