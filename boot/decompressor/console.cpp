#include "decompressor/console.h"

#include "arch/x86/cpu.h"
#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/string.h"

namespace boot {

port_access_table port_access_ops;
u32 serial_port_base;
u32 screen_rows;
u32 screen_columns;
u64 video_memory;
u32 video_port;

const u32 legacy_serial_ports[2] = {0x3F8, 0x2F8};

namespace {

enum uart_register : u16 {
    UART_DATA = 0, // divisor latch low while DLAB is set
    UART_INTERRUPT_ENABLE = 1, // divisor latch high while DLAB is set
    UART_FIFO_CONTROL = 2,
    UART_LINE_CONTROL = 3,
    UART_MODEM_CONTROL = 4,
    UART_LINE_STATUS = 5,
};
constexpr u8 LCR_8N1 = 0x03;
constexpr u8 LCR_DIVISOR_LATCH = 0x80;
constexpr u8 MCR_DTR_RTS = 0x03;
constexpr u8 LSR_TX_EMPTY = 0x20;
constexpr u32 TX_WAIT_LIMIT = 65535;

enum crtc_register : u8 {
    CRTC_CURSOR_HIGH = 14,
    CRTC_CURSOR_LOW = 15,
};

// ---- serial ------------------------------------------------------------

u16 uart_port(u32 base, uart_register r) { return u16(base + r); }

// A base whose eight registers would run past port 0xFFFF (or that only
// fits once cut to 16 bits) is no port: it leaves that option without a
// serial console, as a value naming no port at all does.
bool names_serial_port(u64 base) { return base != 0 && base <= SERIAL_HIGHEST_BASE; }

// The divisor is 115200 / speed, so a speed of 0 would divide by zero and
// one above 115200 would program divisor 0, which stops the UART's clock.
// Such speeds (and numbers that are 0 or negative once cut to 32 bits, all
// of which are out of this range) get the default, as a missing speed does.
s32 usable_speed(u64 speed)
{
    return speed >= 1 && speed <= SERIAL_CLOCK ? s32(speed) : SERIAL_DEFAULT_SPEED;
}

// The speed the UART is programmed for now, from its divisor latch; the
// default when the latch holds 0 (never programmed).
s32 current_uart_speed(u32 base)
{
    u8 lcr = port_access_ops.read8(uart_port(base, UART_LINE_CONTROL));
    port_access_ops.write8(lcr | LCR_DIVISOR_LATCH, uart_port(base, UART_LINE_CONTROL));
    u32 low = port_access_ops.read8(uart_port(base, UART_DATA));
    u32 high = port_access_ops.read8(uart_port(base, UART_INTERRUPT_ENABLE));
    port_access_ops.write8(lcr, uart_port(base, UART_LINE_CONTROL));
    u32 divisor = high << 8 | low;
    return divisor ? s32(SERIAL_CLOCK / divisor) : SERIAL_DEFAULT_SPEED;
}

bool starts_with(const char* text, const char* prefix)
{
    return string_compare_n(text, prefix, string_length(prefix)) == 0;
}

// "earlyprintk" forms: serial[,0x<port>][,speed], [serial][,]ttyS<n>[,speed].
// Returns false when the value names no port.
bool serial_from_earlyprintk()
{
    char v[32];
    if (boot_cmdline_read_value("earlyprintk", v) <= 0)
        return false;

    u64 port = 0;
    const char* at = v;
    bool hex_port_field = false; // "serial,0x...": no ttyS form follows
    if (starts_with(v, "serial")) {
        port = legacy_serial_ports[0];
        at = v + 6;
        if (*at == ',') {
            ++at;
            if (starts_with(at, "0x")) {
                const char* end;
                u64 number = parse_uint64(at, &end, 16);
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
    if (!hex_port_field && starts_with(at, "ttyS")) {
        at += 4;
        port = *at == '1' ? legacy_serial_ports[1] : legacy_serial_ports[0];
        // Step over the unit character, but never over the terminator: the
        // value may end right behind "ttyS".
        if (*at)
            ++at;
    }

    if (*at == ',')
        ++at;
    s32 speed = usable_speed(parse_uint64(at, nullptr, 0));

    if (!names_serial_port(port))
        return false;
    serial_port_setup(u32(port), speed);
    return true;
}

// "console" forms: uart8250,io,<port>[,speed] and uart,io,<port>[,speed];
// without a speed the UART keeps the one it has.
void serial_from_console()
{
    char v[64];
    if (boot_cmdline_read_value("console", v) <= 0)
        return;

    const char* at;
    if (starts_with(v, "uart8250,io,"))
        at = v + 12;
    else if (starts_with(v, "uart,io,"))
        at = v + 8;
    else
        return;
    const char* end;
    u64 port = parse_uint64(at, &end, 0);
    if (!names_serial_port(port))
        return;

    s32 speed = *end == ',' ? usable_speed(parse_uint64(end + 1, nullptr, 0)) : current_uart_speed(u32(port));
    serial_port_setup(u32(port), speed);
}

// ---- screen ------------------------------------------------------------

// The geometry comes from the loader; one that does not fit the text window
// would have writes and scrolls run past it, so it turns the screen off.
bool screen_enabled()
{
    return boot_page != nullptr && screen_rows != 0 && screen_columns != 0 &&
           2 * u64(screen_rows) * screen_columns <= TEXT_WINDOW_BYTES;
}

u8* screen_text(u64 offset, u64 length) { return static_cast<u8*>(phys::map(video_memory + offset, length)); }

u64 row_bytes() { return 2 * u64(screen_columns); }

void set_hardware_cursor(u32 pos)
{
    u16 index = u16(video_port), data = u16(video_port + 1);
    port_access_ops.write8(CRTC_CURSOR_HIGH, index);
    port_access_ops.write8(u8(pos >> 8), data);
    port_access_ops.write8(CRTC_CURSOR_LOW, index);
    port_access_ops.write8(u8(pos), data);
}

void screen_write(const char* text)
{
    // The loader's cursor may lie outside its own geometry.
    u32 x = boot_page->display.cursor_column;
    u32 y = boot_page->display.cursor_row;
    if (x >= screen_columns)
        x = screen_columns - 1;
    if (y >= screen_rows)
        y = screen_rows - 1;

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
        *screen_text(2 * (u64(y) * screen_columns + x), 1) = u8(*text);
        if (++x == screen_columns)
            new_line();
    }

    boot_page->display.cursor_column = u8(x);
    boot_page->display.cursor_row = u8(y);
    set_hardware_cursor(y * screen_columns + x);
}

void console_write_char(char c)
{
    const char text[2] = {c, 0};
    console_write(text);
}

} // namespace

u8 port_read8(u16 port) { return x86::in8(port); }
void port_write8(u8 value, u16 port) { x86::out8(port, value); }
void port_write16(u16 value, u16 port) { x86::out16(port, value); }

void uart_send_char(char c)
{
    // A transmitter that never reports empty costs the whole wait per
    // character; the byte goes out regardless and output carries on.
    for (u32 reads = 1;; ++reads) {
        if (port_access_ops.read8(uart_port(serial_port_base, UART_LINE_STATUS)) & LSR_TX_EMPTY)
            break;
        if (reads == TX_WAIT_LIMIT)
            break;
        x86::pause();
    }
    port_access_ops.write8(u8(c), uart_port(serial_port_base, UART_DATA));
}

void screen_scroll_up()
{
    if (!screen_enabled())
        return;
    u64 row = row_bytes();
    u8* text = screen_text(0, row * screen_rows);
    mem_move(text, text + row, row * (screen_rows - 1));
    u8* last = text + row * (screen_rows - 1);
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
    if (screen_enabled())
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
    if (!names_serial_port(base))
        return;
    speed = usable_speed(u64(s64(speed))); // a negative speed becomes huge: out of range

    port_access_ops.write8(LCR_8N1, uart_port(base, UART_LINE_CONTROL));
    port_access_ops.write8(0x00, uart_port(base, UART_INTERRUPT_ENABLE));
    port_access_ops.write8(0x00, uart_port(base, UART_FIFO_CONTROL));
    port_access_ops.write8(MCR_DTR_RTS, uart_port(base, UART_MODEM_CONTROL));

    s32 divisor = s32(SERIAL_CLOCK) / speed;
    u8 lcr = port_access_ops.read8(uart_port(base, UART_LINE_CONTROL));
    port_access_ops.write8(lcr | LCR_DIVISOR_LATCH, uart_port(base, UART_LINE_CONTROL));
    port_access_ops.write8(u8(divisor & 0xFF), uart_port(base, UART_DATA));
    port_access_ops.write8(u8((divisor >> 8) & 0xFF), uart_port(base, UART_INTERRUPT_ENABLE));
    port_access_ops.write8(lcr & u8(~LCR_DIVISOR_LATCH), uart_port(base, UART_LINE_CONTROL));

    serial_port_base = base;
}

void early_console_from_cmdline()
{
    if (serial_from_earlyprintk())
        return;
    if (serial_port_base == 0)
        serial_from_console();
}

} // namespace boot
