/*
 * Turns the kernel command line into limits on where a randomised kernel may be placed. The scan
 * copies the line to the heap, splits it into options and hands them to one dispatcher, which
 * records ranges to avoid, a lower memory limit or a number of 1 GiB pages in the shared placement
 * record. The record's memory limit must hold its starting maximum before the scan, because
 * options can lower it but not raise it. The query for "nokaslr" is separate and leaves the record
 * alone.
 */
#include "placement/placement_options.h"

#include "arch/x86/physmem.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/efi_memory.h"
#include "decompressor/heap.h"
#include "decompressor/string.h"
#include "placement/kernel_placement.h"

namespace boot {

namespace {

bool names(const char* param, const char* option) { return string_compare(param, option) == 0; }

// The count is also the index of the next free slot. No bound is tested here, so the caller must
// have compared it with USER_RANGE_CAPACITY first.
void store_user_range(u64 start, u64 size)
{
    placement.avoid_ranges[AVOID_USER_FIRST + placement.user_map_count] = {start, size};
    ++placement.user_map_count;
}

// The smallest nonzero size wins in either order: from a higher starting limit, 4G then 2G and 2G
// then 4G both leave 2G.
void lower_memory_limit(u64 size)
{
    if (size != 0 && size < placement.memory_limit)
        placement.memory_limit = size;
}

// A "@" item of "efi_fake_mem": start, then ':' and the attribute. Only a
// soft-reserved range is kept out.
bool fake_mem_item_is_soft_reserved(const char* after_at, u64& start)
{
    const char* end = nullptr;
    start = parse_size_with_suffix(after_at, &end);
    u64 attribute = 0;
    return *end == ':' && parse_uint64_strict(end + 1, 0, &attribute) == 0 &&
           (attribute & EFI_MEMORY_SPECIFIC_PURPOSE);
}

// Each option's effect; false ends the scan.
bool apply_placement_option(const char* param, char* value)
{
    if (names(param, "--"))
        return value != nullptr;
    if (!value)
        return true;
    if (names(param, "memmap") || names(param, "efi_fake_mem")) {
        if (placement.user_map_count < USER_RANGE_CAPACITY)
            parse_user_memory_map(names(param, "efi_fake_mem"), value);
    } else if (names(param, "hugepagesz")) {
        if (parse_size_with_suffix(value, nullptr) == GIGABYTE) {
            if (placement.gb_page_size_selected)
                boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
            placement.gb_page_size_selected = true;
        } else {
            placement.gb_page_size_selected = false;
        }
    } else if (names(param, "hugepages")) {
        // Counts only while the last page size named was 1G: "hugepagesz=1G hugepages=4" keeps 4
        // pages, "hugepagesz=2M hugepages=512" changes nothing.
        if (placement.gb_page_size_selected)
            placement.gb_pages_to_keep = parse_uint64(value, nullptr, 0);
    } else if (names(param, "mem")) {
        if (names(value, "nopentium"))
            return true;
        u64 size = parse_size_with_suffix(value, nullptr);
        if (size == 0)
            return false;
        lower_memory_limit(size);
    }
    return true;
}

} // namespace

bool placement_disabled_by_cmdline() { return boot_cmdline_has_flag("nokaslr") > 0; }

u64 cmdline_length(u64 line)
{
    u64 n = 0;
    while (n < CMDLINE_LENGTH_LIMIT && phys::read<u8>(line + n) != 0)
        ++n;
    return n;
}

void parse_user_memory_map(bool is_fake_mem, char* value)
{
    if (!value)
        return;
    for (char* item = value; item;) {
        char* comma = const_cast<char*>(string_find_char(item, ','));
        char* next = nullptr;
        if (comma) {
            *comma = 0;
            next = comma + 1;
        }

        if (placement.user_map_count >= USER_RANGE_CAPACITY) {
            placement.user_map_overflow = true;
            return;
        }
        if (string_compare_n(item, "exactmap", 8) == 0)
            return;
        const char* end = nullptr;
        u64 size = parse_size_with_suffix(item, &end);
        // An item without a leading number ends the whole value, so the items after the next comma
        // are dropped too.
        if (end == item)
            return;

        u64 start = 0;
        bool store = false;
        // The separator picks the effect: "64M$0x10000000" stores the range {0x10000000,
        // 0x4000000}, while a plain "4G" stops at the terminator and lowers the memory limit to 4
        // GiB.
        switch (*end) {
        case '!':
        case '#':
        case '$':
            start = parse_size_with_suffix(end + 1, nullptr);
            store = true;
            break;
        case '@':
            if (!is_fake_mem || !fake_mem_item_is_soft_reserved(end + 1, start)) {
                item = next; // usable RAM, or a fake range that is not soft-reserved
                continue;
            }
            store = true;
            break;
        default:
            break;
        }

        if (store && start != 0)
            store_user_range(start, size);
        else
            lower_memory_limit(size); // a start of 0 counts as a size only
        item = next;
    }
}

void scan_placement_options(u64 cmdline)
{
    u64 length = cmdline_length(cmdline);
    // One byte more than the text, for the terminator written below; an empty line still gets a
    // valid empty string.
    char* copy = static_cast<char*>(bump_alloc(s32(length + 1)));
    if (!copy)
        boot_fatal("Failed to allocate space for tmp_cmdline");
    // split_next_param writes into the text it splits.
    if (length)
        memcpy(copy, phys::map(cmdline, length), length);
    copy[length] = 0;

    for (char* p = skip_space_chars(copy); *p;) {
        char* param = nullptr;
        char* value = nullptr;
        p = split_next_param(p, &param, &value);
        if (!apply_placement_option(param, value))
            break;
    }
    // Options land in the record as numbers, so nothing there points into the copy once it is
    // released.
    bump_release(copy);
}

} // namespace boot
