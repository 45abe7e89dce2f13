/*
 * Sends boot messages to a serial port and to a text screen in video memory, each only while it is
 * configured. early_console_from_cmdline picks the port from the command line, and
 * serial_port_setup programs it and records it in serial_port_base, where 0 means no serial
 * output. console_write feeds both outputs and the other print routines go through it. The screen
 * side takes its geometry from the globals below and keeps its cursor in boot_page, so successive
 * writes continue where the last one stopped.
 */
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

enum crtc_register : u8 {
    CRTC_CURSOR_HIGH = 14,
    CRTC_CURSOR_LOW = 15,
};

// ---- serial ------------------------------------------------------------

// The decompressor's routines behind the shared option grammar.
struct string_routines {
    static s32 compare_n(const char* a, const char* b, u64 n) { return string_compare_n(a, b, n); }
    static u64 length(const char* s) { return string_length(s); }
    static u64 parse(const char* s, const char** end, u32 base) { return parse_uint64(s, end, base); }
};

bool serial_from_earlyprintk()
{
    char v[32];
    // An absent option gives -1 and an empty value 0; both leave the choice to console=.
    if (boot_cmdline_read_value("earlyprintk", v) <= 0)
        return false;
    serial_choice choice = serial_choice_from_earlyprintk<string_routines>(v);
    if (choice.port == 0)
        return false;
    serial_port_setup(choice.port, choice.speed);
    return true;
}

void serial_from_console()
{
    char v[64];
    if (boot_cmdline_read_value("console", v) <= 0)
        return;
    serial_choice choice = serial_choice_from_console<string_routines>(v);
    if (choice.port == 0)
        return;
    // The current speed has to be read before serial_port_setup reprograms the UART.
    s32 speed = choice.keep_uart_speed ? uart_current_speed(port_access_ops, choice.port) : choice.speed;
    serial_port_setup(choice.port, speed);
}

// ---- screen ------------------------------------------------------------

// The geometry comes from the loader; one that does not fit the text window
// would have writes and scrolls run past it, so it turns the screen off.
bool screen_enabled()
{
    // A cell takes two bytes, so 80 by 25 needs 4000. The boot_page test also covers screen_write,
    // which dereferences it unchecked.
    return boot_page != nullptr && screen_rows != 0 && screen_columns != 0 &&
           2 * u64(screen_rows) * screen_columns <= TEXT_WINDOW_BYTES;
}

u8* screen_text(u64 offset, u64 length) { return static_cast<u8*>(phys::map(video_memory + offset, length)); }

u64 row_bytes() { return 2 * u64(screen_columns); }

void set_hardware_cursor(u32 pos)
{
    // The first port selects a register and the next one carries its value. Position 410 (0x19A)
    // goes out as 0x01 high and 0x9A low.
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
        // On the bottom row the text moves up and y stays, so y never leaves the screen.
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
        // Wrapping at once keeps x inside the row for the next store; filling the bottom row's
        // last cell therefore scrolls immediately.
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
    uart_send(port_access_ops, serial_port_base, c, [] { x86::pause(); });
}

void screen_scroll_up()
{
    if (!screen_enabled())
        return;
    u64 row = row_bytes();
    u8* text = screen_text(0, row * screen_rows);
    // Source and destination overlap by all but one row, hence a move. With 80 by 25, 3840 bytes
    // move down by 160.
    mem_move(text, text + row, row * (screen_rows - 1));
    u8* last = text + row * (screen_rows - 1);
    // Blanks only the character bytes; the attribute bytes keep their colours.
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
    // Goes from the top nibble down and prints all 16 digits, so 0x1F appears as 000000000000001f.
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
    // A refused base leaves the previously active port in use.
    if (!names_serial_port(base))
        return;
    uart_program(port_access_ops, base, speed);
    // Set only after programming, since a nonzero base makes console_write start sending.
    serial_port_base = base;
}

void early_console_from_cmdline()
{
    if (serial_from_earlyprintk())
        return;
    // console= is consulted only when no port is active yet, whereas earlyprintk= may replace one.
    if (serial_port_base == 0)
        serial_from_console();
}

} // namespace boot
