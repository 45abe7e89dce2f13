/*
 * Takes the firmware's memory map, ends the boot services and rewrites the map as the kernel's own
 * table. exit_boot reserves overflow room first, then leave_boot_services fetches the map into one
 * record, has record_firmware_memmap note its place in the firmware info, and exits; the
 * conversion afterwards finds the map through that info alone. The order is binding: an allocation
 * can change the map and make its key stale, and after the exit there is no allocator left. The
 * page and configuration-table helpers also need live boot services.
 */
#include "efi/memory_services.h"

#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "efi/pci_devices.h"

namespace boot {
namespace {

inline constexpr u32 ALLOCATE_MAX_ADDRESS = 1;
inline constexpr u32 EXTENSION_ENTRY = sizeof(memory_range_entry);
inline constexpr u64 EXTENSION_HEADER = sizeof(boot_data_header);

memory_map_record* record_at(u64 map) { return phys::ptr<memory_map_record>(map); }

bool descriptor_size_sane(u64 size) { return size >= DESCRIPTOR_MIN_SIZE && size <= DESCRIPTOR_MAX_SIZE; }

// The descriptor-area capacity of a record for a map of size bytes, with
// room for eight more descriptors; 0 when the firmware's sizes cannot be
// meant (a descriptor size no firmware uses, a record past the bound).
u64 record_capacity(u64 size, u64 descriptor_size)
{
    if (!descriptor_size_sane(descriptor_size))
        return 0;
    // Allocating the record can itself split regions and lengthen the map. With 48-byte
    // descriptors, a map of 4800 bytes gets 384 spare and a capacity of 5184.
    u64 growth = 8 * descriptor_size;
    // The bound is compared by subtraction, so a huge size cannot wrap the sum.
    if (size > MEMORY_MAP_RECORD_MAX - MEMORY_MAP_DESCRIPTORS - growth)
        return 0;
    return size + growth;
}

// GetMemoryMap into the record's own descriptor area.
efi_status fill_record(u64 map)
{
    memory_map_record* r = record_at(map);
    void* descriptors = phys::map(map + MEMORY_MAP_DESCRIPTORS, r->buffer_size ? r->buffer_size : 1);
    // map_size goes in as the room available and comes back as the bytes written, so it must be
    // set to the capacity before each call.
    efi_status s = efi::get_memory_map(&r->map_size, descriptors, &r->map_key, &r->descriptor_size,
                                       &r->descriptor_version);
    // The conversion walks what is filled in here: descriptors of a size it
    // can step through, and no more of them than the buffer held.
    if (!efi_failed(s) && (!descriptor_size_sane(r->descriptor_size) || r->map_size > r->buffer_size))
        return EFI_UNSUPPORTED;
    return s;
}

void withdraw_memory_map_table()
{
    // A null table pointer removes the entry under this GUID. This has to happen before the record
    // is freed, or the entry would point at released memory.
    efi_guid guid = MEMORY_MAP_TABLE_GUID;
    efi::install_configuration_table(&guid, 0);
}

// The map changed since it was taken: one refresh in the same record and
// one more ExitBootServices. Only those two services are called here.
efi_status retry_exit(u64 image_handle, u64 map, exit_priv* priv, exit_map_callback callback)
{
    memory_map_record* r = record_at(map);
    // The first fetch left the smaller, used size here; the whole buffer is offered again so that
    // a map that grew still fits.
    r->map_size = r->buffer_size;
    efi_status s = fill_record(map);
    if (efi_failed(s))
        return s;
    // The callback runs a second time because the size it noted may be out of date.
    s = callback(map, priv);
    if (efi_failed(s))
        return s;
    return efi::exit_boot_services(image_handle, r->map_key);
}

} // namespace

efi_status alloc_pages_below(u64 size, u64* address, u64 highest)
{
    u64 pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    if (!native_firmware() && highest > 0xFFFFFFFF)
        highest = 0xFFFFFFFF;
    // Below the first whole page nothing can be allocated; without this the
    // rounding would wrap into "anywhere".
    if (highest < EFI_PAGE_SIZE - 1)
        return EFI_INVALID_PARAMETER;
    // The ceiling is the last usable byte, so it is lowered to the end of a whole page: 0x12345
    // becomes 0x11FFF. The value ~0 means no limit and passes unchanged.
    if (highest != ~0ull)
        highest = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    // Carries the ceiling in and the allocated address out; the caller's variable is written only
    // on success.
    u64 a = highest;
    efi_status s = efi::allocate_pages(ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages, &a);
    if (!efi_failed(s))
        *address = a;
    return s;
}

void free_page_span(u64 size, u64 address)
{
    if (size == 0)
        return;
    // Rounds up to the same page count as alloc_pages_below, so the size given there must be given
    // here: 0x1001 bytes free two pages.
    efi::free_pages(address, (((size - 1) | 0xFFF) + 1) / EFI_PAGE_SIZE);
}

u64 stub_find_config_table(efi_guid guid)
{
    s32 count = s32(efi::read_field(firmware_system_table, efi::ST_TABLE_ENTRIES));
    u64 table = efi::read_field(firmware_system_table, efi::ST_CONFIGURATION_TABLE);
    // The stride depends on the firmware's pointer width, while the pointer follows the 16-byte
    // GUID in both layouts.
    u32 entry = native_firmware() ? efi::CONFIG_ENTRY_SIZE_64 : efi::CONFIG_ENTRY_SIZE_32;
    for (s32 i = 0; i < count; i++) {
        u64 e = table + u64(i) * entry;
        if (bytes_differ(phys::map(e, 16), guid.bytes, 16) == 0)
            return efi::read_field(e, {16, 16}); // the vendor table pointer
    }
    return 0;
}

efi_status fetch_memory_map(u64* map, bool install)
{
    u64 size = 0, key = 0, descriptor_size = 0;
    u32 version = 0;
    // A call with no buffer is expected to fail as too small, and that failure reports the sizes
    // needed.
    efi_status s = efi::get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
    if (s != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    u64 capacity = record_capacity(size, descriptor_size);
    if (!capacity)
        return EFI_UNSUPPORTED;
    u64 record = 0;
    // A published record goes into ACPI reclaim memory, which the conversion does not report as
    // usable; loader data would be handed out as free RAM.
    s = efi::allocate_pool(install ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA, MEMORY_MAP_DESCRIPTORS + capacity,
                           &record);
    if (efi_failed(s))
        return s;
    // Published before the map is taken, so that any memory change this causes is already in the
    // map and its key.
    if (install) {
        efi_guid guid = MEMORY_MAP_TABLE_GUID;
        s = efi::install_configuration_table(&guid, record);
        if (efi_failed(s)) {
            efi::free_pool(record);
            return s;
        }
    }
    memory_map_record* r = record_at(record);
    r->map_size = capacity;
    r->buffer_size = capacity;
    s = fill_record(record);
    if (efi_failed(s)) {
        if (install)
            withdraw_memory_map_table();
        efi::free_pool(record);
        return s;
    }
    *map = record;
    return EFI_SUCCESS;
}

efi_status leave_boot_services(u64 image_handle, exit_priv* priv, exit_map_callback callback)
{
    // Done ahead of the fetch, while firmware calls are still allowed and cannot outdate the key.
    if (opt_disable_early_pci_dma)
        quiesce_pci_dma();
    u64 map = 0;
    efi_status s = fetch_memory_map(&map, true);
    if (efi_failed(s))
        return s;
    s = callback(map, priv);
    if (efi_failed(s)) {
        withdraw_memory_map_table();
        efi::free_pool(map);
        return s;
    }
    s = efi::exit_boot_services(image_handle, record_at(map)->map_key);
    // This status is the answer to a stale key, the one failure a fresh map can cure.
    if (s == EFI_INVALID_PARAMETER)
        s = retry_exit(image_handle, map, priv, callback);
    // From the first ExitBootServices call on the firmware takes nothing but
    // GetMemoryMap and ExitBootServices: not even a message can report this.
    if (efi_failed(s))
        halt_forever();
    return s;
}

efi_status record_firmware_memmap(u64 map, exit_priv* priv)
{
    firmware_info* info = phys::ptr<firmware_info>(priv->firmware_info);
    const memory_map_record* r = record_at(map);
    const char* signature = native_firmware() ? "EL64" : "EL32";
    for (int i = 0; i < 4; i++)
        info->loader_signature[i] = u8(signature[i]);
    info->system_table_low = u32(firmware_system_table);
    info->system_table_high = u32(firmware_system_table >> 32);
    info->firmware_map_descriptor_size = u32(r->descriptor_size);
    info->firmware_map_descriptor_version = r->descriptor_version;
    // The address points into the record itself, so the record must stay in place until the
    // conversion has read it.
    u64 descriptors = map + MEMORY_MAP_DESCRIPTORS;
    info->firmware_map_address_low = u32(descriptors);
    info->firmware_map_address_high = u32(descriptors >> 32);
    info->firmware_map_size = u32(r->map_size);
    return EFI_SUCCESS;
}

u32 convert_firmware_type(u32 firmware_type, u64 attribute)
{
    switch (firmware_type) {
    // Loader, boot-services and conventional memory: all free once the boot services have ended,
    // unless set aside for a specific purpose.
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
        if (soft_reserve_honoured() && (attribute & EFI_MEMORY_SPECIFIC_PURPOSE))
            return MEMORY_SOFT_RESERVED;
        return MEMORY_USABLE;
    case 0:
    case 5:
    case 6:
    case 11:
    case 12:
    case 13:
        return MEMORY_RESERVED;
    case 8:
        return MEMORY_UNUSABLE;
    case 9:
        return MEMORY_ACPI_RECLAIMABLE;
    case 10:
        return MEMORY_ACPI_NVS;
    case 14:
        return MEMORY_PERSISTENT;
    default:
        return 0;
    }
}

efi_status exit_boot(boot_parameter_page* page, u64 image_handle, exit_priv* priv)
{
    u64 size = 0, key = 0, descriptor_size = 0;
    u32 version = 0;
    efi_status s = efi::get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
    // Success without a buffer means no map was described; it becomes an error so the caller does
    // not believe the exit took place.
    if (s != EFI_BUFFER_TOO_SMALL)
        return s == EFI_SUCCESS ? EFI_UNSUPPORTED : s;
    if (!record_capacity(size, descriptor_size))
        return EFI_UNSUPPORTED;
    u64 n = size / descriptor_size;
    u64 extension = 0, extension_size = 0;
    // Sized for the worst case, in which no descriptors merge and eight more appear: ten
    // descriptors beyond the table reserve 18 entries.
    if (n + 8 > BOOT_MEMORY_MAP_ENTRIES) {
        extension_size = (n + 8 - BOOT_MEMORY_MAP_ENTRIES) * EXTENSION_ENTRY + EXTENSION_HEADER;
        s = efi::allocate_pool(EFI_LOADER_DATA, extension_size, &extension);
        if (efi_failed(s))
            return s;
    }
    s = leave_boot_services(image_handle, priv, record_firmware_memmap);
    if (efi_failed(s))
        return s;

    // The boot services are gone: no firmware call and no message from here.
    page->extended_memory_kb_alt = 0x8000;
    // The callback wrote through priv->firmware_info, so that must be the address of this same
    // structure.
    const firmware_info& info = page->firmware;
    u32 count_in = info.firmware_map_size / info.firmware_map_descriptor_size;
    u64 map = (u64(info.firmware_map_address_high) << 32) | info.firmware_map_address_low;
    u32 count = 0;
    memory_range_entry* previous = nullptr;
    memory_range_entry* out = page->boot_memory_map;
    for (u32 i = 0; i < count_in; i++) {
        // Steps by the size the firmware reported, which may exceed the fields read here.
        u64 d = map + u32(i * info.firmware_map_descriptor_size);
        u32 firmware_type = phys::read<u32>(d + DESCRIPTOR_TYPE);
        u64 start = phys::read<u64>(d + DESCRIPTOR_START);
        u64 length = phys::read<u64>(d + DESCRIPTOR_PAGES) * EFI_PAGE_SIZE;
        if (firmware_type > 14)
            continue;
        u32 type = convert_firmware_type(firmware_type, phys::read<u64>(d + DESCRIPTOR_ATTRIBUTE));
        // Adjoining ranges of one type become one entry: 0x1000 long 0x1000, then 0x2000 long
        // 0x3000, gives 0x1000 long 0x4000. Only the entry written last is compared.
        if (previous && previous->type == type && previous->address + previous->length == start) {
            previous->length += length;
            continue;
        }
        // Reached with this count just once, when the table is full and a new entry is due; output
        // then moves behind the extension's header. The check assumes that each remaining
        // descriptor needs its own entry.
        if (count == BOOT_MEMORY_MAP_ENTRIES) {
            if (!extension || extension_size < u64(count_in - i) * EXTENSION_ENTRY + EXTENSION_HEADER)
                halt_forever();
            out = static_cast<memory_range_entry*>(phys::map(extension + EXTENSION_HEADER, extension_size - EXTENSION_HEADER));
        }
        out->address = start;
        out->length = length;
        out->type = type;
        previous = out;
        out++;
        count++;
    }
    // An extension that was reserved but not needed is never linked. The length covers the entries
    // without the header.
    if (count > BOOT_MEMORY_MAP_ENTRIES) {
        boot_data_header* h = phys::ptr<boot_data_header>(extension);
        h->next = 0;
        h->type = BOOT_DATA_MEMORY_MAP_EXT;
        h->length = (count - BOOT_MEMORY_MAP_ENTRIES) * EXTENSION_ENTRY;
        // A chain with no room for the map's tail fails like a conversion
        // without room: the map would be handed over incomplete.
        if (!append_boot_data(*page, extension))
            halt_forever();
        // The page counts only its own table; the tail carries its length in its header.
        count = BOOT_MEMORY_MAP_ENTRIES;
    }
    page->boot_memory_map_count = u8(count);
    return EFI_SUCCESS;
}

} // namespace boot
