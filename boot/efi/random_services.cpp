/*
 * Draws bytes from the firmware's random-number protocol, publishes a seed table built from them,
 * and allocates pages at a randomly chosen address. The seed and plain-byte paths look the
 * protocol up on each call and share one request helper. Placement takes its random number from
 * the caller and walks the memory map twice: the first pass counts the aligned slots of each
 * descriptor, the second finds the descriptor holding the chosen slot. Both passes use the same
 * slot arithmetic, so their results agree.
 */
#include "efi/random_services.h"

#include "arch/x86/physmem.h"
#include "decompressor/string.h"
#include "decompressor/stub_options.h"
#include "efi/memory_services.h"
#include "efi/stub_console.h"

namespace boot {
namespace {

inline constexpr u32 RNG_GET_RNG = 1;
inline constexpr u32 ALLOCATE_ADDRESS = 2;
// Each descriptor's slot count is kept in its virtual start between the passes.
inline constexpr u32 DESCRIPTOR_SCRATCH = DESCRIPTOR_VIRTUAL_START;

efi_status locate_rng(u64* protocol)
{
    efi_guid guid = RNG_PROTOCOL_GUID;
    *protocol = 0;
    return efi::locate_protocol(&guid, 0, protocol);
}

efi_status get_rng(u64 protocol, const efi_guid* algorithm, u64 count, void* buffer)
{
    return efi::call_protocol(protocol, RNG_GET_RNG, efi::pointer_argument(algorithm), count,
                              efi::pointer_argument(buffer));
}

void retention_warning(u64 previous)
{
    if (previous)
        stub_log(STUB_LOG_WARNING "Retaining bootloader-supplied seed only");
}

// Where the slots of a descriptor begin, and how many it holds.
struct slot_run {
    u64 first;
    u64 count;
};

// Free memory the kernel may be placed in: neither hot-pluggable nor
// reserved for a special purpose (when that reservation is honoured).
bool placement_may_use(u64 d)
{
    if (phys::read<u32>(d + DESCRIPTOR_TYPE) != EFI_CONVENTIONAL_MEMORY)
        return false;
    u64 attribute = phys::read<u64>(d + DESCRIPTOR_ATTRIBUTE);
    if (attribute & EFI_MEMORY_HOT_PLUGGABLE)
        return false;
    return !(soft_reserve_honoured() && (attribute & EFI_MEMORY_SPECIFIC_PURPOSE));
}

// Counts the aligned addresses in descriptor d where an area of the given bytes fits between
// lowest and highest. alignment must be a power of two, as it serves as a mask and a shift. For
// 512 pages at 0x100000, with bytes and alignment both 0x100000, end is 0x2FFFFF, first 0x100000
// and last 0x200000, which gives 2 slots.
slot_run slots_of(u64 d, u64 bytes, u64 alignment, u64 lowest, u64 highest)
{
    if (!placement_may_use(d))
        return {0, 0};
    u64 start = phys::read<u64>(d + DESCRIPTOR_START);
    u64 pages = phys::read<u64>(d + DESCRIPTOR_PAGES);
    // A descriptor without pages, or one that runs past the top of the
    // address space, must not turn into a region that wraps around.
    if (pages == 0 || pages > (~0ull - start) / EFI_PAGE_SIZE + 1)
        return {0, 0};
    u64 end = start + pages * EFI_PAGE_SIZE - 1;
    if (end > highest)
        end = highest;
    // Keeps the subtraction for last from wrapping below zero into a huge address.
    if (end < bytes)
        return {0, 0};
    u64 from = start > lowest ? start : lowest;
    // Rounding such a start up would carry past 2^64 and wrap to a low address.
    if (from > ~0ull - (alignment - 1))
        return {0, 0};
    u64 first = (from + alignment - 1) & ~(alignment - 1);
    u64 last = (end - (bytes - 1)) & ~(alignment - 1);
    if (last < first)
        return {first, 0};
    return {first, ((last - first) >> __builtin_ctzll(alignment)) + 1};
}

} // namespace

efi_status firmware_random_bytes(u64 count, void* buffer)
{
    u64 protocol;
    efi_status s = locate_rng(&protocol);
    if (efi_failed(s))
        return s;
    return get_rng(protocol, nullptr, count, buffer);
}

efi_status install_random_seed()
{
    u64 protocol;
    efi_status s = locate_rng(&protocol);
    if (efi_failed(s))
        return s;
    u64 previous = stub_find_config_table(RANDOM_SEED_TABLE_GUID);
    u32 previous_count = 0;
    if (previous) {
        u32 c = phys::read<u32>(previous);
        // An oversized count is taken as 0, so that table is neither copied nor wiped, and the new
        // record stays within 4 + 32 + 512 = 548 bytes.
        previous_count = c <= RANDOM_SEED_MERGE_LIMIT ? c : 0;
    }
    u32 total = RANDOM_SEED_FRESH + previous_count;
    u64 record = 0;
    s = efi::allocate_pool(EFI_ACPI_RECLAIM_MEMORY, total + 4, &record);
    if (efi_failed(s)) {
        stub_log(STUB_LOG_WARNING "Failed to allocate memory for RNG seed.\n");
        retention_warning(previous);
        return s;
    }
    u8* r = static_cast<u8*>(phys::map(record, total + 4));
    efi_guid raw = RNG_ALGORITHM_RAW_GUID;
    s = get_rng(protocol, &raw, RANDOM_SEED_FRESH, r + 4);
    // Only an unsupported raw algorithm earns a second try, with the protocol's default; other
    // errors go to the failure path.
    if (s == EFI_UNSUPPORTED)
        s = get_rng(protocol, nullptr, RANDOM_SEED_FRESH, r + 4);
    if (!efi_failed(s)) {
        store_le<u32>(r, total);
        if (previous_count)
            memcpy(r + 4 + RANDOM_SEED_FRESH, phys::map(previous + 4, previous_count), previous_count);
        efi_guid table = RANDOM_SEED_TABLE_GUID;
        s = efi::install_configuration_table(&table, record);
    }
    if (efi_failed(s)) {
        // Nothing of the drawn seed may stay behind in freed memory.
        mem_fill(r, 0, total + 4);
        efi::free_pool(record);
        stub_log(STUB_LOG_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        retention_warning(previous);
        return s;
    }
    // The old seed is wiped and freed only once the new table is published, because every failure
    // path above still relies on it.
    if (previous_count) {
        mem_fill(phys::map(previous + 4, previous_count), 0, previous_count);
        efi::free_pool(previous);
    }
    return EFI_SUCCESS;
}

efi_status allocate_random_slot(u64 size, u64 alignment, u64* address, u32 random, u32 memory_type, u64 lowest,
                                u64 highest)
{
    if (size == 0)
        return EFI_INVALID_PARAMETER;
    u64 map = 0;
    efi_status s = fetch_memory_map(&map, false);
    if (efi_failed(s))
        return s;
    u64 slot_alignment = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
    if (lowest == 0)
        lowest = slot_alignment; // address 0 is never chosen
    u64 bytes = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);

    const memory_map_record* r = phys::ptr<memory_map_record>(map);
    u64 descriptors = map + MEMORY_MAP_DESCRIPTORS;
    u64 n = r->map_size / r->descriptor_size;
    u64 total = 0, mirrored = 0;
    for (u64 i = 0; i < n; i++) {
        u64 d = descriptors + i * r->descriptor_size;
        u64 count = slots_of(d, bytes, slot_alignment, lowest, highest).count;
        // slots_of does not read this field, so the second pass can call it again and get the same
        // first slot.
        phys::write<u64>(d + DESCRIPTOR_SCRATCH, count);
        total += count;
        if (phys::read<u64>(d + DESCRIPTOR_ATTRIBUTE) & EFI_MEMORY_MORE_RELIABLE)
            mirrored += count;
    }
    if (mirrored)
        total = mirrored;

    // In 128 bits: a map with more than 2^32 slots must neither overflow
    // the product nor lose its upper slots.
    u64 target = u64((unsigned __int128)total * random >> 32);
    // target is an index below total: with 10 slots, random 0x80000000 gives 5 and 0xFFFFFFFF
    // gives 9. This status is what the caller gets when there are no slots.
    s = EFI_OUT_OF_RESOURCES;
    for (u64 i = 0; i < n && total; i++) {
        u64 d = descriptors + i * r->descriptor_size;
        if (mirrored && !(phys::read<u64>(d + DESCRIPTOR_ATTRIBUTE) & EFI_MEMORY_MORE_RELIABLE))
            continue;
        u64 count = phys::read<u64>(d + DESCRIPTOR_SCRATCH);
        // Passes over whole descriptors: with counts 3 and 4, target 5 skips the first and becomes
        // index 2 in the second.
        if (target >= count) {
            target -= count;
            continue;
        }
        u64 chosen = slots_of(d, bytes, slot_alignment, lowest, highest).first + target * slot_alignment;
        s = efi::allocate_pages(ALLOCATE_ADDRESS, memory_type, bytes / EFI_PAGE_SIZE, &chosen);
        if (!efi_failed(s))
            *address = chosen;
        // The chosen slot is tried once; if the firmware refuses it, that status is returned and
        // *address stays unchanged.
        break;
    }
    efi::free_pool(map);
    return s;
}

} // namespace boot
