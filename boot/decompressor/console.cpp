#include "decompressor/console.h"

#include "arch/x86/cpu.h"
#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/string.h"

namespace boot {

port_access_ops port_ops;
u32 serial_port_base;
u32 screen_rows;
u32 screen_columns;
u64 video_memory;
u32 video_port;

namespace {

enum uart_register : u16 {
    UART_DATA = 0,
    UART_INTERRUPT_ENABLE = 1,
    UART_FIFO_CONTROL = 2,
    UART_LINE_CONTROL = 3,
    UART_MODEM_CONTROL = 4,
    UART_LINE_STATUS = 5,
};
constexpr u8 LSR_TX_EMPTY = 0x20;
constexpr u32 TX_WAIT_LIMIT = 65535;

enum crtc_register : u8 {
    CRTC_CURSOR_HIGH = 14,
    CRTC_CURSOR_LOW = 15,
};

void console_write_char(char c)
{
    const char text[2] = {c, 0};
    console_write(text);
}

u8* screen_cell(u32 row, u32 column)
{
    u64 offset = 2 * (u64(row) * screen_columns + column);
    return static_cast<u8*>(phys::map(video_memory + offset, 2));
}

void screen_write(const char* text)
{
    u32 x = boot_page->display.cursor_column;
    u32 y = boot_page->display.cursor_row;
    auto new_line = [&] {
        x = 0;
        if (y + 1 >= screen_rows)
            screen_scroll_up();
        else
            ++y;
    };
    for (; *text; ++text) {
        if (*text == '\n') {
            new_line();
            continue;
        }
        *screen_cell(y, x) = u8(*text);
        if (++x == screen_columns)
            new_line();
    }
    boot_page->display.cursor_column = u8(x);
    boot_page->display.cursor_row = u8(y);
    u32 pos = y * screen_columns + x;
    port_ops.write8(CRTC_CURSOR_HIGH, u16(video_port));
    port_ops.write8(u8(pos >> 8), u16(video_port + 1));
    port_ops.write8(CRTC_CURSOR_LOW, u16(video_port));
    port_ops.write8(u8(pos), u16(video_port + 1));
}

} // namespace

u8 port_read8(u16 port) { return x86::in8(port); }
void port_write8(u8 value, u16 port) { x86::out8(port, value); }
void port_write16(u16 value, u16 port) { x86::out16(port, value); }

void uart_send_char(char c)
{
    for (u32 i = 0; i < TX_WAIT_LIMIT; ++i) {
        if (port_ops.read8(u16(serial_port_base + UART_LINE_STATUS)) & LSR_TX_EMPTY)
            break;
        x86::pause();
    }
    port_ops.write8(u8(c), u16(serial_port_base + UART_DATA));
}

void screen_scroll_up()
{
    u64 row_bytes = 2 * u64(screen_columns);
    auto* base = static_cast<u8*>(phys::map(video_memory, row_bytes * screen_rows));
    mem_move(base, base + row_bytes, row_bytes * (screen_rows - 1));
    u8* last = base + row_bytes * (screen_rows - 1);
    for (u32 column = 0; column < screen_columns; ++column)
        last[2 * column] = ' ';
}

void console_write(const char* text)
{
    if (serial_port_base != 0) {
        for (const char* p = text; *p; ++p) {
            if (*p == '\n')
                uart_send_char('\r');
            uart_send_char(*p);
        }
    }
    if (screen_rows != 0 && screen_columns != 0)
        screen_write(text);
}

void console_write_hex(u64 value)
{
    for (int shift = 60; shift >= 0; shift -= 4)
        console_write_char("0123456789abcdef"[(value >> shift) & 0xF]);
}

void boot_warn(const char* message)
{
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void boot_fatal(const char* message)
{
    boot_warn(message);
    console_write(" -- System halted");
    halt_forever();
}

void serial_port_setup(u32 base, s32 speed)
{
    auto reg = [base](uart_register r) { return u16(base + r); };
    port_ops.write8(0x03, reg(UART_LINE_CONTROL));
    port_ops.write8(0x00, reg(UART_INTERRUPT_ENABLE));
    port_ops.write8(0x00, reg(UART_FIFO_CONTROL));
    port_ops.write8(0x03, reg(UART_MODEM_CONTROL));
    s32 divisor = 115200 / speed;
    u8 lcr = port_ops.read8(reg(UART_LINE_CONTROL));
    port_ops.write8(lcr | 0x80, reg(UART_LINE_CONTROL));
    port_ops.write8(u8(divisor & 0xFF), reg(UART_DATA));
    port_ops.write8(u8((divisor >> 8) & 0xFF), reg(UART_INTERRUPT_ENABLE));
    port_ops.write8(lcr & 0x7F, reg(UART_LINE_CONTROL));
    serial_port_base = base;
}

} // namespace boot
