// The serial-console options of the kernel command line ("earlyprintk" and
// "console") and the UART register sequences that act on them. Both the
// decompressor's console and the 16-bit setup program compile this one
// header: each passes its own string routines (Routines) and port table
// (Ports), so the grammar, the guards and the register order exist once.
//
// Routines: static compare_n(a, b, n) -> s32 (0 when equal),
//           static length(s) -> count, static parse(text, &end, base) -> u64.
// Ports:    read8(port) -> u8 and write8(value, port) members.
#pragma once

#include "arch/x86/types.h"

namespace boot {

inline constexpr u32 SERIAL_CLOCK = 115200;
inline constexpr s32 SERIAL_DEFAULT_SPEED = 9600;
// The UART decodes eight registers from its base.
inline constexpr u64 SERIAL_HIGHEST_BASE = 0xFFF8;
inline constexpr u32 SERIAL_FIRST_PORT = 0x3F8;  // ttyS0
inline constexpr u32 SERIAL_SECOND_PORT = 0x2F8; // ttyS1

// What an option value asks for. port 0: no serial console.
struct serial_choice {
    u32 port;
    s32 speed;
    bool keep_uart_speed; // "console" without a speed: read the latch back
};

// A base whose eight registers would run past port 0xFFFF (or that only
// fits once cut to 16 bits) is no port: it leaves that option without a
// serial console, as a value naming no port at all does.
inline bool names_serial_port(u64 base) { return base != 0 && base <= SERIAL_HIGHEST_BASE; }

// The divisor is 115200 / speed, so a speed of 0 would divide by zero and
// one above 115200 would program divisor 0, which stops the UART's clock.
// Such speeds (and numbers that are 0 or negative once cut to 32 bits, all
// of which are out of this range) get the default, as a missing speed does.
inline s32 usable_speed(u64 speed)
{
    return speed >= 1 && speed <= SERIAL_CLOCK ? s32(speed) : SERIAL_DEFAULT_SPEED;
}

namespace serial_detail {
template <class Routines> bool starts_with(const char* text, const char* prefix)
{
    return Routines::compare_n(text, prefix, Routines::length(prefix)) == 0;
}
} // namespace serial_detail

// "earlyprintk" forms: serial[,0x<port>][,speed], [serial][,]ttyS<n>[,speed].
template <class Routines> serial_choice serial_choice_from_earlyprintk(const char* v)
{
    using serial_detail::starts_with;
    u64 port = 0;
    const char* at = v;
    bool hex_port_field = false; // "serial,0x...": no ttyS form follows
    if (starts_with<Routines>(v, "serial")) {
        port = SERIAL_FIRST_PORT;
        at = v + 6;
        if (*at == ',') {
            ++at;
            if (starts_with<Routines>(at, "0x")) {
                const char* end;
                u64 number = Routines::parse(at, &end, 16);
                if (number != 0 && end > at + 2) {
                    port = number;
                    at = end;
                }
                hex_port_field = true;
            }
        }
    } else if (*at == ',') {
        ++at;
    }
    if (!hex_port_field && starts_with<Routines>(at, "ttyS")) {
        at += 4;
        port = *at == '1' ? SERIAL_SECOND_PORT : SERIAL_FIRST_PORT;
        // Step over the unit character, but never over the terminator: the
        // value may end right behind "ttyS".
        if (*at)
            ++at;
    }

    if (*at == ',')
        ++at;
    s32 speed = usable_speed(Routines::parse(at, nullptr, 0));
    if (!names_serial_port(port))
        return {0, 0, false};
    return {u32(port), speed, false};
}

// "console" forms: uart8250,io,<port>[,speed] and uart,io,<port>[,speed];
// without a speed the UART keeps the one it has.
template <class Routines> serial_choice serial_choice_from_console(const char* v)
{
    using serial_detail::starts_with;
    const char* at;
    if (starts_with<Routines>(v, "uart8250,io,"))
        at = v + 12;
    else if (starts_with<Routines>(v, "uart,io,"))
        at = v + 8;
    else
        return {0, 0, false};
    const char* end;
    u64 port = Routines::parse(at, &end, 0);
    if (!names_serial_port(port))
        return {0, 0, false};
    if (*end == ',')
        return {u32(port), usable_speed(Routines::parse(end + 1, nullptr, 0)), false};
    return {u32(port), 0, true};
}

// ---- the UART ------------------------------------------------------------

enum uart_register : u16 {
    UART_DATA = 0,             // divisor latch low while divisor access is on
    UART_INTERRUPT_ENABLE = 1, // divisor latch high while divisor access is on
    UART_FIFO_CONTROL = 2,
    UART_LINE_CONTROL = 3,
    UART_MODEM_CONTROL = 4,
    UART_LINE_STATUS = 5,
};
inline constexpr u8 UART_LINE_8N1 = 0x03;
inline constexpr u8 UART_LINE_DIVISOR_ACCESS = 0x80;
inline constexpr u8 UART_MODEM_READY_TO_SEND = 0x03;
inline constexpr u8 UART_LINE_STATUS_TX_EMPTY = 0x20;
inline constexpr u32 UART_TX_WAIT_LIMIT = 65535;

inline u16 uart_port(u32 base, uart_register r) { return u16(base + r); }

// The speed the UART is programmed for now, from its divisor latch; the
// default when the latch holds 0 (never programmed).
template <class Ports> s32 uart_current_speed(const Ports& ops, u32 base)
{
    u8 lcr = ops.read8(uart_port(base, UART_LINE_CONTROL));
    ops.write8(u8(lcr | UART_LINE_DIVISOR_ACCESS), uart_port(base, UART_LINE_CONTROL));
    u32 low = ops.read8(uart_port(base, UART_DATA));
    u32 high = ops.read8(uart_port(base, UART_INTERRUPT_ENABLE));
    ops.write8(lcr, uart_port(base, UART_LINE_CONTROL));
    u32 divisor = high << 8 | low;
    return divisor ? s32(SERIAL_CLOCK / divisor) : SERIAL_DEFAULT_SPEED;
}

// 8N1 at speed bit/s, no interrupts, no FIFO, DTR and RTS. The caller has
// checked the base with names_serial_port; the speed is guarded here.
template <class Ports> void uart_program(const Ports& ops, u32 base, s32 speed)
{
    speed = usable_speed(u64(s64(speed))); // a negative speed becomes huge: out of range
    ops.write8(UART_LINE_8N1, uart_port(base, UART_LINE_CONTROL));
    ops.write8(0x00, uart_port(base, UART_INTERRUPT_ENABLE));
    ops.write8(0x00, uart_port(base, UART_FIFO_CONTROL));
    ops.write8(UART_MODEM_READY_TO_SEND, uart_port(base, UART_MODEM_CONTROL));

    u32 divisor = SERIAL_CLOCK / u32(speed);
    u8 lcr = ops.read8(uart_port(base, UART_LINE_CONTROL));
    ops.write8(u8(lcr | UART_LINE_DIVISOR_ACCESS), uart_port(base, UART_LINE_CONTROL));
    ops.write8(u8(divisor & 0xFF), uart_port(base, UART_DATA));
    ops.write8(u8((divisor >> 8) & 0xFF), uart_port(base, UART_INTERRUPT_ENABLE));
    ops.write8(u8(lcr & ~UART_LINE_DIVISOR_ACCESS), uart_port(base, UART_LINE_CONTROL));
}

// A polled send: up to 65535 line-status reads with pause() between them,
// then the byte, whether or not the transmitter reported empty.
template <class Ports, class Pause> void uart_send(const Ports& ops, u32 base, char c, Pause pause)
{
    for (u32 reads = 1;; ++reads) {
        if (ops.read8(uart_port(base, UART_LINE_STATUS)) & UART_LINE_STATUS_TX_EMPTY)
            break;
        if (reads == UART_TX_WAIT_LIMIT)
            break;
        pause();
    }
    ops.write8(u8(c), uart_port(base, UART_DATA));
}

} // namespace boot
