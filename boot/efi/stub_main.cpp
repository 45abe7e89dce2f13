#include "efi/stub_main.h"

#include "arch/x86/kernel_entry.h"
#include "arch/x86/layout.h"
#include "arch/x86/physmem.h"
#include "decompressor/char_class.h"
#include "decompressor/efi_memory.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "decompressor/unpack.h"
#include "efi/command_line.h"
#include "efi/entry_points.h"
#include "efi/firmware_calls.h"
#include "efi/graphics.h"
#include "efi/memory_protection.h"
#include "efi/memory_services.h"
#include "efi/paging_switch.h"
#include "efi/pci_devices.h"
#include "efi/ramdisk.h"
#include "efi/random_services.h"
#include "efi/secure_boot.h"
#include "efi/stub_console.h"
#include "efi/tpm_log.h"
#include "guest/sev_startup.h"
#include "placement/entropy.h"

namespace boot {

const char kaslr_blocking_options[KASLR_BLOCKING_WORDS][KASLR_BLOCKING_SLOT] = {
    "mem=", "memmap=", "efi_fake_mem=", "hugepages="};
const char* kaslr_blocking_option;

namespace {

// UEFI 2.0: firmware of this vendor up to this revision cannot be trusted
// with a randomised physical address.
inline constexpr u32 OLD_AMI_REVISION = 0x20000;

// Compared with its terminating zero: a longer vendor text is another vendor.
inline constexpr char16_t AMI_VENDOR[] = u"American Megatrends";
static_assert(sizeof AMI_VENDOR == 40);

inline constexpr char KERNEL_FAILED[] = STUB_LOG_ERROR "Failed to decompress kernel\n";

// The common failure end: the step's own message, if any, then the closing
// one, then back to the firmware with the step's status.
[[noreturn]] void fail(u64 handle, efi_status status, const char* step_message = nullptr)
{
    if (step_message)
        stub_log(step_message);
    stub_log(STUB_LOG_ERROR "efi_stub_entry() failed!\n");
    exit_to_firmware(handle, status);
}

const char* cmdline_text(const boot_parameter_page& page)
{
    u64 address = cmdline_address(page);
    return address ? static_cast<const char*>(phys::map(address, 1)) : nullptr;
}

void find_firmware_interfaces()
{
    dxe_services_table = stub_find_config_table(DXE_SERVICES_TABLE_GUID);
    if (dxe_services_table && phys::read<u64>(dxe_services_table) != DXE_SERVICES_SIGNATURE) {
        stub_log(STUB_LOG_WARNING "Ignoring DXE services table: invalid signature\n");
        dxe_services_table = 0;
    }
    // The wrapper clears the upper half of the variable for a 32-bit firmware.
    efi_guid guid = MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    u64 protocol = 0;
    efi::locate_protocol(&guid, 0, &protocol);
    memory_attribute_protocol = protocol;
}

// Header revision at most UEFI 2.0 and the vendor "American Megatrends".
bool firmware_is_old_ami()
{
    // The table header is the same on either width.
    if (phys::read<u32>(firmware_system_table + efi::ST_REVISION.off64) > OLD_AMI_REVISION)
        return false;
    return efi::firmware_vendor_is(AMI_VENDOR);
}

// Randomisation: the seed whose high half chooses the virtual offset and
// whose low half chooses the physical slot (0 there keeps the lowest).
u64 choose_seed(boot_parameter_page& page)
{
    u64 seed = 0;
    firmware_random_bytes(sizeof seed, &seed);
    seed ^= boot_entropy_u64("EFI");
    if (firmware_is_old_ami()) {
        stub_log(STUB_LOG_DEBUG "AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        seed &= ~0xFFFFFFFFull;
    } else if (kaslr_blocking_option) {
        stub_log(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                 kaslr_blocking_option);
        seed &= ~0xFFFFFFFFull;
    }
    page.header.loader_flags |= LOADER_FLAG_RANDOMIZED;
    return seed;
}

// The kernel's memory at its (randomised) addresses, unpacked there and
// made executable; returns the kernel's entry address.
u64 load_kernel(u64 handle, boot_parameter_page& page)
{
    u64 alloc_size = kernel_allocation_size();
    u64 seed = 0;
    u64 virtual_offset = KERNEL_DEFAULT_BASE;
    if (!opt_nokaslr) {
        seed = choose_seed(page);
        virtual_offset = randomised_virtual_offset(seed);
    }

    u64 kernel = 0;
    efi_status status = allocate_random_slot(alloc_size, STUB_KERNEL_ALIGN, &kernel, u32(seed), EFI_LOADER_CODE,
                                             KERNEL_DEFAULT_BASE, native_firmware() ? ~0ull : 0xFFFFFFFFull);
    if (efi_failed(status))
        fail(handle, status, KERNEL_FAILED);

    u64 entry_offset = unpack_kernel_image(kernel, virtual_offset, report_unpack_failure);
    if (entry_offset == UNPACK_FAILED) {
        // The only failure that gives the kernel's pages back: nothing of
        // the kernel is in them.
        free_page_span(alloc_size, kernel);
        fail(handle, EFI_LOAD_ERROR, KERNEL_FAILED);
    }

    status = make_range_executable(kernel, layout::constants().kernel_text_length);
    if (efi_failed(status))
        fail(handle, status, KERNEL_FAILED);
    return kernel + entry_offset;
}

void record_ramdisk(boot_parameter_page& page, const ramdisk_location* location)
{
    if (!location || location->size == 0)
        return;
    page.header.ramdisk_address_low = u32(location->base);
    page.ramdisk_address_high = u32(location->base >> 32);
    page.header.ramdisk_length_low = u32(location->size);
    page.ramdisk_length_high = u32(location->size >> 32);
}

// Information for the kernel only: none of these ends the boot.
void record_firmware_state(boot_parameter_page& page)
{
    if (page.secure_boot_state == 0)
        page.secure_boot_state = query_secure_boot_state();
    request_memory_clear_on_reset();
    install_random_seed();
    install_tpm_event_log();
    mem_fill(&page.display, 0, sizeof page.display);
    setup_graphics(&page);
    collect_pci_option_roms(&page);
    collect_device_properties(&page);
}

} // namespace

const char* find_kaslr_blocking_option(const char* cmdline)
{
    if (!cmdline)
        return nullptr;
    for (const char* word : kaslr_blocking_options) {
        // An occurrence inside a longer word ("foomem=") does not count, but
        // a later whole word still does.
        for (const char* at = string_find(cmdline, word); at; at = string_find(at + 1, word))
            if (at == cmdline || is_space_char(at[-1]))
                return word;
    }
    return nullptr;
}

u64 kernel_allocation_size()
{
    const layout::build_constants& k = layout::constants();
    return layout::kernel_reservation(k.unpacked_length, k.kernel_memory_footprint);
}

u64 randomised_virtual_offset(u64 seed)
{
    u64 footprint = layout::constants().kernel_memory_footprint;
    // A footprint that fills the span leaves no choice (and must not wrap).
    u64 span = footprint < STUB_VIRTUAL_SPAN ? STUB_VIRTUAL_SPAN - footprint : 0;
    u64 offset = KERNEL_DEFAULT_BASE + ((span * (seed >> 32)) >> 32);
    return offset & ~(STUB_KERNEL_ALIGN - 1);
}

void report_unpack_failure(const char* message)
{
    stub_log(STUB_LOG_WARNING "Decompression failed: %s\n", message);
}

void efi_stub_entry(u64 handle, u64 system_table, boot_parameter_page* page)
{
    boot_page = page; // hashed by the boot entropy
    firmware_system_table = system_table;
    if (phys::read<u64>(system_table) != SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(handle, EFI_INVALID_PARAMETER);

    if (u64 bits = sev_status_unknown_bits(sev_status_query())) {
        stub_log(STUB_LOG_ERROR "Unsupported SEV-SNP features detected: 0x%llx\n", bits);
        exit_to_firmware(handle, EFI_UNSUPPORTED);
    }

    find_firmware_interfaces();

    efi_status status = efi_setup_5level_paging();
    if (efi_failed(status))
        fail(handle, status, STUB_LOG_ERROR "efi_setup_5level_paging() failed!\n");

    const char* cmdline = cmdline_text(*page);
    kaslr_blocking_option = find_kaslr_blocking_option(cmdline);
    status = parse_stub_options(cmdline);
    if (efi_failed(status))
        fail(handle, status, STUB_LOG_ERROR "Failed to parse options\n");

    u64 kernel_entry = load_kernel(handle, *page);

    ramdisk_location* ramdisk = nullptr;
    status = load_initial_ramdisk(stub_loaded_image, page->header.ramdisk_max_address, ~0ull, &ramdisk);
    if (efi_failed(status))
        fail(handle, status);
    record_ramdisk(*page, ramdisk);

    record_firmware_state(*page);

    exit_priv priv = {phys::address_of(page), phys::address_of(&page->firmware)};
    status = exit_boot(page, handle, &priv);
    if (efi_failed(status))
        fail(handle, status, STUB_LOG_ERROR "exit_boot() failed!\n");

    // No firmware service from here on.
    sev_guest_bringup(page);
    switch_paging_levels();
    x86::enter_kernel(kernel_entry, phys::address_of(page));
}

} // namespace boot
