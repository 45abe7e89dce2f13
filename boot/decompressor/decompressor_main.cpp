#include "decompressor/decompressor_main.h"

#include "arch/x86/layout.h"
#include "decompressor/console.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/heap.h"
#include "decompressor/string.h"
#include "decompressor/unpack.h"
#include "placement/exceptions.h"
#include "placement/identity_map.h"
#include "placement/kernel_placement.h"

namespace boot {
namespace {

// The screen the loader described; mode 7 is the monochrome adapter.
void text_screen_from_page(const boot_parameter_page& page)
{
    if (page.display.video_mode == VIDEO_MODE_MONOCHROME) {
        video_port = 0x3B4;
        video_memory = 0xB0000;
    } else {
        video_port = 0x3D4;
        video_memory = 0xB8000;
    }
    screen_rows = page.display.text_rows;
    screen_columns = page.display.text_columns;
}

// The checks on what placement chose, in their order; the first failing
// one is fatal.
void check_destination(u64 output, u64 virt, u64 needed)
{
    if (output & (KERNEL_PLACEMENT_ALIGN - 1))
        boot_fatal("Destination physical address inappropriately aligned");
    if (virt & (KERNEL_PLACEMENT_ALIGN - 1))
        boot_fatal("Destination virtual address inappropriately aligned");
    if (layout::heap_area_address() >= DECOMPRESSOR_ADDRESS_LIMIT)
        boot_fatal("Destination address too large");
    if (!layout::kernel_fits_mapping(needed, virt))
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

} // namespace

u64 decompressor_main(boot_parameter_page* page, u64 output)
{
    page->header.loader_flags &= u8(~LOADER_FLAG_RANDOMIZED);
    u64 virt = KERNEL_DEFAULT_BASE;
    boot_page = page;
    sanitise_boot_page(*page);

    text_screen_from_page(*page);
    port_access_ops = {port_read8, port_write8, port_write16};
    early_console_from_cmdline();
    page->acpi_root_address = acpi_rsdp_locate();
    heap_setup(reinterpret_cast<u64>(heap_area));

    const layout::build_constants& k = layout::constants();
    u64 needed = layout::kernel_reservation(k.unpacked_length, k.kernel_memory_footprint);
    choose_kernel_placement(reinterpret_cast<u64>(layout::payload()), &output, needed, &virt);
    check_destination(output, virt, needed);
    // The unpacker's writes map only the file-backed bytes on demand; the
    // kernel clears its zero-initialised area on these same tables, with
    // an empty exception table, so its whole footprint is mapped now.
    identity_map_range(output, saturated_end(output, needed));

    u64 entry_offset = unpack_kernel_image(output, virt, boot_fatal);
    exceptions_teardown();
    return output + entry_offset;
}

} // namespace boot
