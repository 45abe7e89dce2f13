/*
 * Simulates two firmware interfaces for memory protection, each with its own state. The attribute
 * protocol reads and edits bits per page in pages, while the DXE services read and rewrite the
 * descriptors in spaces; a change through one is not seen through the other. The constructor
 * registers the five handlers with the firmware, and the two install methods then place their
 * entry points in records that code under test can find. Handlers check their arguments before
 * they change state, so a refused call leaves pages and spaces as they were.
 */
#include "sim/uefi_memory_attributes.h"

#include <cstring>

#include "sim/machine.h"

namespace sim::uefi {
namespace {

constexpr u64 PAGE = 0x1000;
constexpr u64 PROTOCOL_BITS = MEMORY_RP | MEMORY_XP | MEMORY_RO;

// f4560cf6-40ec-4b4a-a192-bf1d57d0b189 and 05ad34ba-6f02-4214-952e-4da0398e2bb9,
// in memory order.
constexpr guid ATTRIBUTE_PROTOCOL = {0xf6, 0x0c, 0x56, 0xf4, 0xec, 0x40, 0x4a, 0x4b,
                                     0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89};
constexpr guid DXE_SERVICES = {0xba, 0x34, 0xad, 0x05, 0x02, 0x6f, 0x14, 0x42,
                               0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9};

// The PI DXE services table: header, then (in order) AddMemorySpace,
// AllocateMemorySpace, FreeMemorySpace, RemoveMemorySpace,
// GetMemorySpaceDescriptor, SetMemorySpaceAttributes, and eleven more
// entries the stub never calls.
constexpr u32 DXE_HEADER = 24;
constexpr u32 DXE_ENTRIES = 17;
constexpr u32 DXE_GET_DESCRIPTOR_INDEX = 4;
constexpr u32 DXE_SET_ATTRIBUTES_INDEX = 5;

// The last test refuses ranges that wrap, and also one ending exactly at the top of the address
// space: 0xFFFFFFFFFFFFF000 plus 0x1000 is 0. Loops that run while p < base + length depend on
// this.
bool page_range_ok(u64 base, u64 length)
{
    return length != 0 && (base & (PAGE - 1)) == 0 && (length & (PAGE - 1)) == 0 && base + length > base;
}

} // namespace

memory_protection_model::memory_protection_model(firmware& f) : fw(f)
{
    // a[0] is the protocol's own pointer, so the range starts at a[1]. The DXE services further
    // down take no such pointer and start at a[0].
    get_attributes = fw.add_member("MemoryAttribute.Get", "vwwp", [this](firmware&, const std::vector<u64>& a) {
        if (!page_range_ok(a[1], a[2]) || !a[3])
            return INVALID_PARAMETER;
        // The first page sets the expected value. One page that differs makes the whole query fail
        // with NO_MAPPING, and the output is not written.
        u64 first = page_attributes(a[1]);
        for (u64 p = a[1]; p < a[1] + a[2]; p += PAGE)
            if (page_attributes(p) != first)
                return NO_MAPPING;
        std::memcpy(reinterpret_cast<void*>(a[3]), &first, 8);
        return SUCCESS;
    });
    set_attributes = fw.add_member("MemoryAttribute.Set", "vwww", [this](firmware&, const std::vector<u64>& a) {
        return change_pages(a[1], a[2], a[3], true);
    });
    clear_attributes = fw.add_member("MemoryAttribute.Clear", "vwww", [this](firmware&, const std::vector<u64>& a) {
        return change_pages(a[1], a[2], a[3], false);
    });
    get_descriptor = fw.add_member("Dxe.GetMemorySpaceDescriptor", "wp", [this](firmware& w, const std::vector<u64>& a) {
        if (!a[1])
            return INVALID_PARAMETER;
        memory_space found{};
        // When the hook returns true its answer is used as it is and spaces is not searched. When
        // it returns false the lookup goes on as usual.
        bool ok = lying_descriptor && lying_descriptor(a[0], found);
        // Subtracting the base avoids the overflow that base + length could give near the top of
        // the address space. A descriptor of length 0 matches nothing, and of overlapping ones the
        // first in the list wins.
        for (size_t i = 0; !ok && i < spaces.size(); i++)
            if (a[0] >= spaces[i].base && a[0] - spaces[i].base < spaces[i].length) {
                found = spaces[i];
                ok = true;
            }
        if (!ok)
            return NOT_FOUND;
        // base, length, capabilities, attributes (u64 each), the GCD type
        // (u32), then the image and device handles at the firmware's width.
        u8* d = reinterpret_cast<u8*>(a[1]);
        std::memcpy(d + 0x00, &found.base, 8);
        std::memcpy(d + 0x08, &found.length, 8);
        std::memcpy(d + 0x10, &found.capabilities, 8);
        std::memcpy(d + 0x18, &found.attributes, 8);
        std::memcpy(d + 0x20, &found.type, 4);
        // The type ends at 0x24. Pointers of 8 bytes need alignment, which moves the handles to
        // 0x28; pointers of 4 bytes follow directly.
        u32 handles = w.is64() ? 0x28 : 0x24;
        std::memset(d + handles, 0, 2 * w.pointer_size());
        return SUCCESS;
    });
    set_space_attributes = fw.add_member("Dxe.SetMemorySpaceAttributes", "www",
                                         [this](firmware&, const std::vector<u64>& a) {
                                             return set_space(a[0], a[1], a[2]);
                                         });
}

// Any address inside a page works, since the offset bits are masked off: 0x5123 looks up 0x5000.
u64 memory_protection_model::page_attributes(u64 address) const
{
    auto it = pages.find(address & ~(PAGE - 1));
    return it == pages.end() ? 0 : it->second;
}

u64 memory_protection_model::change_pages(u64 base, u64 length, u64 attributes, bool set)
{
    if (!page_range_ok(base, length) || attributes == 0 || (attributes & ~PROTOCOL_BITS))
        return INVALID_PARAMETER;
    // Bits outside the request survive: setting RO (0x20000) on a page holding XP (0x4000) gives
    // 0x24000, and clearing XP then leaves 0x20000.
    for (u64 p = base; p < base + length; p += PAGE)
        pages[p] = set ? (page_attributes(p) | attributes) : (page_attributes(p) & ~attributes);
    return SUCCESS;
}

// Works in two passes, so that a refusal in the first leaves spaces untouched. With descriptors 0
// to 0x3000 and 0x3000 to 0x8000, setting 0x2000 to 0x4000 moves the cursor from 0x2000 to 0x3000
// and then 0x8000, which covers the range. The second pass yields pieces starting at 0, 0x2000,
// 0x3000 and 0x4000, the middle two with the new attributes.
u64 memory_protection_model::set_space(u64 base, u64 length, u64 attributes)
{
    if (!page_range_ok(base, length))
        return INVALID_PARAMETER;
    // The range must be covered whole, by descriptors whose capabilities
    // hold the new attributes.
    u64 cursor = base, end = base + length;
    for (const memory_space& s : spaces) {
        // Skips descriptors that do not contain the cursor. The single forward walk relies on
        // spaces being sorted by base; at a gap the cursor stops moving and the range ends as
        // NOT_FOUND.
        if (s.base + s.length <= cursor || s.base > cursor)
            continue;
        if ((attributes & ~s.capabilities) != 0)
            return UNSUPPORTED;
        cursor = s.base + s.length;
        if (cursor >= end)
            break;
    }
    if (cursor < end)
        return NOT_FOUND;
    // Split at both ends, then replace.
    std::vector<memory_space> out;
    for (const memory_space& s : spaces) {
        u64 s_end = s.base + s.length;
        if (s_end <= base || s.base >= end) {
            out.push_back(s);
            continue;
        }
        if (s.base < base)
            out.push_back({s.base, base - s.base, s.capabilities, s.attributes, s.type});
        u64 lo = std::max(s.base, base), hi = std::min(s_end, end);
        // Clips the descriptor to the requested range. Capabilities and type carry over, and
        // neighbours that end up equal are not merged.
        out.push_back({lo, hi - lo, s.capabilities, attributes, s.type});
        if (s_end > end)
            out.push_back({end, s_end - end, s.capabilities, s.attributes, s.type});
    }
    spaces = out;
    return SUCCESS;
}

u64 memory_protection_model::install_attribute_protocol()
{
    // Three slots of 8 bytes are enough for either width; 32-bit firmware uses the first 12 bytes.
    // The order Get, Set, Clear is the protocol's layout.
    u64 record = fw.firmware_pool(3 * 8);
    fw.put_pointer(record + 0 * fw.pointer_size(), fw.function_slot(get_attributes));
    fw.put_pointer(record + 1 * fw.pointer_size(), fw.function_slot(set_attributes));
    fw.put_pointer(record + 2 * fw.pointer_size(), fw.function_slot(clear_attributes));
    fw.install_protocol(0, ATTRIBUTE_PROTOCOL, record);
    return record;
}

u64 memory_protection_model::install_dxe_services()
{
    u64 table = fw.firmware_pool(DXE_HEADER + DXE_ENTRIES * 8);
    // Only two of the 17 entries are filled below; the others stay null.
    std::memset(sim::host(table, DXE_HEADER + DXE_ENTRIES * 8), 0, DXE_HEADER + DXE_ENTRIES * 8);
    put<u64>(table, 0x565245535f455844ull); // "DXE_SERV"
    put<u32>(table + 8, (1u << 16) | 70);
    // The size follows the pointer width, 24 + 17 * 8 = 160 or 24 + 17 * 4 = 92, although the
    // allocation is 160 bytes for both.
    put<u32>(table + 12, DXE_HEADER + DXE_ENTRIES * fw.pointer_size());
    fw.put_pointer(table + DXE_HEADER + DXE_GET_DESCRIPTOR_INDEX * fw.pointer_size(),
                   fw.service_table_entry(get_descriptor));
    fw.put_pointer(table + DXE_HEADER + DXE_SET_ATTRIBUTES_INDEX * fw.pointer_size(),
                   fw.service_table_entry(set_space_attributes));
    // Published as the firmware does at start-up; not a call of the code
    // under test, so it leaves no trace in the log.
    guid g = DXE_SERVICES;
    u64 raw[2] = {reinterpret_cast<u64>(g.data()), table};
    fw.dispatch(INSTALL_CONFIGURATION_TABLE, raw, false);
    // Drops the newest log entry, so it has to come straight after the dispatch, before anything
    // else is logged.
    fw.log.pop_back();
    dxe_table = table;
    return table;
}

} // namespace sim::uefi
