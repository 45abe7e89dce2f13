/*
 * Fills the shared placement state with ranges to avoid, limits and options, then walks one memory
 * map and turns every usable region into runs of candidate addresses. A region is first cut down
 * to the fixed ranges, then split around obstacles, and the pieces are stored as slot runs from
 * which one random number picks an address. The avoid ranges, memory limit and fixed-range count
 * must be in place before the walk, which reads them all. The virtual address is drawn separately,
 * so it is randomised even when the physical search fails.
 */
#include "placement/kernel_placement.h"

#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/efi_memory.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "placement/entropy.h"
#include "placement/paging_levels.h"
#include "placement/placement_options.h"

namespace boot {

// Being zero at start, avoid ranges that nobody fills have size 0 and block nothing. Slot runs and
// their total only accumulate.
placement_state placement;

namespace {

// boot_data_indirect payload
enum indirect_field : u32 {
    // Byte offsets from record.data(); the type is read as 32 bits, length and address as 64.
    INDIRECT_INNER_TYPE = 0,
    INDIRECT_LENGTH = 8,
    INDIRECT_ADDRESS = 16,
};

// Tests by division before multiplying, so the product cannot wrap: 2^52 pages of 4096 bytes would
// give 0, but yield 2^64 - 1 here.
u64 saturated_product(u64 a, u64 b) { return b != 0 && a > ~u64(0) / b ? ~u64(0) : a * b; }

// Both ranges are half-open, so ranges that merely touch do not overlap.
bool range_overlaps(u64 start, u64 size, u64 s, u64 e)
{
    return size != 0 && start < e && s < saturated_end(start, size);
}

// ---- obstacles -------------------------------------------------------------

// The obstacle with the lowest start among the ranges overlapping [s, e).
class obstacle_search {
public:
    obstacle_search(u64 s, u64 e) : s_(s), e_(e) {}

    void consider(u64 start, u64 size)
    {
        // On equal starts the first range wins. The longer one is not lost: the scan resumes at
        // the end of the first and finds the other still overlapping.
        if (range_overlaps(start, size, s_, e_) && (!found_ || start < best_.start)) {
            best_ = {start, size};
            found_ = true;
        }
    }
    bool found() const { return found_; }
    avoid_range best() const { return best_; }

private:
    u64 s_, e_;
    avoid_range best_{};
    bool found_ = false;
};

bool lowest_obstacle(u64 s, u64 e, avoid_range& obstacle)
{
    obstacle_search search(s, e);
    for (const auto& r : placement.avoid_ranges)
        search.consider(r.start, r.size);
    // These records are walked afresh on each search instead of being copied into avoid_ranges,
    // which has a fixed size.
    for_each_boot_data(*boot_page, [&](const boot_data_view& record) {
        search.consider(record.address, sizeof(boot_data_header) + u64(record.length));
        if (record.type == BOOT_DATA_INDIRECT) {
            u64 data = record.data();
            // An indirect record occupies its own memory and also names a second range, so both
            // are considered. Only one level is followed.
            if (phys::read<u32>(data + INDIRECT_INNER_TYPE) != BOOT_DATA_INDIRECT)
                search.consider(phys::read<u64>(data + INDIRECT_ADDRESS), phys::read<u64>(data + INDIRECT_LENGTH));
        }
        return true;
    });
    obstacle = search.best();
    return search.found();
}

void add_slot_run(u64 base, u64 count)
{
    // A dropped run leaves slot_total alone too, keeping it equal to the sum of the stored counts,
    // as pick_slot requires.
    if (placement.slot_run_count >= SLOT_RUN_CAPACITY)
        return;
    placement.slot_runs[placement.slot_run_count++] = {base, count};
    placement.slot_total += count;
}

// Positions base, base + 2 MiB, ... whose image_size bytes end at or before end.
u64 slots_between(u64 base, u64 end, u64 image_size) { return (end - image_size - base) / SLOT_ALIGN + 1; }

bool slot_runs_full() { return placement.slot_run_count >= SLOT_RUN_CAPACITY; }

// ---- memory regions ------------------------------------------------------------

bool has_firmware_memory_map(const boot_parameter_page& page)
{
    const u8* signature = page.firmware.loader_signature;
    return !bytes_differ(signature, "EL32", 4) || !bytes_differ(signature, "EL64", 4);
}

void walk_firmware_memory_map(const firmware_info& fw, u64 minimum, u64 image_size)
{
    u64 map = (u64(fw.firmware_map_address_high) << 32) | fw.firmware_map_address_low;
    u32 stride = fw.firmware_map_descriptor_size;
    // Also stops a stride of 0 before the division below. No slots are then recorded and the
    // physical address stays as it was.
    if (stride < DESCRIPTOR_MIN_SIZE)
        return;
    u32 count = fw.firmware_map_size / stride;

    // Needs its own pass, because the only more reliable descriptor may come last, after ordinary
    // ones would have been accepted.
    bool reliable_only = false;
    for (u32 i = 0; i < count; ++i)
        if (phys::read<u64>(map + u64(i) * stride + DESCRIPTOR_ATTRIBUTE) & EFI_MEMORY_MORE_RELIABLE)
            reliable_only = true;

    for (u32 i = 0; i < count; ++i) {
        u64 d = map + u64(i) * stride;
        if (phys::read<u32>(d + DESCRIPTOR_TYPE) != EFI_CONVENTIONAL_MEMORY)
            continue;
        u64 attribute = phys::read<u64>(d + DESCRIPTOR_ATTRIBUTE);
        if (soft_reserve_honoured() && (attribute & EFI_MEMORY_SPECIFIC_PURPOSE))
            continue;
        if (reliable_only && !(attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        memory_region region{phys::read<u64>(d + DESCRIPTOR_START),
                             saturated_product(phys::read<u64>(d + DESCRIPTOR_PAGES), EFI_PAGE_SIZE)};
        if (scan_region_within_fixed_ranges(region, minimum, image_size))
            return;
    }
}

void walk_boot_memory_map(const boot_parameter_page& page, u64 minimum, u64 image_size)
{
    // The table holds 128 entries; a larger count names nothing beyond them.
    u32 count = min_u64(page.boot_memory_map_count, BOOT_MEMORY_MAP_ENTRIES);
    for (u32 i = 0; i < count; ++i) {
        const memory_range_entry& entry = page.boot_memory_map[i];
        if (entry.type != MEMORY_USABLE)
            continue;
        if (scan_region_within_fixed_ranges({entry.address, entry.length}, minimum, image_size))
            return;
    }
}

u64 virtual_slot_count(u64 image_size)
{
    // A kernel larger than the window still has its one position at 16 MiB
    // (which the decompressor then refuses), not an underflowed count.
    if (image_size > KERNEL_VIRTUAL_WINDOW)
        return 1;
    // A 64 MiB image in the 1008 MiB window has (1008 - 64) / 2 + 1 = 473 positions.
    return (KERNEL_VIRTUAL_WINDOW - image_size) / SLOT_ALIGN + 1;
}

} // namespace

// ---- slots ---------------------------------------------------------------------

void record_region_slots(memory_region region, u64 image_size)
{
    // Callers pass regions of at least image_size bytes, ending at or below memory_limit;
    // slots_between would underflow on a shorter one.
    u64 start = region.start, end = region.start + region.size;
    u64 gs = (start + GIGABYTE - 1) & ~(GIGABYTE - 1);
    u64 ge = end & ~(GIGABYTE - 1);

    if (placement.gb_pages_to_keep == 0 || gs >= ge) {
        // For 16 to 64 MiB and a 32 MiB image this gives (64 - 32 - 16) / 2 + 1 = 9 positions, 16
        // to 32 MiB.
        add_slot_run(start, slots_between(start, end, image_size));
        return;
    }
    if (gs >= start + image_size)
        add_slot_run(start, slots_between(start, gs, image_size));

    u64 whole = (ge - gs) / GIGABYTE;
    u64 tail;
    // The lowest whole gigabytes are left out first, and any remainder carries over to later
    // pieces. With 0.5 to 4.5 GiB and 2 to keep, 1 to 3 GiB is left out and the tail starts at 3
    // GiB; with 5 to keep, the tail starts at 4 GiB and 2 remain.
    if (placement.gb_pages_to_keep < whole) {
        tail = gs + placement.gb_pages_to_keep * GIGABYTE;
        placement.gb_pages_to_keep = 0;
    } else {
        placement.gb_pages_to_keep -= whole;
        tail = ge;
    }
    if (end >= tail + image_size)
        add_slot_run(tail, slots_between(tail, end, image_size));
}

void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size)
{
    u64 s = max_u64(start, minimum);
    u64 e = min_u64(saturated_end(start, size), placement.memory_limit);
    if (slot_runs_full())
        return;
    for (;;) {
        // Rounding a start within 2 MiB of the top would wrap to 0.
        if (s > ~u64(0) - (SLOT_ALIGN - 1))
            return;
        s = (s + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);
        // Rounding up or the minimum may carry s past e, so the order is tested before the
        // subtraction can wrap.
        if (e < s || e - s < image_size)
            return;

        avoid_range obstacle;
        if (!lowest_obstacle(s, e, obstacle)) {
            record_region_slots({s, e - s}, image_size);
            return;
        }
        // An obstacle starting at or below s leaves no gap and fails this test.
        if (obstacle.start >= s + image_size)
            record_region_slots({s, obstacle.start - s}, image_size);
        if (slot_runs_full())
            return;
        // The obstacle overlapped [s, e), so its end lies above s and the loop always advances.
        s = saturated_end(obstacle.start, obstacle.size);
    }
}

bool scan_region_within_fixed_ranges(memory_region region, u64 minimum, u64 image_size)
{
    // No fixed ranges means no restriction, not an empty selection.
    if (placement.fixed_range_count == 0) {
        scan_region_for_slots(region.start, region.size, minimum, image_size);
        return slot_runs_full();
    }
    u64 region_end = saturated_end(region.start, region.size);
    for (u32 i = 0; i < placement.fixed_range_count; ++i) {
        const memory_range& fixed = fixed_memory_ranges[i];
        if (!range_overlaps(fixed.base, fixed.length, region.start, region_end))
            continue;
        u64 s = max_u64(region.start, fixed.base);
        u64 e = min_u64(region_end, saturated_end(fixed.base, fixed.length));
        scan_region_for_slots(s, e - s, minimum, image_size);
        if (slot_runs_full())
            return true;
    }
    return false;
}

void walk_memory_regions(u64 minimum, u64 image_size)
{
    if (has_firmware_memory_map(*boot_page))
        walk_firmware_memory_map(boot_page->firmware, minimum, image_size);
    else
        walk_boot_memory_map(*boot_page, minimum, image_size);
}

u64 pick_slot(u64 r)
{
    if (placement.slot_total == 0)
        return 0;
    // With runs of 9 and 5 slots, r = 24 becomes 10, skips the first run and picks index 1 of the
    // second, its base + 2 MiB.
    r %= placement.slot_total;
    for (u32 i = 0; i < placement.slot_run_count; ++i) {
        const slot_run& run = placement.slot_runs[i];
        if (r < run.count)
            return run.base + r * SLOT_ALIGN;
        r -= run.count;
    }
    return 0;
}

// ---- the call ------------------------------------------------------------------

void choose_kernel_placement(u64 input, u64* output, u64 image_size, u64* virt)
{
    // Leaves before anything is written, so both addresses and the loader flags keep their values.
    if (placement_disabled_by_cmdline()) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_parameter_page& page = *boot_page;
    page.header.loader_flags |= LOADER_FLAG_RANDOMIZED;
    placement.memory_limit = paging_5level ? MEMORY_LIMIT_5LEVEL : MEMORY_LIMIT_4LEVEL;

    auto& avoid = placement.avoid_ranges;
    // Runs from input to the end of the decompression buffer, which must not lie below input. With
    // output at 16 MiB, a 64 MiB buffer and input at 70 MiB, the size is 10 MiB.
    avoid[AVOID_PAYLOAD_AND_BUFFER] = {input, *output + page.header.image_buffer_size - input};
    avoid[AVOID_RAMDISK] = {ramdisk_address(page), ramdisk_length(page)};
    u64 cmdline = boot_cmdline_address();
    if (cmdline)
        avoid[AVOID_CMDLINE] = {cmdline, cmdline_length(cmdline) + 1};
    avoid[AVOID_BOOT_PAGE] = {phys::address_of(boot_page), sizeof(boot_parameter_page)};

    if (cmdline)
        scan_placement_options(cmdline);

    // A negative result counts as no fixed ranges.
    s32 fixed = srat_collect_fixed_ranges();
    placement.fixed_range_count = fixed > 0 ? u32(fixed) : 0;

    // Output at 1 GiB gives a minimum of 512 MiB; output just above 16 MiB gives 18 MiB.
    u64 minimum = (min_u64(*output, PLACEMENT_MINIMUM_CAP) + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);

    // After an overflow some user range is missing from avoid_ranges, so a chosen address could
    // overlap it.
    if (placement.memory_limit < saturated_end(minimum, image_size) || placement.user_map_overflow) {
        boot_warn("Physical KASLR disabled: no suitable memory region!");
    } else {
        walk_memory_regions(minimum, image_size);
        u64 chosen = placement.slot_total ? pick_slot(boot_entropy_u64("Physical")) : 0;
        // A result of 0 from an empty table fails here whenever minimum is above 0, and output
        // keeps the loader-derived address.
        if (chosen < minimum || saturated_end(chosen, image_size) > placement.memory_limit) {
            boot_warn("Invalid physical address chosen!\n");
            boot_warn("Physical KASLR disabled: no suitable memory region!");
        } else if (chosen == 0) {
            boot_warn("Physical KASLR disabled: no suitable memory region!");
        } else {
            *output = chosen;
        }
    }

    *virt = KERNEL_DEFAULT_BASE + (boot_entropy_u64("Virtual") % virtual_slot_count(image_size)) * SLOT_ALIGN;
}

} // namespace boot
