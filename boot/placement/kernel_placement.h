// Randomised kernel placement on the legacy and direct roads: a physical
// load address among the 2 MiB-aligned positions of usable RAM that keep
// clear of everything the boot still needs, and, independently, a virtual
// address inside the kernel's 1 GiB mapping area.
#pragma once

#include "arch/x86/layout.h"
#include "arch/x86/types.h"

namespace boot {

inline constexpr u64 SLOT_ALIGN = 0x200000;          // 2 MiB
inline constexpr u64 GIGABYTE = 0x40000000;
// The kernel's virtual end stays at or below 1 GiB: 1 GiB - 16 MiB of room
// above its default virtual offset.
inline constexpr u64 KERNEL_VIRTUAL_WINDOW = KERNEL_MAPPING_SPAN;
static_assert(KERNEL_VIRTUAL_WINDOW == 0x3F000000);
inline constexpr u64 PLACEMENT_MINIMUM_CAP = 0x20000000; // 512 MiB
inline constexpr u64 MEMORY_LIMIT_4LEVEL = 1ull << 46;
inline constexpr u64 MEMORY_LIMIT_5LEVEL = 1ull << 52;
inline constexpr u32 CMDLINE_LENGTH_LIMIT = 2047;

// Chooses where the kernel goes. output: in, the loader-derived start of
// the decompression buffer; out, the random physical address, written only
// when a valid one was found. virt: in, 16 MiB; out, the random virtual
// address, always written unless "nokaslr" is given. image_size: bytes the
// unpacked kernel occupies, a multiple of 2 MiB. Sets randomized_flag in
// the boot page unless "nokaslr" is given.
void choose_kernel_placement(u64 input, u64* output, u64 image_size, u64* virt);

// ---- the state of the one call (zero at image start, never reset) --------

// A physical range the kernel must not overlap; size 0 overlaps nothing.
struct avoid_range {
    u64 start;
    u64 size;
};

enum avoid_slot : u32 {
    AVOID_PAYLOAD_AND_BUFFER = 0,
    AVOID_RAMDISK = 1,
    AVOID_CMDLINE = 2,
    AVOID_BOOT_PAGE = 3,
    AVOID_USER_FIRST = 4, // "memmap" and "efi_fake_mem" ranges, in the order found
    AVOID_RANGE_COUNT = 8,
};
inline constexpr u32 USER_RANGE_CAPACITY = AVOID_RANGE_COUNT - AVOID_USER_FIRST;

// Candidate load addresses base, base + 2 MiB, ..., base + (count - 1) × 2 MiB.
struct slot_run {
    u64 base;
    u64 count;
};
inline constexpr u32 SLOT_RUN_CAPACITY = 100;

struct placement_state {
    avoid_range avoid_ranges[AVOID_RANGE_COUNT];
    u32 user_map_count;
    bool user_map_overflow;      // a fifth user range was met: no physical randomisation
    u64 memory_limit;            // exclusive bound for the kernel's physical end
    bool gb_page_size_selected;  // the latest "hugepagesz" was 1 GiB
    u64 gb_pages_to_keep;        // whole gigabytes still to leave out of the candidates
    u32 fixed_range_count;       // valid entries of fixed_memory_ranges
    slot_run slot_runs[SLOT_RUN_CAPACITY];
    u32 slot_run_count;
    u64 slot_total;
};
extern placement_state placement;

// ---- the steps, for tests ---------------------------------------------------

struct memory_region {
    u64 start;
    u64 size;
};

// True once slot_runs is full.
bool scan_region_within_fixed_ranges(memory_region region, u64 minimum, u64 image_size);
void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size);
void record_region_slots(memory_region region, u64 image_size);
// The walk over the firmware memory map (on "EL32"/"EL64") or boot_memory_map.
void walk_memory_regions(u64 minimum, u64 image_size);
// The candidate that random value r picks: slot r mod slot_total in table
// order; 0 when there is none.
u64 pick_slot(u64 r);

} // namespace boot
