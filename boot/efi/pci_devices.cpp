/*
 * Works through the firmware's PCI I/O handles and its device-properties protocol during boot
 * services. The two PCI passes share one pattern: take the handle list from the firmware, look up
 * the protocol on each handle, skip a device that fails a query, and free the list at the end. One
 * pass quiets DMA; the other copies option ROMs into boot-data records, as the properties code
 * does with its blob. Such a record is pool memory that is freed here on failure and left
 * allocated once it is linked into the page's chain. Failures are at most logged, as these
 * functions return nothing.
 */
#include "efi/pci_devices.h"

#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "efi/memory_services.h"
#include "efi/stub_console.h"

namespace boot {
namespace {

// PCI I/O protocol members (in units of the firmware's pointer size) and
// its two data fields after them.
inline constexpr u32 PCI_IO_PCI_READ = 6;
inline constexpr u32 PCI_IO_PCI_WRITE = 7;
inline constexpr u32 PCI_IO_GET_LOCATION = 14;
// RomSize is 64 bits wide on both firmware widths, so the image pointer follows 8 bytes later: 18
// * 8 + 8 = 0x98 and 18 * 4 + 8 = 0x50.
inline constexpr u32 PCI_IO_ROM_SIZE = 18;
inline constexpr u32 PCI_IO_ROM_IMAGE_64 = 0x98;
inline constexpr u32 PCI_IO_ROM_IMAGE_32 = 0x50;
inline constexpr u64 PCI_WIDTH_16 = 1;

inline constexpr u32 PCI_VENDOR_ID = 0x00;
inline constexpr u32 PCI_DEVICE_ID = 0x02;
inline constexpr u32 PCI_COMMAND = 0x04;
// A 16-bit read here yields the subclass in the low byte and the base class in the high byte, so
// 0x0604 is base class 6, subclass 4.
inline constexpr u32 PCI_CLASS = 0x0A;
inline constexpr u16 PCI_COMMAND_BUS_MASTER = 0x4;
inline constexpr u16 CLASS_VGA = 0x0300;
inline constexpr u16 CLASS_PCI_BRIDGE = 0x0604;

inline constexpr u32 DEVICE_PROPERTIES_GET_ALL = 4;
// The firmware whose device properties are handed on, compared with its
// terminating zero: a longer text is another vendor.
inline constexpr char16_t APPLE_VENDOR[] = u"Apple";
// Copies tried while the blob keeps growing under the stub.
inline constexpr int DEVICE_PROPERTIES_TRIES = 4;

using efi::handle_list;

// The PCI I/O handles; false when there are none or the list could not be
// had (the caller's message in locate_failure, when it has one).
bool pci_handles(handle_list* list, const char* locate_failure)
{
    efi_guid guid = PCI_IO_PROTOCOL_GUID;
    u64 size = 0;
    // With no buffer, EFI_BUFFER_TOO_SMALL is the answer that means handles exist; it leaves the
    // needed byte count in size. Any other status, success included, ends the search.
    efi_status s = efi::locate_handle(efi::LOCATE_BY_PROTOCOL, &guid, 0, &size, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL) {
        if (locate_failure && s != EFI_SUCCESS && s != EFI_NOT_FOUND)
            stub_log(locate_failure);
        return false;
    }
    u64 handles = 0;
    s = efi::allocate_pool(EFI_LOADER_DATA, size, &handles);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_ERROR "Failed to allocate memory for 'pci_handle'\n");
        return false;
    }
    // The length passed to map is kept at least 1, so a zero size never asks for an empty range.
    s = efi::locate_handle(efi::LOCATE_BY_PROTOCOL, &guid, 0, &size, phys::map(handles, size ? size : 1));
    if (efi_failed(s)) {
        if (locate_failure)
            stub_log(locate_failure);
        efi::free_pool(handles);
        return false;
    }
    // From here the caller owns the pool buffer and must free list->address. The count comes from
    // size as the second call left it, not from the first estimate.
    list->address = handles;
    list->count = efi::native_words(size);
    return true;
}

u64 pci_io_of(u64 handle)
{
    efi_guid guid = PCI_IO_PROTOCOL_GUID;
    u64 pci = 0;
    if (efi_failed(efi::handle_protocol(handle, &guid, &pci)))
        return 0;
    return pci;
}

efi_status pci_read16(u64 pci, u32 offset, u16* value)
{
    return efi::call_protocol(pci, PCI_IO_PCI_READ, PCI_WIDTH_16, offset, 1, efi::pointer_argument(value));
}

struct location {
    u64 segment, bus, device, function;
};

efi_status pci_location(u64 pci, location* l)
{
    *l = {};
    // The firmware writes its native word through each pointer. A 32-bit one fills just the low
    // four bytes, so the members have to be zeroed beforehand.
    return efi::call_protocol(pci, PCI_IO_GET_LOCATION, efi::pointer_argument(&l->segment),
                              efi::pointer_argument(&l->bus), efi::pointer_argument(&l->device),
                              efi::pointer_argument(&l->function));
}

} // namespace

// Drivers are disconnected in a first pass over the whole list, before the second turns off any
// bridge: a driver still running behind a bridge could otherwise lose DMA in mid-transfer.
void quiesce_pci_dma()
{
    handle_list list;
    const char* failure = STUB_LOG_ERROR "Failed to locate PCI I/O handles'\n";
    if (!pci_handles(&list, failure))
        return;
    for (u64 i = 0; i < list.count; i++) {
        u64 handle = list.at(i);
        u64 pci = pci_io_of(handle);
        if (!pci)
            continue;
        location l;
        // A device whose location or class cannot be read is left connected, like those on bus 0.
        if (efi_failed(pci_location(pci, &l)) || l.bus == 0)
            continue;
        u16 klass = 0;
        if (efi_failed(pci_read16(pci, PCI_CLASS, &klass)) || klass == CLASS_VGA)
            continue;
        efi::disconnect_controller(handle, 0, 0);
    }
    for (u64 i = 0; i < list.count; i++) {
        // Looked up afresh, because the disconnects above may have changed what a handle carries;
        // one without the protocol is skipped.
        u64 pci = pci_io_of(list.at(i));
        if (!pci)
            continue;
        u16 klass = 0;
        if (efi_failed(pci_read16(pci, PCI_CLASS, &klass)) || klass != CLASS_PCI_BRIDGE)
            continue;
        u16 command = 0;
        if (efi_failed(pci_read16(pci, PCI_COMMAND, &command)) || !(command & PCI_COMMAND_BUS_MASTER))
            continue;
        // Just the bus-master bit goes: 0x0007 becomes 0x0003, leaving I/O and memory decoding on.
        // The cast is needed because ~ widens the operand to int.
        command = u16(command & ~PCI_COMMAND_BUS_MASTER);
        efi_status s =
            efi::call_protocol(pci, PCI_IO_PCI_WRITE, PCI_WIDTH_16, PCI_COMMAND, 1, efi::pointer_argument(&command));
        if (efi_failed(s))
            stub_log(STUB_LOG_ERROR "Failed to disable PCI busmastering\n");
    }
    efi::free_pool(list.address);
}

void collect_pci_option_roms(boot_parameter_page* page)
{
    handle_list list;
    if (!pci_handles(&list, nullptr))
        return;
    // The chain's end is found once and handed to each link_boot_data call below.
    boot_data_tail tail = find_boot_data_tail(*page);
    for (u64 i = 0; i < list.count; i++) {
        u64 pci = pci_io_of(list.at(i));
        if (!pci)
            continue;
        u64 rom_size = native_firmware() ? phys::read<u64>(pci + 8 * PCI_IO_ROM_SIZE) : phys::read<u64>(pci + 4 * PCI_IO_ROM_SIZE);
        u64 image = efi::read_field(pci, {PCI_IO_ROM_IMAGE_64, PCI_IO_ROM_IMAGE_32});
        // The limit is inclusive at 16 MiB. It also keeps the 32-bit length field below from
        // truncating, as the largest value is 0x1000030.
        if (rom_size == 0 || rom_size > PCI_ROM_SIZE_LIMIT || image == 0)
            continue;
        u64 record = 0;
        if (efi_failed(efi::allocate_pool(EFI_LOADER_DATA, rom_size + sizeof(pci_rom_record), &record))) {
            stub_log(STUB_LOG_ERROR "Failed to allocate memory for 'rom'\n");
            continue;
        }
        pci_rom_record* r = phys::ptr<pci_rom_record>(record);
        *r = {};
        r->header.type = BOOT_DATA_PCI_ROM;
        // The length leaves out the 0x10-byte header: the record's other 0x30 bytes plus the
        // image. A 0x8000-byte ROM gives 0x8030.
        r->header.length = u32(rom_size + 0x30);
        r->rom_size = rom_size;
        if (efi_failed(pci_read16(pci, PCI_VENDOR_ID, &r->vendor))) {
            stub_log(STUB_LOG_ERROR "Failed to read rom->vendor\n");
            efi::free_pool(record);
            continue;
        }
        if (efi_failed(pci_read16(pci, PCI_DEVICE_ID, &r->devid))) {
            stub_log(STUB_LOG_ERROR "Failed to read rom->devid\n");
            efi::free_pool(record);
            continue;
        }
        location l;
        if (efi_failed(pci_location(pci, &l))) {
            efi::free_pool(record);
            continue;
        }
        r->segment = l.segment;
        r->bus = l.bus;
        r->device = l.device;
        r->function = l.function;
        boot::memcpy(phys::map(record + sizeof(pci_rom_record), rom_size), phys::map(image, rom_size), rom_size);
        // Until this succeeds the record belongs to this loop. A full chain would refuse later
        // records too, hence break and not continue.
        if (!link_boot_data(*page, tail, record)) {
            stub_log(STUB_LOG_ERROR "Boot data chain full, option ROM dropped\n");
            efi::free_pool(record);
            break;
        }
    }
    efi::free_pool(list.address);
}

void collect_device_properties(boot_parameter_page* page)
{
    if (!efi::firmware_vendor_is(APPLE_VENDOR))
        return;
    efi_guid guid = DEVICE_PROPERTIES_PROTOCOL_GUID;
    u64 protocol = 0;
    if (efi_failed(efi::locate_protocol(&guid, 0, &protocol)))
        return;
    u64 version = efi::protocol_member(protocol, 0);
    if (version != DEVICE_PROPERTIES_VERSION) {
        stub_log(STUB_LOG_ERROR "Unsupported properties proto version\n");
        return;
    }
    u32 size = 0;
    // A size query without a buffer. Its status is ignored, since a size still at zero already
    // tells that there is nothing to fetch.
    efi::call_protocol(protocol, DEVICE_PROPERTIES_GET_ALL, 0, efi::pointer_argument(&size));
    if (size == 0)
        return;
    u64 record = 0;
    efi_status s;
    u32 asked;
    for (int tries = 1;; tries++) {
        // Widened to 64 bits before the addition, so a size near 4 GiB cannot wrap into a small
        // allocation.
        if (efi_failed(efi::allocate_pool(EFI_LOADER_DATA, u64(size) + sizeof(boot_data_header), &record))) {
            stub_log(STUB_LOG_ERROR "Failed to allocate memory for 'properties'\n");
            return;
        }
        u64 blob = record + sizeof(boot_data_header);
        // Keeps the capacity of this buffer, because the call overwrites size. If 0x100 was asked
        // for and 0x180 comes back as too small, the next round allocates for 0x180.
        asked = size;
        s = efi::call_protocol(protocol, DEVICE_PROPERTIES_GET_ALL, efi::pointer_argument(phys::map(blob, size)),
                               efi::pointer_argument(&size));
        if (s != EFI_BUFFER_TOO_SMALL)
            break;
        efi::free_pool(record);
        // Asked again only for a blob that grew, and not without end.
        if (size <= asked || tries == DEVICE_PROPERTIES_TRIES)
            return;
    }
    // A blob the firmware failed to deliver, or one larger than the buffer
    // it was copied to, is not handed on as if it were one: the record goes
    // back.
    if (efi_failed(s) || size > asked) {
        efi::free_pool(record);
        return;
    }
    boot_data_header* h = phys::ptr<boot_data_header>(record);
    // Pool memory arrives uninitialised, so each header field is set; the zero ends the chain at
    // this record.
    h->next = 0;
    h->type = BOOT_DATA_DEVICE_PROPERTIES;
    // The size delivered, which may be smaller than the buffer; the header is not counted.
    h->length = size;
    if (!append_boot_data(*page, record)) {
        stub_log(STUB_LOG_ERROR "Boot data chain full, properties dropped\n");
        efi::free_pool(record);
    }
}

} // namespace boot
