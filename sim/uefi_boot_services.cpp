/*
 * Models the memory, event, exit and variable services on top of a small page allocator. Page and
 * pool requests both end in grant or a fixed placement, which record the live allocation and
 * advance the map key. GetMemoryMap reports those allocations with the current key, and
 * ExitBootServices accepts only that key, so a caller must fetch the map again after any
 * allocation or free. Freed blocks leave the live list but stay in ever_mapped, which keeps grant
 * away from them.
 */
#include "sim/uefi_records.h"

#include <cstring>

namespace sim::uefi {

// The pointer goes into the allocations vector, so it is good only until the next allocation or
// free.
const allocation* firmware::find_allocation(u64 start) const
{
    for (auto& a : allocations)
        if (a.start == start)
            return &a;
    return nullptr;
}

// Returns the start address, or 0 when nothing fits or no pages were asked for. highest is the
// last usable byte address, ~0 for no limit.
u64 firmware::grant(u64 pages, u64 highest, u32 type, bool pool)
{
    u64 bytes = pages * 4096;
    u64 top = heap_top;
    // The no-limit value is excluded because adding 1 would wrap it to 0. Otherwise the limit
    // rounds down to a page: 0x12345678 gives a top of 0x12345000.
    if (highest != ~0ull && highest + 1 < top)
        top = (highest + 1) & ~0xFFFull;
    if (pages == 0)
        return 0;
    // Highest free range first; memory once handed out is not reused, so
    // that a stale pointer never meets new contents.
    for (;;) {
        // Comparing with top first keeps the subtraction from wrapping.
        if (bytes > top || top - bytes < heap_floor)
            return 0;
        u64 start = top - bytes;
        bool clash = false;
        for (auto& [a, n] : ever_mapped)
            if (start < a + n && a < start + bytes) {
                // Retry just below the range in the way, scanning the list afresh since the lower
                // place may hit a range already passed. The top drops every time, so the loop
                // ends.
                top = a;
                clash = true;
                break;
            }
        if (clash)
            continue;
        sim::map_region(start, bytes);
        ever_mapped.push_back({start, bytes});
        allocations.push_back({start, pages, type, pool});
        map_key++;
        return start;
    }
}

std::vector<descriptor> firmware::current_map() const
{
    std::vector<descriptor> map = base_map;
    if (report_allocations)
        for (auto& a : allocations)
            map.push_back({a.type, a.start, a.pages, 0xF});
    return map;
}

std::optional<u64> firmware::boot_service(service s, const std::vector<u64>& args)
{
    auto p = [&](int i) { return argument_bytes(args, i); };
    switch (s) {
    case ALLOCATE_PAGES: {
        u64 address;
        std::memcpy(&address, p(3), 8);
        log.back().args.push_back(address); // the preset address joins the log
        u64 got = 0;
        // Request type 0 takes any address, 1 stays at or below the given address, and 2 wants
        // exactly that address.
        if (args[0] == 0)
            got = grant(args[2], ~0ull, u32(args[1]), false);
        else if (args[0] == 1)
            got = grant(args[2], address, u32(args[1]), false);
        else if (args[0] == 2) {
            if (address & 0xFFF)
                return INVALID_PARAMETER;
            if (!sim::is_mapped(address, args[2] * 4096)) {
                sim::map_region(address, args[2] * 4096);
                ever_mapped.push_back({address, args[2] * 4096});
            }
            allocations.push_back({address, args[2], u32(args[1]), false});
            map_key++;
            got = address;
        } else
            return INVALID_PARAMETER;
        if (!got)
            return NOT_FOUND; // no range satisfies the request
        std::memcpy(p(3), &got, 8);
        return SUCCESS;
    }
    case FREE_PAGES:
    case FREE_POOL: {
        // Pages and pool are separate kinds, and FreePages must name the whole allocation: a
        // matching start with another page count is NOT_FOUND.
        for (size_t i = 0; i < allocations.size(); i++)
            if (allocations[i].start == args[0] && allocations[i].pool == (s == FREE_POOL) &&
                (s == FREE_POOL || allocations[i].pages == args[1])) {
                allocations.erase(allocations.begin() + long(i));
                map_key++;
                return SUCCESS;
            }
        return s == FREE_POOL ? INVALID_PARAMETER : NOT_FOUND;
    }
    case GET_MEMORY_MAP: {
        // Runs before the map is built, so that its changes show in this very answer.
        if (before_memory_map)
            before_memory_map();
        auto map = current_map();
        u64 need = u64(map.size()) * descriptor_size;
        const u64 have = load_uintn(p(0));
        // Size is judged before the buffer pointer, so the usual first call with size 0 and no
        // buffer gets BUFFER_TOO_SMALL and the needed size. Ten descriptors of 48 bytes need 480.
        map_answer a{have < need ? BUFFER_TOO_SMALL : p(1) ? SUCCESS : INVALID_PARAMETER, need, map_key,
                     descriptor_size, descriptor_version};
        if (a.status == SUCCESS)
            for (size_t i = 0; i < map.size(); i++) {
                u8 d[64] = {};
                std::memcpy(d + 0, &map[i].type, 4);
                std::memcpy(d + 8, &map[i].start, 8);
                std::memcpy(d + 0x18, &map[i].pages, 8);
                std::memcpy(d + 0x20, &map[i].attribute, 8);
                std::memcpy(p(1) + i * descriptor_size, d, descriptor_size < 64 ? descriptor_size : 64);
            }
        if (answer_memory_map)
            answer_memory_map(p(1), have, a);
        // Stored on failure too, since the caller learns the needed size this way.
        store_uintn(p(0), a.map_size);
        store_uintn(p(2), a.map_key);
        store_uintn(p(3), a.descriptor_size);
        if (p(4))
            std::memcpy(p(4), &a.descriptor_version, 4);
        return a.status;
    }
    case ALLOCATE_POOL: {
        if (args[1] > heap_top - heap_floor)
            return OUT_OF_RESOURCES; // also keeps the page count from wrapping
        // Pool is granted in whole pages, so 4097 bytes take two; a request for 0 bytes gets none
        // and fails.
        u64 got = grant((args[1] + 4095) / 4096, is64() ? ~0ull : 0xFFFFFFFF, u32(args[0]), true);
        if (!got)
            return OUT_OF_RESOURCES;
        store_uintn(p(2), got);
        return SUCCESS;
    }
    case CREATE_EVENT:
        store_uintn(p(4), next_event += 0x10);
        return SUCCESS;
    case WAIT_FOR_EVENT: {
        // The first event of the array, read at the firmware's width, joins
        // the logged arguments.
        log.back().args.push_back(load_uintn(p(1)));
        store_uintn(p(2), 0);
        return SUCCESS;
    }
    case SET_TIMER:
    case CLOSE_EVENT:
    case STALL:
    case EXIT:
        return SUCCESS;
    case EXIT_BOOT_SERVICES:
        if (exit_refusals > 0) {
            exit_refusals--;
            // Makes the caller's key stale, so that repeating the call with it fails even once the
            // refusals run out.
            map_key++;
            return INVALID_PARAMETER;
        }
        if (args[1] != map_key)
            return INVALID_PARAMETER;
        boot_services_exited = true;
        return SUCCESS;
    case GET_VARIABLE:
        return NOT_FOUND;
    case SET_VARIABLE:
        return SUCCESS;
    default:
        return std::nullopt;
    }
}

} // namespace sim::uefi
