// The screen description under real firmware. The application describes the
// screen as the stub does (first the mode the firmware chose, then the one
// its "video=efifb:" option asks for), paints a pattern through each
// description alone (base, line length, pixel layout) and reports the
// description on the serial port. With the runner's word
// "efi-app-screenshots" on the command line it then waits for a key, so
// that the runner can take a screenshot and check the pattern where the
// description says it is; it ends with the mode list and its wait. Without
// it only a short wait that must run out.
#include "graphics_checks.h"

#include "arch/x86/cpu.h"
#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/string.h"
#include "efi/command_line.h"
#include "efi/graphics.h"
#include "efi/loaded_image.h"
#include "efi/stub_console.h"
#include "efi/stub_format.h"

namespace boot {
namespace {

constexpr u16 SERIAL = 0x3F8;
constexpr u16 SERIAL_LINE_STATUS = SERIAL + 5;
constexpr u8 TRANSMITTER_EMPTY = 0x20;
constexpr u64 RUNNER_WAIT_MICROSECONDS = 200000000;
constexpr u64 SHORT_WAIT_MICROSECONDS = 100000;

alignas(4096) boot_parameter_page page;

// Straight to the UART: the firmware console would draw on the painted
// screen (and scroll it).
void serial_text(const char* s)
{
    for (; *s; s++) {
        if (*s == '\n')
            serial_text("\r");
        while (!(x86::in8(SERIAL_LINE_STATUS) & TRANSMITTER_EMPTY))
            ;
        x86::out8(SERIAL, u8(*s));
    }
}

// The pattern: an 8 by 8 grid of cells whose colour index is the sum of
// the cell's column and row, so that a wrong line length shears it.
struct colour {
    u8 r, g, b;
};
constexpr colour palette[8] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 255},
                               {0, 0, 0},     {255, 255, 0}, {0, 255, 255}, {128, 64, 192}};

u32 channel(u8 value, u8 width, u8 shift)
{
    if (width == 0)
        return 0;
    u32 v = width >= 8 ? u32(value) << (width - 8) : u32(value) >> (8 - width);
    return v << shift;
}

void paint(const display_info& d)
{
    u64 base = u64(d.fb_base_high) << 32 | d.fb_base_low;
    u32 bytes = (u32(d.fb_depth) + 7) / 8;
    u32 pixel[8];
    for (u32 i = 0; i < 8; i++) {
        const colour& c = palette[i];
        pixel[i] = channel(c.r, d.red_width, d.red_shift) | channel(c.g, d.green_width, d.green_shift) |
                   channel(c.b, d.blue_width, d.blue_shift);
    }
    for (u32 y = 0; y < d.fb_height; y++) {
        u8* line = phys::ptr<u8>(base + u64(y) * d.fb_line_length);
        u32 row = y * 8 / d.fb_height;
        for (u32 x = 0; x < d.fb_width; x++) {
            u32 v = pixel[(x * 8 / d.fb_width + row) % 8];
            for (u32 k = 0; k < bytes; k++)
                line[x * bytes + k] = u8(v >> (8 * k));
        }
    }
}

void report(u32 step, const display_info& d)
{
    char line[240];
    print_to_buffer(line, sizeof line,
                    "efi-app: graphics %u: kind %#x %ux%u depth %u line %u size %u base %#lx caps %#x"
                    " layout %u/%u %u/%u %u/%u %u/%u pages %u\n",
                    step, d.display_kind, d.fb_width, d.fb_height, d.fb_depth, d.fb_line_length, d.fb_size,
                    u64(d.fb_base_high) << 32 | d.fb_base_low, d.fb_capability_bits, d.red_width, d.red_shift,
                    d.green_width, d.green_shift, d.blue_width, d.blue_shift, d.reserved_width, d.reserved_shift,
                    d.fb_page_count);
    serial_text(line);
}

bool sound(const display_info& d)
{
    return d.display_kind == DISPLAY_FIRMWARE_FRAME_BUFFER && (d.fb_capability_bits & FB_CAPABILITY_GOP) &&
           d.fb_width && d.fb_height && d.fb_depth && d.fb_line_length >= d.fb_width * ((d.fb_depth + 7u) / 8) &&
           d.fb_size == u32(d.fb_height) * d.fb_line_length && d.fb_page_count == 1;
}

// One description, painted and reported; with the runner, the wait for its
// key after the screenshot.
bool describe(u32 step, bool runner)
{
    setup_graphics(&page);
    const display_info& d = page.display;
    bool ok = sound(d);
    if (ok)
        paint(d);
    report(step, d);
    if (!runner)
        return ok;
    serial_text("efi-app: graphics: waiting for a key\n");
    input_key key{};
    efi_status s = wait_key_or_timeout(RUNNER_WAIT_MICROSECONDS, &key);
    stub_log(STUB_LOG_INFO "efi-app: graphics %u: key %#lx %#x\n", step, s, key.unicode_char);
    return ok && s == EFI_SUCCESS;
}

// The command line the stub would see, or null; the caller frees it.
char* command_line(u64 image_handle)
{
    efi_guid guid = efi::LOADED_IMAGE_PROTOCOL_GUID;
    u64 image = 0;
    if (efi_failed(efi::handle_protocol(image_handle, &guid, &image)))
        return nullptr;
    s32 size = 0;
    return load_options_to_cmdline(image, &size);
}

bool runner_checks(bool runner)
{
    const video_request_record asked = video_request;
    video_request = {};
    bool pass = describe(1, runner);
    if (asked.request_kind != VIDEO_REQUEST_NONE) {
        video_request = asked;
        pass = describe(2, runner) && pass;
    }
    video_request = {};
    if (runner) {
        // The list goes to the console and waits for the runner's key.
        video_request.request_kind = VIDEO_REQUEST_LIST;
        setup_graphics(&page);
        stub_log(STUB_LOG_INFO "efi-app: graphics: list done\n");
    } else {
        input_key key{};
        efi_status s = wait_key_or_timeout(SHORT_WAIT_MICROSECONDS, &key);
        stub_log(STUB_LOG_INFO "efi-app: graphics: short wait %s\n", s == EFI_TIMEOUT ? "timed out" : "failed");
        pass = pass && s == EFI_TIMEOUT;
    }
    return pass;
}

} // namespace

bool graphics_checks(u64 image_handle)
{
    char* line = command_line(image_handle);
    bool runner = line && string_find(line, "efi-app-screenshots");
    // The options as the stub reads them; the application's own log
    // threshold and request come back afterwards for the later checks.
    s32 threshold = stub_log_threshold;
    video_request_record saved = video_request;
    bool pass = !efi_failed(parse_stub_options(line)) && runner_checks(runner);
    stub_log_threshold = threshold;
    video_request = saved;
    if (line)
        efi::free_pool(phys::address_of(line));
    return pass;
}

} // namespace boot
