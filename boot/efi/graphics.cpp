/*
 * Finds the firmware's display, puts it in the mode that video_request asks for and describes the
 * result in the boot page. setup_graphics probes for graphics-output handles,
 * configure_graphics_output picks a device and a mode, and describe_mode reads back what is then
 * in force; if that road fails, the UGA protocol is asked for a size instead. video_request must
 * be filled beforehand, since a zero record keeps the current mode. gop_device reads the
 * firmware's live record at each access, while mode_facts is a copy that outlives the firmware's
 * buffer. Handle lists are freed by the function that fetched them.
 */
#include "efi/graphics.h"

#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "efi/command_line.h"
#include "efi/memory_services.h"
#include "efi/pci_devices.h"
#include "efi/stub_console.h"

namespace boot {
namespace {

// Graphics output protocol members, and its mode record and mode
// information (the latter the same on both widths).
inline constexpr u32 GOP_QUERY_MODE = 0;
inline constexpr u32 GOP_SET_MODE = 1;
inline constexpr u32 GOP_MODE = 3;
inline constexpr u32 MODE_MAX_MODE = 0;
inline constexpr u32 MODE_CURRENT = 4;
inline constexpr efi::table_slot MODE_INFO{8, 8};
// The base is 64 bits on both widths and only its offset differs: the information pointer and the
// size before it take 8 + 8 bytes or 4 + 4 after the first 8.
inline constexpr efi::table_slot MODE_FRAME_BUFFER_BASE{24, 16};
inline constexpr u32 INFO_WIDTH = 4;
inline constexpr u32 INFO_HEIGHT = 8;
inline constexpr u32 INFO_PIXEL_FORMAT = 12;
inline constexpr u32 INFO_MASKS = 16;
inline constexpr u32 INFO_PIXELS_PER_LINE = 32;

inline constexpr u32 UGA_GET_MODE = 0;

// Text input protocol: Reset, ReadKeyStroke, then the WaitForKey event.
inline constexpr u32 CON_IN_READ_KEY_STROKE = 1;
inline constexpr u32 CON_IN_WAIT_FOR_KEY = 2;
inline constexpr u32 EVENT_TIMER = 0x80000000;
inline constexpr u32 TIMER_RELATIVE = 2;

inline constexpr u64 LIST_WAIT_MICROSECONDS = 10000000;

// What the stub reads of one mode.
struct mode_facts {
    u32 width, height, format;
    u32 masks[4]; // red, green, blue, reserved
    u32 pixels_per_line;
    u8 depth() const { return mode_pixel_depth(format, masks[0], masks[1], masks[2], masks[3]); }
    // The formats up to the bit mask have a linear frame buffer; blt-only, the next one, has none
    // that could be described.
    bool usable() const { return format <= PIXEL_BIT_MASK; }
};

// Copies every value out, so the caller may free the firmware's buffer afterwards, as query_mode
// does. The info address must not be null.
mode_facts read_mode_info(u64 info)
{
    mode_facts m;
    m.width = phys::read<u32>(info + INFO_WIDTH);
    m.height = phys::read<u32>(info + INFO_HEIGHT);
    m.format = phys::read<u32>(info + INFO_PIXEL_FORMAT);
    for (u32 i = 0; i < 4; i++)
        m.masks[i] = phys::read<u32>(info + INFO_MASKS + 4 * i);
    m.pixels_per_line = phys::read<u32>(info + INFO_PIXELS_PER_LINE);
    return m;
}

using efi::handle_list;

// size is the byte count a probe reported. On success the caller owns list->address and must free
// it; on failure nothing stays allocated.
efi_status fetch_handles(const efi_guid* protocol, u64 size, handle_list* list)
{
    efi_status s = efi::allocate_pool(EFI_LOADER_DATA, size, &list->address);
    if (efi_failed(s))
        return s;
    // LocateHandle updates size to the bytes it wrote. At least one byte is mapped even for a size
    // of zero.
    s = efi::locate_handle(efi::LOCATE_BY_PROTOCOL, protocol, 0, &size, phys::map(list->address, size ? size : 1));
    if (efi_failed(s)) {
        efi::free_pool(list->address);
        return s;
    }
    // The count comes from the updated size: 24 bytes are three handles on 64-bit firmware and six
    // on 32-bit firmware.
    list->count = efi::native_words(size);
    return EFI_SUCCESS;
}

// The size LocateHandle names for protocol's handles, with its status.
efi_status handles_size(const efi_guid* protocol, u64* size)
{
    *size = 0;
    // With no room offered, EFI_BUFFER_TOO_SMALL is the answer that means handles exist, and size
    // then holds the bytes they need.
    return efi::locate_handle(efi::LOCATE_BY_PROTOCOL, protocol, 0, size, nullptr);
}

u64 protocol_of(u64 handle, efi_guid guid)
{
    u64 interface = 0;
    // A missing protocol and a null interface both give 0, so marker protocols have to be tested
    // with carries.
    if (efi_failed(efi::handle_protocol(handle, &guid, &interface)))
        return 0;
    return interface;
}

// Whether handle carries a protocol; marker protocols such as the console-out
// device have a null interface.
bool carries(u64 handle, efi_guid guid)
{
    u64 interface = 0;
    return efi::handle_protocol(handle, &guid, &interface) == EFI_SUCCESS;
}

// One graphics device: its protocol and mode record. A device whose mode
// record or current mode information is missing cannot be described.
struct gop_device {
    u64 protocol = 0;
    u64 mode = 0;
    // Read from the firmware's record at each call, so after a mode switch current() and info()
    // give the new state without opening the device again.
    u32 max_mode() const { return phys::read<u32>(mode + MODE_MAX_MODE); }
    u32 current() const { return phys::read<u32>(mode + MODE_CURRENT); }
    u64 info() const { return efi::read_field(mode, MODE_INFO); }
    u64 frame_buffer() const
    {
        // read_field would take only 4 bytes on 32-bit firmware and lose the upper half of a base
        // above 4 GiB.
        return native_firmware() ? phys::read<u64>(mode + MODE_FRAME_BUFFER_BASE.off64)
                                 : phys::read<u64>(mode + MODE_FRAME_BUFFER_BASE.off32);
    }
};

bool open_gop(u64 handle, const efi_guid* protocol, gop_device* gop)
{
    gop->protocol = protocol_of(handle, *protocol);
    if (!gop->protocol)
        return false;
    gop->mode = efi::protocol_member(gop->protocol, GOP_MODE);
    // The order matters: info() reads through mode, so mode is tested first.
    return gop->mode != 0 && gop->info() != 0;
}

// QueryMode for mode n; the firmware's answer goes back to the pool once
// read. An answer without information counts as a failure.
efi_status query_mode(const gop_device& gop, u32 n, mode_facts* facts)
{
    // Both start at zero because call_protocol clears no outputs and 32-bit firmware fills only
    // the low halves. The size is required by the call but not used.
    u64 size = 0, info = 0;
    efi_status s = efi::call_protocol(gop.protocol, GOP_QUERY_MODE, n, efi::pointer_argument(&size),
                                      efi::pointer_argument(&info));
    if (efi_failed(s))
        return s;
    if (!info)
        return EFI_NOT_FOUND;
    *facts = read_mode_info(info);
    efi::free_pool(info);
    return EFI_SUCCESS;
}

// The first usable device, the first that is also the console-out device
// taken at once.
bool select_gop(const handle_list& handles, const efi_guid* protocol, gop_device* chosen)
{
    bool found = false;
    for (u64 i = 0; i < handles.count; i++) {
        u64 handle = handles.at(i);
        gop_device gop;
        if (!open_gop(handle, protocol, &gop) || !read_mode_info(gop.info()).usable())
            continue;
        // A console device wins even over an earlier fallback: with usable devices A and B of
        // which only B is on the console, B is taken.
        if (carries(handle, CONSOLE_OUT_DEVICE_GUID)) {
            *chosen = gop;
            return true;
        }
        if (!found) {
            *chosen = gop;
            found = true;
        }
    }
    return found;
}

// Each refusal returns the current mode, which the caller takes as no switch needed.
u32 choose_numbered_mode(const gop_device& gop, u32 n)
{
    u32 current = gop.current();
    // The mode in force is accepted without a query, before the range check.
    if (n == current)
        return current;
    // Valid numbers run from 0 to max_mode() - 1.
    if (n >= gop.max_mode()) {
        stub_log(STUB_LOG_ERROR "Requested mode is invalid\n");
        return current;
    }
    mode_facts m;
    if (efi_failed(query_mode(gop, n, &m))) {
        stub_log(STUB_LOG_ERROR "Couldn't get mode information\n");
        return current;
    }
    if (!m.usable()) {
        stub_log(STUB_LOG_ERROR "Invalid PixelFormat\n");
        return current;
    }
    return n;
}

bool matches_request(const mode_facts& m)
{
    // Width and height must match exactly. A request for 1024x768 with pixel format -1 and depth
    // 32 accepts both rgb and bgr modes, since depth() gives 32 for each.
    return m.width == video_request.mode_or_width && m.height == video_request.height &&
           (video_request.pixel_format == -1 || m.format == u32(video_request.pixel_format)) &&
           (video_request.depth == 0 || video_request.depth == m.depth());
}

// Whether mode n, read into *m, is usable and not the one in force: the
// candidates of both searches.
bool other_usable_mode(const gop_device& gop, u32 n, u32 in_force, mode_facts* m)
{
    // The mode in force is never queried, and *m is filled only when the query succeeds, so
    // callers may use it only after a true result.
    return n != in_force && !efi_failed(query_mode(gop, n, m)) && m->usable();
}

u32 choose_resolution(const gop_device& gop)
{
    u32 current = gop.current();
    // The mode in force is tried first, so a match there avoids a switch even when a
    // lower-numbered mode fits as well.
    if (matches_request(read_mode_info(gop.info())))
        return current;
    for (u32 n = 0, max = gop.max_mode(); n < max; n++) {
        mode_facts m;
        if (other_usable_mode(gop, n, current, &m) && matches_request(m))
            return n;
    }
    stub_log(STUB_LOG_ERROR "Couldn't find requested mode\n");
    return current;
}

// The largest area, then the greatest depth; ties keep the earlier mode.
u32 choose_best_mode(const gop_device& gop)
{
    // The search starts from the mode in force, which therefore also wins a tie against
    // lower-numbered modes.
    u32 best = gop.current();
    mode_facts in_force = read_mode_info(gop.info());
    u32 best_area = in_force.width * in_force.height;
    u8 best_depth = in_force.depth();
    for (u32 n = 0, max = gop.max_mode(); n < max; n++) {
        mode_facts m;
        if (!other_usable_mode(gop, n, gop.current(), &m))
            continue;
        u32 area = m.width * m.height;
        u8 depth = m.depth();
        // From 1024x768 (786432 pixels), 1280x1024 (1310720) wins at any depth; at equal area a
        // depth of 32 beats 24.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = n;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

const char* format_word(u32 format)
{
    switch (format) {
    case PIXEL_RGB_RESERVED_8: return "rgb";
    case PIXEL_BGR_RESERVED_8: return "bgr";
    // The word stays empty because list_modes prints the depth in its place.
    case PIXEL_BIT_MASK: return "";
    case PIXEL_BLT_ONLY: return "blt";
    default: return "xxx";
    }
}

void list_modes(const gop_device& gop)
{
    u32 current = gop.current();
    u32 max = gop.max_mode();
    stub_log("Available graphics modes are 0-%u\n", max - 1);
    console_out_utf8("  * = current mode\n  - = unusable mode\n");
    for (u32 n = 0; n < max; n++) {
        mode_facts m;
        if (efi_failed(query_mode(gop, n, &m)))
            continue;
        // Formats with bit 31 set read as negative and pass the mark's test.
        bool unusable = m.format > PIXEL_BIT_MASK && !(m.format & 0x80000000u);
        // Under the C rule for precision 0, the value 0 prints no digits, so a mode ends in either
        // a format word or, for bit masks, a depth such as 16.
        u8 depth = m.format == PIXEL_BIT_MASK ? m.depth() : 0;
        stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == current ? '*' : ' ', unusable ? '-' : ' ',
                 m.width, m.height, format_word(m.format), depth);
    }
    console_out_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    input_key key;
    efi_status s = wait_key_or_timeout(LIST_WAIT_MICROSECONDS, &key);
    // A key and a timeout both mean the list was shown long enough. Other results, such as no
    // console input, may have come at once, so a plain stall gives the time to read.
    if (s != EFI_SUCCESS && s != EFI_TIMEOUT) {
        stub_log(STUB_LOG_ERROR "Unable to read key, continuing in 10 seconds\n");
        efi::stall(LIST_WAIT_MICROSECONDS);
    }
}

u32 choose_mode(const gop_device& gop)
{
    switch (video_request.request_kind) {
    case VIDEO_REQUEST_MODE: return choose_numbered_mode(gop, video_request.mode_or_width);
    case VIDEO_REQUEST_RESOLUTION: return choose_resolution(gop);
    case VIDEO_REQUEST_AUTO: return choose_best_mode(gop);
    // Listing changes nothing: the current mode is returned, so no switch follows.
    case VIDEO_REQUEST_LIST: list_modes(gop); return gop.current();
    default: return gop.current();
    }
}

void describe_mode(display_info* d, const gop_device& gop)
{
    // Read after any switch, so the record describes the mode really in force even when SetMode
    // failed.
    mode_facts m = read_mode_info(gop.info());
    u64 base = gop.frame_buffer();
    d->display_kind = DISPLAY_FIRMWARE_FRAME_BUFFER;
    d->fb_width = u16(m.width);
    d->fb_height = u16(m.height);
    d->fb_base_low = u32(base);
    d->fb_base_high = u32(base >> 32);
    d->fb_page_count = 1;
    u32 capabilities = FB_CAPABILITY_GOP;
    // The flag goes with a non-zero upper half, for example a base of 0x4000000000, where the low
    // field alone would be wrong.
    if (d->fb_base_high)
        capabilities |= FB_CAPABILITY_ABOVE_4G;
    u32 line_length;
    if (m.format == PIXEL_BIT_MASK) {
        mask_to_shift_width(m.masks[0], &d->red_shift, &d->red_width);
        mask_to_shift_width(m.masks[1], &d->green_shift, &d->green_width);
        mask_to_shift_width(m.masks[2], &d->blue_shift, &d->blue_width);
        mask_to_shift_width(m.masks[3], &d->reserved_shift, &d->reserved_width);
        // Masks 0xF800, 0x07E0, 0x001F and 0 give widths 5 + 6 + 5 + 0, a depth of 16.
        u32 depth = u32(d->red_width) + d->green_width + d->blue_width + d->reserved_width;
        d->fb_depth = u16(depth);
        // The line is measured in pixels per scan line, which can exceed the visible width: 1024
        // pixels of 16 bits make 2048 bytes.
        line_length = depth * m.pixels_per_line / 8;
    } else {
        // The two fixed formats differ only in which end holds red: rgb has it in the lowest byte,
        // and bgr has blue there.
        bool rgb = m.format == PIXEL_RGB_RESERVED_8;
        d->red_shift = rgb ? 0 : 16;
        d->blue_shift = rgb ? 16 : 0;
        d->green_shift = 8;
        d->reserved_shift = 24;
        d->red_width = d->green_width = d->blue_width = d->reserved_width = 8;
        d->fb_depth = 32;
        line_length = m.pixels_per_line * 4;
    }
    d->fb_line_length = u16(line_length);
    d->fb_capability_bits = capabilities;
    // Computed from the stored 16-bit fields: 1080 lines of 7680 bytes give 8294400.
    d->fb_size = u32(d->fb_height) * d->fb_line_length;
}

// The UGA device to take: the first with PCI I/O that answers, else the
// first that answers at all.
void describe_uga(display_info* d, const handle_list& handles)
{
    u32 width = 0, height = 0;
    bool have_first = false;
    for (u64 i = 0; i < handles.count; i++) {
        u64 handle = handles.at(i);
        u64 uga = protocol_of(handle, UGA_DRAW_PROTOCOL_GUID);
        if (!uga)
            continue;
        bool pci = protocol_of(handle, PCI_IO_PROTOCOL_GUID) != 0;
        // Once a fallback has answered, only a PCI device can replace it, so others are not asked.
        if (have_first && !pci)
            continue;
        // These outputs are 32 bits on both widths, so no upper halves need care.
        u32 w = 0, h = 0, depth = 0, refresh = 0;
        efi_status s = efi::call_protocol(uga, UGA_GET_MODE, efi::pointer_argument(&w), efi::pointer_argument(&h),
                                          efi::pointer_argument(&depth), efi::pointer_argument(&refresh));
        if (efi_failed(s))
            continue;
        width = w;
        height = h;
        // A PCI device that answers is final; its size has already replaced any fallback's.
        if (pci)
            break;
        have_first = true;
    }
    // Both stay zero when no device answered, and the display record then keeps the zeros from
    // setup_graphics.
    if (!width && !height)
        return;
    d->display_kind = DISPLAY_FIRMWARE_FRAME_BUFFER;
    // GetMode reports neither a frame-buffer address nor a line length, so those fields stay zero;
    // the colour layout is filled in as fixed 32-bit with blue lowest.
    d->fb_depth = 32;
    d->fb_width = u16(width);
    d->fb_height = u16(height);
    d->red_width = d->green_width = d->blue_width = d->reserved_width = 8;
    d->red_shift = 16;
    d->green_shift = 8;
    d->blue_shift = 0;
    d->reserved_shift = 24;
}

void setup_uga(display_info* d)
{
    const efi_guid uga = UGA_DRAW_PROTOCOL_GUID;
    u64 size = 0;
    // Any other status leaves no list to fetch.
    if (handles_size(&uga, &size) != EFI_BUFFER_TOO_SMALL)
        return;
    handle_list handles;
    if (efi_failed(fetch_handles(&uga, size, &handles)))
        return;
    describe_uga(d, handles);
    efi::free_pool(handles.address);
}

} // namespace

u8 mode_pixel_depth(u32 pixel_format, u32 red_mask, u32 green_mask, u32 blue_mask, u32 reserved_mask)
{
    if (pixel_format != PIXEL_BIT_MASK)
        return 32;
    // The depth is the span from the lowest to the highest bit of all masks together, gaps
    // included: 0xFF0000, 0xFF00, 0xFF and 0 give 24.
    u32 all = red_mask | green_mask | blue_mask | reserved_mask;
    if (all == 0)
        return 0;
    u8 shift, width;
    mask_to_shift_width(all, &shift, &width);
    return width;
}

void mask_to_shift_width(u32 mask, u8* shift, u8* width)
{
    // The bit-scan builtins below are undefined for 0, so an empty mask is answered first.
    if (mask == 0) {
        *shift = 0;
        *width = 0;
        return;
    }
    // For 0x07E0 the lowest bit is 5 and the highest 31 - 21 = 10, giving shift 5 and width 6.
    u32 lowest = u32(__builtin_ctz(mask));
    u32 highest = 31 - u32(__builtin_clz(mask));
    *shift = u8(lowest);
    *width = u8(highest + 1 - lowest);
}

efi_status wait_key_or_timeout(u64 microseconds, input_key* key)
{
    u64 con_in = efi::read_field(firmware_system_table, efi::ST_CON_IN);
    if (!con_in)
        return EFI_UNSUPPORTED;
    u64 timer = 0;
    // The event has no notify function, because it is only waited on.
    efi_status s = efi::create_event(EVENT_TIMER, 0, 0, 0, &timer);
    if (efi_failed(s))
        return s;
    // SetTimer counts in units of 100 ns: 10000000 microseconds become 100000000 units.
    s = efi::set_timer(timer, TIMER_RELATIVE, microseconds * 10);
    if (efi_failed(s)) {
        efi::close_event(timer);
        return s;
    }
    // The order fixes the meaning of index: 0 is the key, 1 the timer.
    u64 events[2] = {efi::protocol_member(con_in, CON_IN_WAIT_FOR_KEY), timer};
    u64 index = 0;
    s = efi::wait_for_events(2, events, &index);
    // Closed before the status is looked at, so that no path below leaves the timer behind.
    efi::close_event(timer);
    if (efi_failed(s))
        return s;
    if (index != 0)
        return EFI_TIMEOUT;
    // The read can still fail, for instance with EFI_NOT_READY when the event came without a full
    // key stroke; the caller gets that status.
    return efi::call_protocol(con_in, CON_IN_READ_KEY_STROKE, efi::pointer_argument(key));
}

efi_status configure_graphics_output(boot_parameter_page* page, const efi_guid* protocol, u64 handle_buffer_size)
{
    handle_list handles;
    efi_status s = fetch_handles(protocol, handle_buffer_size, &handles);
    // fetch_handles has already released its buffer here; from now on each return must free the
    // list.
    if (efi_failed(s))
        return s;
    gop_device gop;
    if (!select_gop(handles, protocol, &gop)) {
        efi::free_pool(handles.address);
        return EFI_NOT_FOUND;
    }
    u32 wanted = choose_mode(gop);
    // A failed switch is logged but not fatal, since the mode still in force can be described.
    if (wanted != gop.current() && efi_failed(efi::call_protocol(gop.protocol, GOP_SET_MODE, wanted)))
        stub_log(STUB_LOG_ERROR "Failed to set requested mode\n");
    // A firmware that lost the mode information while switching leaves
    // nothing to describe.
    if (!gop.info()) {
        efi::free_pool(handles.address);
        return EFI_NOT_FOUND;
    }
    describe_mode(&page->display, gop);
    efi::free_pool(handles.address);
    return EFI_SUCCESS;
}

void setup_graphics(boot_parameter_page* page)
{
    display_info* d = &page->display;
    // Cleared first because the describing functions fill only some fields, and may fill none.
    mem_fill(d, 0, sizeof *d);
    const efi_guid gop = GRAPHICS_OUTPUT_PROTOCOL_GUID;
    u64 size = 0;
    efi_status s = handles_size(&gop, &size);
    // Success with no buffer means there were no handles to report; the set-up ends with a zero
    // record and UGA is not tried.
    if (s == EFI_SUCCESS)
        return;
    if (s == EFI_BUFFER_TOO_SMALL && configure_graphics_output(page, &gop, size) == EFI_SUCCESS)
        return;
    // Reached when the probe gave another error or when no graphics-output device could be
    // described.
    setup_uga(d);
}

} // namespace boot
