#include "decompressor/boot_params.h"

#include "arch/x86/physmem.h"
#include "decompressor/console.h"
#include "decompressor/string.h"

namespace boot {

const page_range preserved_ranges[PRESERVED_RANGE_COUNT] = {
    {0x000, 0x40},  // display_info
    {0x040, 0x14},  // passthrough_block_040
    {0x058, 0x08},  // passthrough_block_058
    {0x060, 0x10},  // speedstep_info
    {0x080, 0x10},  // passthrough_block_080
    {0x090, 0x10},  // passthrough_block_090
    {0x0A0, 0x10},  // passthrough_block_0A0
    {0x0B0, 0x10},  // passthrough_block_0B0
    {0x1C0, 0x20},  // firmware_info
    {0x1E0, 0x04},  // extended_memory_kb_alt
    {0x1E4, 0x04},  // scratch_word
    {0x1E8, 0x01},  // boot_memory_map_count
    {0x1E9, 0x01},  // disk_info_count
    {0x1EA, 0x01},  // disk_signature_count
    {0x290, 0x40},  // disk_signatures
    {0x1EC, 0x01},  // secure_boot_state
    {0x1F1, 0x7B},  // setup-header copy
    {0x2D0, 0xA00}, // boot_memory_map
    {0xD00, 0x1EC}, // disk_info
    {0x13C, 0x04},  // cc_blob_location
};

// Written by the paging switch before the image moves itself, so it lives
// in the initialised data.
BOOT_EARLY_DATA boot_parameter_page* boot_page = nullptr;

namespace {
u8 sanitise_scratch[sizeof(boot_parameter_page)];
}

void sanitise_boot_page(boot_parameter_page& page)
{
    if (page.clear_sentinel == 0)
        return;
    auto* bytes = reinterpret_cast<u8*>(&page);
    mem_fill(sanitise_scratch, 0, sizeof sanitise_scratch);
    for (const page_range& r : preserved_ranges)
        memcpy(sanitise_scratch + r.offset, bytes + r.offset, r.length);
    memcpy(bytes, sanitise_scratch, sizeof sanitise_scratch);
}

boot_data_view boot_data_at(u64 address)
{
    auto h = phys::read<boot_data_header>(address);
    return {address, h.type, h.length};
}

u64 boot_data_step(u64 address, u32& steps)
{
    // Only a record beyond the bound halts: a chain that ends on its last
    // allowed record is whole.
    const u64 next = phys::read<u64>(address);
    if (next != 0 && ++steps >= BOOT_DATA_CHAIN_LIMIT)
        boot_fatal("boot data chain does not end");
    return next;
}

boot_data_tail find_boot_data_tail(const boot_parameter_page& page)
{
    boot_data_tail tail{0, 0};
    for_each_boot_data(page, [&](const boot_data_view& r) {
        tail.last = r.address;
        ++tail.count;
        return true;
    });
    return tail;
}

bool link_boot_data(boot_parameter_page& page, boot_data_tail& tail, u64 address)
{
    if (tail.count >= BOOT_DATA_CHAIN_LIMIT)
        return false;
    phys::write<u64>(address, 0);
    if (tail.last == 0)
        page.header.boot_data_head = address;
    else
        phys::write<u64>(tail.last, address);
    tail = {address, tail.count + 1};
    return true;
}

bool append_boot_data(boot_parameter_page& page, u64 address)
{
    boot_data_tail tail = find_boot_data_tail(page);
    return link_boot_data(page, tail, address);
}

} // namespace boot
