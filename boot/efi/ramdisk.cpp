#include "efi/ramdisk.h"

#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "efi/command_line.h"
#include "efi/loaded_image.h"
#include "efi/memory_services.h"
#include "efi/stub_console.h"
#include "efi/tpm_log.h"

namespace boot {

const u8 ramdisk_device_path[RAMDISK_DEVICE_PATH_SIZE] = {
    0x04, 0x03, 0x14, 0x00, // media device path, vendor sub-type, node length 20
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    0x7f, 0xff, 0x04, 0x00, // end of the whole path
};

namespace {

// 964e5b22-6459-11d2-8e39-00a0c969723b
inline constexpr efi_guid SIMPLE_FILE_SYSTEM_GUID = {
    {0x22, 0x5b, 0x4e, 0x96, 0x59, 0x64, 0xd2, 0x11, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 09576e92-6d3f-11d2-8e39-00a0c969723b
inline constexpr efi_guid FILE_INFO_GUID = {
    {0x92, 0x6e, 0x57, 0x09, 0x3f, 0x6d, 0xd2, 0x11, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Protocol members, in units of the firmware's pointer size (a leading
// 64-bit Revision counts as member 0).
inline constexpr u32 LOAD_FILE_LOAD = 0;
inline constexpr u32 FILE_SYSTEM_OPEN_VOLUME = 1;
inline constexpr u32 FILE_OPEN = 1;
inline constexpr u32 FILE_CLOSE = 2;
inline constexpr u32 FILE_READ = 4;
inline constexpr u32 FILE_GET_INFO = 8;
inline constexpr u64 FILE_MODE_READ = 1;

inline constexpr u64 READ_CHUNK = 0x100000;
inline constexpr u32 PATH_UNITS = 256;

// EFI_FILE_INFO with room for a 255-unit name and its NUL. The path of the
// file to open is built in the name field; GetInfo then overwrites it all.
struct file_info_record {
    u64 size;
    u64 file_size;
    u64 physical_size;
    u8 times[48];
    u64 attribute;
    u16 name[PATH_UNITS];
};
static_assert(sizeof(file_info_record) == 0x250);
static_assert(__builtin_offsetof(file_info_record, file_size) == 8);
static_assert(__builtin_offsetof(file_info_record, name) == 80);

const u16 INITRD_OPTION[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

u64 round_to_page(u64 bytes) { return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

efi_status ramdisk_failed(efi_status s)
{
    stub_log(STUB_LOG_ERROR "Failed to load initrd: 0x%lx\n", s);
    return s;
}

// ---- the "initrd=" files ----------------------------------------------------

struct file_loader {
    u64 volume = 0;
    u64 area = 0;
    u64 area_bytes = 0; // the size area was allocated with
    u64 total = 0;      // bytes read into area

    // Every failure after the first file's volume was opened ends here:
    // the volume closed and the area given back with its own size.
    efi_status give_up(efi_status s)
    {
        if (volume)
            efi::call_protocol(volume, FILE_CLOSE);
        free_page_span(area_bytes, area);
        area = area_bytes = total = 0;
        return s;
    }
};

// Unit i of the options, read byte-wise: behind an odd-sized device-path
// node of a boot-option record the text lies at an odd address.
u16 unit_at(const u8* options, u64 i) { return load_le<u16>(options + 2 * i); }

// Next option with a path at or after unit 0 of options: the path in
// record->name, the units consumed (option and path) in *consumed. False
// when none is left. An empty path (the option before a space or the
// options' zero unit) names no file: the scan goes on after it.
bool next_file_option(const u8* options, u64 length, const u16* name, u64 name_units, file_info_record* record,
                      u64* consumed)
{
    for (u64 p = 0;;) {
        while (p + name_units < length && bytes_differ(options + 2 * p, name, name_units * 2))
            p++;
        if (p + name_units >= length)
            return false;
        u64 i = p + name_units;
        while (i < length && (unit_at(options, i) == '/' || unit_at(options, i) == '\\'))
            i++;
        u32 n = 0;
        bool terminator = false;
        for (; n < PATH_UNITS - 1 && i < length; n++, i++) {
            u16 c = unit_at(options, i);
            if (c == 0 || c == ' ' || c == '\n') {
                terminator = true;
                break;
            }
            record->name[n] = c == '/' ? u16('\\') : c;
        }
        record->name[n] = 0;
        p = i + (terminator ? 1 : 0);
        if (n) {
            *consumed = p;
            return true;
        }
    }
}

// The area grows to hold new_total bytes when they need more pages than
// it has; what was read so far moves to the new area.
efi_status grow_area(file_loader* l, u64 new_total, u64 soft_limit, u64 hard_limit)
{
    if (round_to_page(new_total) <= round_to_page(l->total))
        return EFI_SUCCESS;
    u64 area = 0;
    efi_status s;
    if (soft_limit < hard_limit) {
        s = alloc_pages_below(new_total, &area, soft_limit);
        if (s == EFI_OUT_OF_RESOURCES)
            s = alloc_pages_below(new_total, &area, hard_limit);
    } else {
        s = alloc_pages_below(new_total, &area, hard_limit);
    }
    if (efi_failed(s))
        return s;
    if (l->area) {
        memcpy(phys::map(area, l->total), phys::map(l->area, l->total), l->total);
        free_page_span(l->area_bytes, l->area);
    }
    l->area = area;
    l->area_bytes = new_total;
    return EFI_SUCCESS;
}

// Reads size bytes of file to address, in pieces of at most chunk bytes.
efi_status read_file(u64 file, u64 address, u64 size, u64 chunk)
{
    while (size) {
        u64 asked = size < chunk ? size : chunk;
        u64 amount = asked;
        efi_status s = efi::call_protocol(file, FILE_READ, efi::pointer_argument(&amount),
                                          efi::pointer_argument(phys::map(address, asked)));
        if (efi_failed(s))
            return s;
        // A file that ends before its reported size would leave the loop
        // spinning; one that claims more than was asked for has written
        // past its piece.
        if (amount == 0)
            return EFI_END_OF_FILE;
        if (amount > asked)
            return EFI_LOAD_ERROR;
        address += amount;
        size -= amount;
    }
    return EFI_SUCCESS;
}

efi_status open_volume(u64 image, u64* volume)
{
    efi_guid guid = SIMPLE_FILE_SYSTEM_GUID;
    u64 file_system = 0;
    efi_status s = efi::handle_protocol(efi::loaded_image_device_handle(image), &guid, &file_system);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Failed to handle fs_proto\n");
        return s;
    }
    s = efi::call_protocol(file_system, FILE_SYSTEM_OPEN_VOLUME, efi::pointer_argument(volume));
    if (efi_failed(s))
        stub_log(STUB_LOG_ERROR "Failed to open volume\n");
    return s;
}

// Opens, sizes and appends one file; on failure the file is closed and
// the loader's own clean-up has run.
efi_status load_one_file(file_loader* l, file_info_record* record, u64 chunk, u64 soft_limit, u64 hard_limit)
{
    u64 file = 0;
    efi_status s = efi::call_protocol(l->volume, FILE_OPEN, efi::pointer_argument(&file),
                                      efi::pointer_argument(record->name), FILE_MODE_READ, 0);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Failed to open file: %ls\n", record->name);
        return l->give_up(s);
    }
    auto close_and_give_up = [&](efi_status status) {
        efi::call_protocol(file, FILE_CLOSE);
        return l->give_up(status);
    };
    efi_guid info = FILE_INFO_GUID;
    u64 info_size = sizeof *record;
    s = efi::call_protocol(file, FILE_GET_INFO, efi::pointer_argument(&info), efi::pointer_argument(&info_size),
                           efi::pointer_argument(record));
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Failed to get file info\n");
        return close_and_give_up(s);
    }
    u64 size = record->file_size;
    // The running total must not wrap, rounded up to whole pages included.
    if (size > ~0ull - (EFI_PAGE_SIZE - 1) - l->total)
        s = EFI_OUT_OF_RESOURCES;
    else
        s = grow_area(l, l->total + size, soft_limit, hard_limit);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Failed to allocate memory for files\n");
        return close_and_give_up(s);
    }
    s = read_file(file, l->area + l->total, size, chunk);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Failed to read file\n");
        return close_and_give_up(s);
    }
    efi::call_protocol(file, FILE_CLOSE);
    l->total += size;
    return EFI_SUCCESS;
}

// ---- publication ------------------------------------------------------------

// The record for the kernel; on failure the RAM disk's pages go back.
efi_status publish_ramdisk(u64 base, u64 size, u64 allocated, ramdisk_location** out)
{
    u64 record = 0;
    efi_status s = efi::allocate_pool(EFI_LOADER_DATA, sizeof(ramdisk_location), &record);
    if (efi_failed(s)) {
        free_page_span(allocated, base);
        return ramdisk_failed(s);
    }
    ramdisk_location* location = phys::ptr<ramdisk_location>(record);
    location->base = base;
    location->size = size;
    efi_guid guid = OLVEK_EFI_INITRD_MEDIA_GUID;
    s = efi::install_configuration_table(&guid, record);
    if (efi_failed(s)) {
        efi::free_pool(record);
        free_page_span(allocated, base);
        return ramdisk_failed(s);
    }
    if (out)
        *out = location;
    return EFI_SUCCESS;
}

// ---- load-file-2 ----------------------------------------------------------

// EFI_NOT_FOUND when no load-file-2 RAM disk is offered (or no pages for it
// were found), so that the caller may try the files; other failures are
// final.
efi_status load_from_device_path(u64 hard_limit, ramdisk_location** out, efi_status* not_offered)
{
    // The firmware moves the pointer past the part it matched; the copy
    // keeps the constant as it is and lies where either call form reaches.
    u8 path[RAMDISK_DEVICE_PATH_SIZE];
    memcpy(path, ramdisk_device_path, sizeof path);
    u64 remaining = efi::pointer_argument(path);
    efi_guid guid = LOAD_FILE2_PROTOCOL_GUID;
    u64 handle = 0, protocol = 0;
    efi_status s = efi::locate_device_path(&guid, &remaining, &handle);
    if (!efi_failed(s))
        s = efi::handle_protocol(handle, &guid, &protocol);
    if (efi_failed(s)) {
        *not_offered = s;
        return s;
    }
    u64 size = 0;
    s = efi::call_protocol(protocol, LOAD_FILE_LOAD, remaining, 0, efi::pointer_argument(&size), 0);
    if (s != EFI_BUFFER_TOO_SMALL)
        return ramdisk_failed(EFI_LOAD_ERROR);
    u64 base = 0;
    u64 allocated = size;
    s = alloc_pages_below(allocated, &base, hard_limit);
    if (efi_failed(s)) {
        *not_offered = s;
        return s;
    }
    s = efi::call_protocol(protocol, LOAD_FILE_LOAD, remaining, 0, efi::pointer_argument(&size),
                           efi::pointer_argument(allocated ? phys::map(base, allocated) : nullptr));
    // A size that grew since the query does not fit the pages: a load
    // error, whatever status came with it.
    if (efi_failed(s) || size > allocated) {
        free_page_span(allocated, base);
        return ramdisk_failed(EFI_LOAD_ERROR);
    }
    stub_log(STUB_LOG_INFO "Loaded initrd from OLVEK_EFI_INITRD_MEDIA_GUID device path\n");
    // Only what a loader handed over is measured; a missing TPM is silent
    // and a failed measurement has been reported: neither stops the boot.
    if (size && tpm_measure_tagged(base, size, MEASURED_INITRD) == EFI_SUCCESS)
        stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
    return publish_ramdisk(base, size, allocated, out);
}

} // namespace

efi_status load_files_from_option(u64 image, const u16* option_name, u64 option_name_bytes, u64 soft_limit,
                                  u64 hard_limit, u64* out_base, u64* out_size)
{
    if (!out_base || !out_size)
        return EFI_INVALID_PARAMETER;
    u64 options = efi::loaded_image_options(image);
    u32 options_bytes = efi::loaded_image_options_size(image);
    // Firmware that hands over a whole boot-option record: its optional data.
    unwrap_load_option(&options, &options_bytes);
    // A size without options (a firmware fault) reads as no options.
    u64 length = options ? options_bytes / 2 : 0;
    u64 name_units = option_name_bytes / 2;
    const u8* text = length ? static_cast<const u8*>(phys::map(options, length * 2)) : nullptr;
    u64 chunk = opt_nochunk ? ~0ull : READ_CHUNK;

    file_loader l;
    file_info_record record;
    u64 consumed = 0;
    while (length && next_file_option(text, length, option_name, name_units, &record, &consumed)) {
        text += 2 * consumed;
        length -= consumed;
        if (!l.volume) {
            efi_status s = open_volume(image, &l.volume);
            if (efi_failed(s)) {
                l.volume = 0;
                return s;
            }
        }
        efi_status s = load_one_file(&l, &record, chunk, soft_limit, hard_limit);
        if (efi_failed(s))
            return s;
    }
    *out_base = l.area;
    *out_size = l.total;
    if (l.volume)
        efi::call_protocol(l.volume, FILE_CLOSE);
    return l.total ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status load_initial_ramdisk(u64 image, u64 soft_limit, u64 hard_limit, ramdisk_location** out)
{
    if (opt_noinitrd)
        return EFI_SUCCESS;
    efi_status not_offered = EFI_SUCCESS;
    efi_status s = load_from_device_path(hard_limit, out, &not_offered);
    if (not_offered == EFI_SUCCESS)
        return s;
    if (not_offered != EFI_NOT_FOUND)
        return ramdisk_failed(not_offered);
    if (!native_firmware() || !image)
        return EFI_SUCCESS;
    u64 base = 0, size = 0;
    s = load_files_from_option(image, INITRD_OPTION, sizeof INITRD_OPTION, soft_limit, hard_limit, &base, &size);
    if (s == EFI_UNSUPPORTED || s == EFI_NOT_READY)
        return EFI_SUCCESS;
    if (efi_failed(s))
        return ramdisk_failed(s);
    stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
    return publish_ramdisk(base, size, size, out);
}

} // namespace boot
