// Polled output on COM1 (115200 8N1) and the key=value fact lines, shared
// by the probe kernel (64-bit) and the direct-road test loader (32-bit):
// both are freestanding and run before anything else could print.
#pragma once

#include "probe_abi.h"

#include <stdint.h>

namespace serial_out {

enum uart_register : uint16_t { UART_DATA = 0, UART_INTERRUPT_ENABLE = 1, UART_FIFO_CONTROL = 2, UART_LINE_CONTROL = 3,
                              UART_MODEM_CONTROL = 4, UART_LINE_STATUS = 5 };
constexpr uint8_t LINE_DIVISOR_ACCESS = 0x80, LINE_8N1 = 0x03, LINE_STATUS_TX_EMPTY = 0x20;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

inline void out8(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t in8(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline void serial_init()
{
    out8(PROBE_SERIAL_PORT + UART_INTERRUPT_ENABLE, 0);
    out8(PROBE_SERIAL_PORT + UART_LINE_CONTROL, LINE_DIVISOR_ACCESS);
    out8(PROBE_SERIAL_PORT + UART_DATA, 1); // 115200 bit/s
    out8(PROBE_SERIAL_PORT + UART_INTERRUPT_ENABLE, 0);
    out8(PROBE_SERIAL_PORT + UART_LINE_CONTROL, LINE_8N1);
    out8(PROBE_SERIAL_PORT + UART_FIFO_CONTROL, 0x07);
    out8(PROBE_SERIAL_PORT + UART_MODEM_CONTROL, 0x03);
}

inline void put_char(char c)
{
    for (uint32_t wait = 0; wait < 100000 && !(in8(PROBE_SERIAL_PORT + UART_LINE_STATUS) & LINE_STATUS_TX_EMPTY); ++wait) {
    }
    out8(PROBE_SERIAL_PORT + UART_DATA, uint8_t(c));
}

inline void put_text(const char* s)
{
    while (*s)
        put_char(*s++);
}

// 0x and the digits without leading zeros.
inline void put_hex(uint64_t v)
{
    put_text("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned digit = unsigned(v >> shift) & 15;
        if (digit || started || shift == 0) {
            put_char(HEX_DIGITS[digit]);
            started = true;
        }
    }
}

inline void fact_hex(const char* key, uint64_t value)
{
    put_text(key);
    put_char('=');
    put_hex(value);
    put_char('\n');
}

// Every byte as two digits: the boot tests compare whole records.
inline void fact_bytes(const char* key, const volatile uint8_t* p, uint32_t n)
{
    put_text(key);
    put_char('=');
    for (uint32_t i = 0; i < n; ++i) {
        put_char(HEX_DIGITS[p[i] >> 4]);
        put_char(HEX_DIGITS[p[i] & 15]);
    }
    put_char('\n');
}

} // namespace serial_out
