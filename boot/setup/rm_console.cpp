/*
 * Prints text for the setup program and chooses its serial port. Formatted output passes through
 * one small sink that either fills a caller's buffer or sends characters straight to the console,
 * where each goes to the BIOS screen and, if rm_console_port is set, to the UART as well. The
 * command line decides that port, with "earlyprintk" tried before "console". Port accesses use a
 * table of function pointers, which must be filled before a delay or any serial work.
 */
#include "setup/rm_console.h"

#include "arch/x86/cpu.h"
#include "decompressor/serial_options.h"
#include "setup/rm_page.h"
#include "setup/rm_string.h"

namespace boot {

rm_port_access_table rm_port_access_ops;
u32 rm_console_port;

namespace {

// A write to this port has no effect that matters here; the bus cycle it takes is the delay.
constexpr u16 IO_DELAY_PORT = 0x80;
constexpr u8 BIOS_VIDEO = 0x10;
constexpr u8 VIDEO_TELETYPE = 0x0E;

// Characters go either into a buffer or, one by one, onto the console: a
// print needs no buffer on the setup program's small stack.
class rm_output {
public:
    // A null buffer selects the console. A real buffer is written without a bound, so the caller
    // must make it large enough for the text and its terminator.
    explicit rm_output(char* buffer) : at_(buffer) {}
    void put(char c)
    {
        if (at_)
            *at_++ = c;
        else
            rm_put_char(c);
        ++count_;
    }
    // A zero or negative count writes nothing, which lets callers pass "width - length" unchecked.
    void pad(char c, int n)
    {
        for (; n > 0; --n)
            put(c);
    }
    // The terminator is not counted, so count() is the length of the text.
    void finish()
    {
        if (at_)
            *at_ = 0;
    }
    int count() const { return int(count_); }
    char* position() const { return at_; }

private:
    char* at_;
    u32 count_ = 0;
};

const char DIGITS[] = "0123456789ABCDEF";

// Writes, in order, leading spaces, sign, base prefix, fill zeros, precision zeros, digits and
// trailing spaces. Width shrinks to the padding still owed. For 255 in base 16 with width 8 and
// the zero-pad, alternate and small flags, the prefix leaves 6 and the two digits leave 4, giving
// "0x0000ff".
void emit_number(rm_output& out, u32 value, int base, int width, int precision, u32 flags)
{
    char digits[12]; // 32 bits in octal: 11 digits
    // This bit turns 'A' to 'F' and 'X' into lower case and leaves '0' to '9' unchanged, as their
    // codes already contain it.
    char small = flags & RM_FORMAT_SMALL ? 0x20 : 0;
    if (flags & RM_FORMAT_LEFT)
        flags &= ~u32(RM_FORMAT_ZERO_PAD);
    char fill = flags & RM_FORMAT_ZERO_PAD ? '0' : ' ';
    char sign = 0;
    if (flags & RM_FORMAT_SIGNED) {
        if (s32(value) < 0) {
            sign = '-';
            // Unsigned negation also handles the lowest value: 0x80000000 stays as it is and
            // prints as 2147483648.
            value = 0 - value;
        } else if (flags & RM_FORMAT_PLUS) {
            sign = '+';
        } else if (flags & RM_FORMAT_SPACE) {
            sign = ' ';
        }
        if (sign)
            --width;
    }
    bool alternate = flags & RM_FORMAT_ALTERNATE;
    if (alternate)
        width -= base == 16 ? 2 : base == 8 ? 1 : 0;

    int count = 0;
    // Digits come out lowest first and are written in reverse below. Testing at the end gives zero
    // its one digit.
    do {
        digits[count++] = char(DIGITS[value % u32(base)] | small);
        value /= u32(base);
    } while (value);
    // A missing precision (-1) or one that is too small becomes the digit count, so no digit is
    // cut. "%.5d" of 42 keeps 5 and gets three zeros: "00042".
    if (precision < count)
        precision = count;
    width -= precision;

    // Width is cleared once used, so that a later pad does not add it again.
    if (!(flags & (RM_FORMAT_ZERO_PAD | RM_FORMAT_LEFT))) {
        out.pad(' ', width);
        width = 0;
    }
    if (sign)
        out.put(sign);
    if (alternate && base == 8) {
        out.put('0');
    } else if (alternate && base == 16) {
        out.put('0');
        out.put(char('X' | small));
    }
    // Zeros go behind the sign and prefix: "%06d" of -42 gives "-00042", not "000-42".
    if (!(flags & RM_FORMAT_LEFT)) {
        out.pad(fill, width);
        width = 0;
    }
    out.pad('0', precision - count);
    while (count > 0)
        out.put(digits[--count]);
    out.pad(' ', width);
}

int read_decimal(const char*& format)
{
    int n = 0;
    while (*format >= '0' && *format <= '9')
        n = n * 10 + (*format++ - '0');
    return n;
}

int format_into(rm_output& out, const char* format, va_list arguments)
{
    for (; *format; ++format) {
        if (*format != '%') {
            out.put(*format);
            continue;
        }
        u32 flags = 0;
        // The first increment steps over the percent sign, the later ones over each flag; the loop
        // leaves format at the first character that is not a flag.
        for (bool more = true; more;) {
            switch (*++format) {
            case '-': flags |= RM_FORMAT_LEFT; break;
            case '+': flags |= RM_FORMAT_PLUS; break;
            case ' ': flags |= RM_FORMAT_SPACE; break;
            case '#': flags |= RM_FORMAT_ALTERNATE; break;
            case '0': flags |= RM_FORMAT_ZERO_PAD; break;
            default: more = false;
            }
        }
        // -1 stands for "not given", which "%p" needs to tell apart from an explicit width.
        int width = -1;
        if (*format >= '0' && *format <= '9') {
            width = read_decimal(format);
        } else if (*format == '*') {
            ++format;
            width = va_arg(arguments, int);
            if (width < 0) {
                width = -width;
                flags |= RM_FORMAT_LEFT;
            }
        }
        int precision = -1;
        if (*format == '.') {
            ++format;
            if (*format >= '0' && *format <= '9') {
                precision = read_decimal(format);
            } else if (*format == '*') {
                ++format;
                precision = va_arg(arguments, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }
        char qualifier = 0;
        // Only 'h' changes the result later. The 'l' and 'L' forms are skipped, as the argument is
        // read as 32 bits either way.
        if (*format == 'h' || *format == 'l' || *format == 'L')
            qualifier = *format++;

        int base = 10;
        switch (*format) {
        case 'c':
            if (!(flags & RM_FORMAT_LEFT))
                out.pad(' ', width - 1);
            out.put(char(va_arg(arguments, int)));
            if (flags & RM_FORMAT_LEFT)
                out.pad(' ', width - 1);
            continue;
        case 's': {
            const char* s = va_arg(arguments, const char*);
            // The precision caps the length: "%.3s" of "serial" prints "ser".
            int length = int(rm_string_length_n(s, precision < 0 ? usize(-1) : usize(precision)));
            if (!(flags & RM_FORMAT_LEFT))
                out.pad(' ', width - length);
            for (int i = 0; i < length; ++i)
                out.put(s[i]);
            if (flags & RM_FORMAT_LEFT)
                out.pad(' ', width - length);
            continue;
        }
        case 'p':
            // Without a width a pointer gets eight upper-case digits, so 0x1F prints as
            // "0000001F".
            if (width == -1) {
                width = 8;
                flags |= RM_FORMAT_ZERO_PAD;
            }
            emit_number(out, u32(reinterpret_cast<usize>(va_arg(arguments, void*))), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(arguments, s32*) = out.count();
            continue;
        case '%':
            out.put('%');
            continue;
        case 'o': base = 8; break;
        case 'x': flags |= RM_FORMAT_SMALL; [[fallthrough]];
        case 'X': base = 16; break;
        case 'd':
        case 'i': flags |= RM_FORMAT_SIGNED; break;
        case 'u': break;
        default:
            // Not a conversion: the percent sign and what follows, as they
            // stand; at the very end only the percent sign.
            out.put('%');
            // At the end of the text, format steps back so that the loop's own increment lands on
            // the terminator again instead of passing it.
            if (*format)
                out.put(*format);
            else
                --format;
            continue;
        }
        u32 value = va_arg(arguments, u32);
        // Narrowed to 16 bits and widened again by signedness: 0xFFFF prints as -1 with "%hd" and
        // as 65535 with "%hu".
        if (qualifier == 'h')
            value = flags & RM_FORMAT_SIGNED ? u32(s32(s16(value))) : u32(u16(value));
        emit_number(out, value, base, width, precision, flags);
    }
    out.finish();
    return out.count();
}

// Lets the shared serial option parsers, which take their string functions as a template argument,
// run on the setup program's own versions.
struct rm_string_routines {
    static s32 compare_n(const char* a, const char* b, usize n) { return rm_string_compare_n(a, b, n); }
    static usize length(const char* s) { return rm_string_length(s); }
    static u64 parse(const char* s, const char** end, u32 base) { return rm_parse_uint64(s, end, base); }
};

} // namespace

u8 rm_port_read8(u16 port) { return x86::in8(port); }
void rm_port_write8(u8 value, u16 port) { x86::out8(port, value); }
void rm_port_write16(u16 value, u16 port) { x86::out16(port, value); }
void rm_port_delay() { rm_port_access_ops.write8(0, IO_DELAY_PORT); }

void rm_register_frame_init(rm_register_frame* frame)
{
    rm_mem_fill(frame, 0, sizeof *frame);
    rm_segment_registers s = rm_segments();
    frame->eflags = rm_register_frame::RM_FLAG_CARRY;
    // ES is not read but set equal to DS, so a service that takes a buffer in ES sees the setup
    // program's data.
    frame->ds = frame->es = s.ds;
    frame->fs = s.fs;
    frame->gs = s.gs;
}

void rm_bios_call_with(u8 vector, u32 eax, u32 ebx, u32 ecx, u32 edx, rm_register_frame* out)
{
    rm_register_frame in;
    rm_register_frame_init(&in);
    in.eax = eax;
    in.ebx = ebx;
    in.ecx = ecx;
    in.edx = edx;
    rm_bios_call(vector, &in, out);
}

// A line feed sends a carriage return first, to screen and serial port alike. The recursion is one
// level deep, since '\r' takes no such branch.
void rm_put_char(char c)
{
    if (c == '\n')
        rm_put_char('\r');
    // AH holds the function and AL the character, so 'A' gives 0x0E41. The u8 cast keeps a
    // character of 0x80 or more from being sign-extended over AH.
    rm_bios_call_with(BIOS_VIDEO, u32(VIDEO_TELETYPE) << 8 | u8(c), 0x0007, 1, 0, nullptr);
    if (rm_console_port)
        uart_send(rm_port_access_ops, rm_console_port, c, [] { x86::pause(); });
}

void rm_put_string(const char* s)
{
    for (; *s; ++s)
        rm_put_char(*s);
}

int rm_format_va(char* buffer, const char* format, va_list arguments)
{
    rm_output out(buffer);
    return format_into(out, format, arguments);
}

int rm_format(char* buffer, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int n = rm_format_va(buffer, format, arguments);
    va_end(arguments);
    return n;
}

int rm_print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    rm_output out(nullptr);
    int n = format_into(out, format, arguments);
    va_end(arguments);
    return n;
}

// Adds no terminator; the result points just behind the last character, where the caller can go on
// writing.
char* rm_format_number(char* buffer, u32 value, int base, int width, int precision, u32 flags)
{
    rm_output out(buffer);
    emit_number(out, value, base, width, precision, flags);
    return out.position();
}

void rm_serial_port_setup(u32 port, s32 speed)
{
    if (!names_serial_port(port))
        return;
    // The UART is programmed before the port is published, because rm_put_char starts sending to
    // it as soon as rm_console_port is nonzero.
    uart_program(rm_port_access_ops, port, speed);
    rm_console_port = port;
}

void rm_console_from_cmdline()
{
    u32 address = rm_page.header.cmdline_address_low;
    if (address == 0 || address >= RM_CMDLINE_LIMIT)
        return;

    char early[32];
    rm_mem_fill(early, 0, sizeof early);
    if (rm_cmdline_scan_value(address, "earlyprintk", early, sizeof early) > 0) {
        serial_choice choice = serial_choice_from_earlyprintk<rm_string_routines>(early);
        // An "earlyprintk" value that names no serial port falls through to "console".
        if (choice.port) {
            rm_serial_port_setup(choice.port, choice.speed);
            return;
        }
    }
    // A port set up earlier is kept; "console" does not replace it.
    if (rm_console_port)
        return;
    char console[64];
    rm_mem_fill(console, 0, sizeof console);
    if (rm_cmdline_scan_value(address, "console", console, sizeof console) <= 0)
        return;
    serial_choice choice = serial_choice_from_console<rm_string_routines>(console);
    if (!choice.port)
        return;
    // When the option asks to keep the speed, the rate is read back from the UART and programmed
    // again.
    s32 speed = choice.keep_uart_speed ? uart_current_speed(rm_port_access_ops, choice.port) : choice.speed;
    rm_serial_port_setup(choice.port, speed);
}

} // namespace boot
