#include "efi/command_line.h"

#include "arch/x86/physmem.h"
#include "decompressor/char_class.h"
#include "decompressor/cmdline.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "efi/loaded_image.h"
#include "efi/memory_services.h"
#include "efi/stub_console.h"
#include "efi/stub_format.h"
#include "efi/tpm_log.h"

namespace boot {

video_request_record video_request;
u8 load_option_warned_descriptor;
u8 load_option_warned_workaround;

namespace {

bool high_surrogate(u16 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low_surrogate(u16 c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ---- load options to command line -------------------------------------------

// What the walk over the UTF-16 units found.
struct text_measure {
    u64 length;        // UTF-8 bytes up to the end of the text (or past the limit)
    u64 stop;          // index of the first unit the walk did not take
    u64 last_space;    // length before the last unquoted space
    u64 lone_high_end; // length right after the last lone high surrogate
    bool lone_high_before_space; // one ends exactly at last_space
};

text_measure measure_text(const u8* text, u64 units)
{
    text_measure m{};
    bool quoted = false;
    u64 i = 0;
    for (; i < units; i++) {
        u16 c = load_le<u16>(text + 2 * i);
        if (c == 0 || c == '\n')
            break;
        u32 bytes = 3;
        if (c <= 0x7F) {
            bytes = 1;
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && is_space_char(char(c))) {
                m.last_space = m.length;
                m.lone_high_before_space = m.lone_high_end == m.length;
            }
        } else if (c <= 0x7FF) {
            bytes = 2;
        } else if (high_surrogate(c)) {
            if (i + 1 == units)
                break; // its partner would lie past the options
            if (low_surrogate(load_le<u16>(text + 2 * i + 2))) {
                bytes = 4;
                i++;
            }
        }
        m.length += bytes;
        if (bytes == 3 && high_surrogate(c))
            m.lone_high_end = m.length;
        // Past the limit the text is cut, and only at a space within it
        // (a cut further on would not fit): the walk ends here.
        if (m.length > STUB_CMDLINE_MAX) {
            i++;
            break;
        }
    }
    m.stop = i;
    return m;
}

// The formatter reads whole units; text at an odd address (an odd-sized
// device-path list in a boot-option record) goes through an aligned copy of
// the units it may read, the stopping unit included.
bool aligned_units(const u8* text, u64 units, const u16** out, u64* copy)
{
    *copy = 0;
    if ((reinterpret_cast<usize>(text) & 1) == 0) {
        *out = reinterpret_cast<const u16*>(text);
        return true;
    }
    if (efi_failed(efi::allocate_pool(EFI_LOADER_DATA, 2 * (units + 1), copy)))
        return false;
    u8* to = static_cast<u8*>(phys::map(*copy, 2 * (units + 1)));
    memcpy(to, text, 2 * units);
    to[2 * units] = to[2 * units + 1] = 0;
    *out = reinterpret_cast<const u16*>(to);
    return true;
}

// ---- boot-option record --------------------------------------------------

// Attribute bits a boot-option record may carry: active, hidden and the
// category field. Any other bit marks data that is not such a record.
inline constexpr u32 LOAD_OPTION_ATTRIBUTES_ALLOWED = 0x00001F09;
inline constexpr u8 DEVICE_PATH_END_TYPE = 0x7F;
inline constexpr u8 DEVICE_PATH_END_ENTIRE = 0xFF;

// Byte offset just past the description's zero unit, or 0 when it runs off.
u64 skip_description(const u8* r, u64 size)
{
    for (u64 at = 6; size - at >= 2; at += 2)
        if (load_le<u16>(r + at) == 0)
            return at + 2;
    return 0;
}

// Byte offset just past the end-of-entire-path node, or 0 when a node is
// malformed or the list runs off.
u64 skip_device_paths(const u8* r, u64 size, u64 at)
{
    for (;;) {
        if (size - at < 4)
            return 0;
        u8 type = r[at], subtype = r[at + 1];
        u16 length = load_le<u16>(r + at + 2);
        if (length < 4 || length > size - at)
            return 0;
        at += length;
        if ((type & 0x7F) == DEVICE_PATH_END_TYPE && subtype == DEVICE_PATH_END_ENTIRE)
            return at;
    }
}

// ---- stub options ----------------------------------------------------------

void apply_efi_items(const char* list)
{
    opt_nochunk = option_list_has_word(list, "nochunk");
    opt_nosoftreserve = option_list_has_word(list, "nosoftreserve");
    if (option_list_has_word(list, "disable_early_pci_dma"))
        opt_disable_early_pci_dma = 1;
    if (option_list_has_word(list, "no_disable_early_pci_dma"))
        opt_disable_early_pci_dma = 0;
    if (option_list_has_word(list, "debug"))
        stub_log_threshold = 10;
}

void apply_stub_option(const char* name, const char* value)
{
    if (string_compare(name, "nokaslr") == 0)
        opt_nokaslr = 1;
    else if (string_compare(name, "quiet") == 0)
        stub_log_threshold = 4;
    else if (string_compare(name, "noinitrd") == 0)
        opt_noinitrd = 1;
    else if (string_compare(name, "no5lvl") == 0)
        opt_no_five_level = 1;
    else if (value && string_compare(name, "efi") == 0)
        apply_efi_items(value);
    else if (value && string_compare(name, "video") == 0 && text_starts_with(value, "efifb:"))
        parse_video_option(value + 6);
}

// ---- "video=efifb:" items ------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool item_ends(const char* p) { return *p == ',' || *p == 0; }

// "mode=N" in any base parse_uint64 reads.
bool parse_mode_item(const char* item, const char** end)
{
    if (!text_starts_with(item, "mode="))
        return false;
    const char* after = nullptr;
    u64 mode = parse_uint64(item + 5, &after, 0);
    if (after == item + 5 || !item_ends(after))
        return false;
    video_request.request_kind = VIDEO_REQUEST_MODE;
    video_request.mode_or_width = u32(mode);
    *end = after;
    return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-D".
bool parse_resolution_item(const char* item, const char** end)
{
    if (!is_digit(*item))
        return false;
    const char* p = nullptr;
    u64 width = parse_uint64(item, &p, 10);
    if (p[0] != 'x' || !is_digit(p[1]))
        return false;
    u64 height = parse_uint64(p + 1, &p, 10);
    s32 format = -1;
    u64 depth = 0;
    if (*p == '-') {
        if (text_starts_with(p, "-rgb")) {
            format = 0;
            p += 4;
        } else if (text_starts_with(p, "-bgr")) {
            format = 1;
            p += 4;
        } else if (is_digit(p[1])) {
            depth = parse_uint64(p + 1, &p, 10);
        } else {
            return false;
        }
    }
    if (!item_ends(p))
        return false;
    video_request = {VIDEO_REQUEST_RESOLUTION, u32(width), u32(height), format, u8(depth)};
    *end = p;
    return true;
}

bool parse_word_item(const char* item, const char* word, u32 kind, const char** end)
{
    u64 n = string_length(word);
    if (!text_starts_with(item, word) || !item_ends(item + n))
        return false;
    video_request.request_kind = kind;
    *end = item + n;
    return true;
}

} // namespace

// ---- interfaces ------------------------------------------------------------

char* load_options_to_cmdline(u64 loaded_image, s32* cmdline_size)
{
    u64 options = efi::loaded_image_options(loaded_image);
    u32 size = efi::loaded_image_options_size(loaded_image);
    // A size without options names no memory: nothing to read or measure.
    if (!options)
        size = 0;

    // Measured as received, record and all; a failure only logs.
    if (size)
        tpm_measure_tagged(options, size, MEASURED_LOAD_OPTIONS);
    unwrap_load_option(&options, &size);

    const u8* text = size ? static_cast<const u8*>(phys::map(options, size)) : nullptr;
    text_measure m = measure_text(text, size / 2);
    u64 length = m.length;
    bool lone_high_last = m.lone_high_end == length;
    if (length > STUB_CMDLINE_MAX) {
        length = m.last_space;
        lone_high_last = m.lone_high_before_space;
        stub_log(STUB_LOG_ERROR "Command line is too long: truncated to %d bytes\n", int(length));
    }

    const u16* units = nullptr;
    u64 copy = 0;
    if (text && !aligned_units(text, m.stop < size / 2 ? m.stop + 1 : m.stop, &units, &copy))
        return nullptr;
    u64 buffer = 0;
    if (efi_failed(efi::allocate_pool(EFI_LOADER_DATA, length + 1, &buffer))) {
        if (copy)
            efi::free_pool(copy);
        return nullptr;
    }
    char* line = static_cast<char*>(phys::map(buffer, length + 1));
    print_to_buffer(line, length + 1, "%.*ls", int(length), units);
    // The formatter holds back a high surrogate whose three bytes would
    // exactly reach the precision (a partner might follow); the walk has
    // seen that none does, so its replacement character belongs in.
    if (length && lone_high_last) {
        line[length - 3] = char(0xEF);
        line[length - 2] = char(0xBF);
        line[length - 1] = char(0xBD);
        line[length] = 0;
    }
    if (copy)
        efi::free_pool(copy);
    *cmdline_size = s32(length + 1);
    return line;
}

void unwrap_load_option(u64* options, u32* size)
{
    if (!*options || *size < 6)
        return;
    const u8* r = static_cast<const u8*>(phys::map(*options, *size));
    if (load_le<u32>(r) & ~LOAD_OPTION_ATTRIBUTES_ALLOWED)
        return;
    u16 list_length = load_le<u16>(r + 4);
    u64 description_end = skip_description(r, *size);
    if (!description_end)
        return;
    u64 data = skip_device_paths(r, *size, description_end);
    if (!data || data != description_end + list_length)
        return;

    *options = data == *size ? 0 : *options + data;
    *size = u32(*size - data);
    if (!load_option_warned_descriptor) {
        load_option_warned_descriptor = 1;
        stub_log(STUB_LOG_WARNING "[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!load_option_warned_workaround) {
        load_option_warned_workaround = 1;
        stub_log(STUB_LOG_WARNING "[Firmware Bug]: Using OptionalData as a workaround\n");
    }
}

efi_status parse_stub_options(const char* cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    u64 length = string_length_n(cmdline, STUB_CMDLINE_MAX);
    u64 copy = 0;
    efi_status s = efi::allocate_pool(EFI_LOADER_DATA, length + 1, &copy);
    if (efi_failed(s))
        return s;
    char* text = static_cast<char*>(phys::map(copy, length + 1));
    memcpy(text, cmdline, length);
    text[length] = 0;

    for (char* p = skip_space_chars(text); *p;) {
        char *name, *value;
        p = split_next_param(p, &name, &value);
        if (!value && string_compare(name, "--") == 0)
            break;
        apply_stub_option(name, value);
    }
    efi::free_pool(copy);
    return EFI_SUCCESS;
}

void parse_video_option(const char* text)
{
    while (*text) {
        const char* end = nullptr;
        if (!parse_mode_item(text, &end) && !parse_resolution_item(text, &end) &&
            !parse_word_item(text, "auto", VIDEO_REQUEST_AUTO, &end) &&
            !parse_word_item(text, "list", VIDEO_REQUEST_LIST, &end)) {
            end = text;
            while (!item_ends(end))
                end++;
        }
        text = *end == ',' ? end + 1 : end;
    }
}

bool text_starts_with(const char* text, const char* prefix)
{
    return string_compare_n(text, prefix, string_length(prefix)) == 0;
}

} // namespace boot
