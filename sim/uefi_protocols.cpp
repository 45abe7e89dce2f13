/*
 * Keeps the simulated firmware's handle database and answers the protocol, PCI and device-property
 * services from it. The add methods build a protocol record in pool memory, put function slots in
 * it and register it through install_protocol, which is what the lookups in protocol_service
 * search. A later call through a PCI slot is matched to its device by the record's address. Fields
 * on the device and on the firmware make chosen calls fail or report odd sizes, so tests can drive
 * a caller's error paths.
 */
#include "sim/uefi_records.h"

#include <cstring>

#include <gtest/gtest.h>

namespace sim::uefi {

u64 firmware::install_protocol(u64 handle, const guid& protocol, u64 interface)
{
    // Handle 0 asks for a new handle, and the counter is advanced before use. Installing the same
    // GUID twice on a handle keeps both entries, and HandleProtocol then answers with the earlier
    // one.
    if (handle == 0)
        handle = next_handle += 0x10;
    handles[handle].push_back({protocol, interface});
    return handle;
}

size_t firmware::add_pci_device(pci_device d)
{
    // EFI_PCI_IO_PROTOCOL: 18 members (PollMem, PollIo, Mem.Read/Write,
    // Io.Read/Write, Pci.Read/Write, CopyMem, Map, Unmap, AllocateBuffer,
    // FreeBuffer, Flush, GetLocation, Attributes, GetBarAttributes,
    // SetBarAttributes), then RomSize (UINT64, 8-aligned) and RomImage.
    d.protocol = firmware_pool(0xA0);
    auto member = [&](int i, u64 v) { put_pointer(d.protocol + u64(i) * pointer_size(), v); };
    member(6, function_slot(PCI_READ));
    member(7, function_slot(PCI_WRITE));
    member(14, function_slot(PCI_GET_LOCATION));
    // A nonzero rom_size overrides the reported size alone; the mapping and the copy below still
    // use the real byte count.
    u64 rom_size = d.rom_size ? d.rom_size : d.rom.size();
    if (!d.rom.empty()) {
        // Images sit 32 MiB apart, by the number of devices already added: the first at
        // 0x50000000, the second at 0x52000000. A larger image would run into its neighbour's
        // range.
        d.rom_address = 0x50000000 + u64(pci.size()) * 0x2000000;
        sim::map_region(d.rom_address, d.rom.size());
        std::memcpy(sim::host(d.rom_address, d.rom.size()), d.rom.data(), d.rom.size());
    }
    // RomSize follows 18 pointers: 18 * 8 = 0x90 or 18 * 4 = 0x48, both already multiples of 8.
    // RomImage comes 8 bytes later.
    u64 rom_size_at = is64() ? 0x90 : 0x48, rom_image_at = is64() ? 0x98 : 0x50;
    put<u64>(d.protocol + rom_size_at, rom_size);
    put_pointer(d.protocol + rom_image_at, d.rom_address);
    guid g = {0x00, 0xb2, 0xf5, 0x4c, 0xb8, 0x68, 0xa5, 0x4c, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a};
    d.handle = install_protocol(0, g, d.protocol);
    // The protocol, ROM address and handle must be set before this move, as the stored copy is the
    // one PCI calls are matched against.
    pci.push_back(std::move(d));
    return pci.size() - 1;
}

void firmware::add_device_properties(u64 version, std::vector<u8> blob, std::vector<u8> grow)
{
    // version (UINT64 on x64, UINT32 on IA-32), then get, set, del, get_all.
    u64 protocol = firmware_pool(48);
    put_pointer(protocol, version);
    put_pointer(protocol + 4 * pointer_size(), function_slot(PROPERTIES_GET_ALL));
    properties_blob = std::move(blob);
    properties_growth = std::move(grow);
    guid g = {0xfe, 0x12, 0xbd, 0x91, 0xc3, 0xf6, 0xfb, 0x44, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0};
    install_protocol(0, g, protocol);
}

// Returns nullopt for a service it does not handle, which differs from an error status such as
// NOT_FOUND.
std::optional<u64> firmware::protocol_service(service s, const std::vector<u64>& args)
{
    auto p = [&](int i) { return argument_bytes(args, i); };
    switch (s) {
    case HANDLE_PROTOCOL:
    case LOCATE_PROTOCOL: {
        guid g;
        std::memcpy(g.data(), p(s == HANDLE_PROTOCOL ? 1 : 0), 16);
        for (auto& [h, list] : handles) {
            if (s == HANDLE_PROTOCOL && h != args[0])
                continue;
            for (auto& [k, v] : list)
                if (k == g) {
                    store_uintn(p(2), v);
                    return SUCCESS;
                }
        }
        // HandleProtocol gives the same answer for an unknown handle and for a known one without
        // the protocol.
        return s == HANDLE_PROTOCOL ? UNSUPPORTED : NOT_FOUND;
    }
    case LOCATE_HANDLE: {
        guid g;
        std::memcpy(g.data(), p(1), 16);
        std::vector<u64> found;
        for (auto& [h, list] : handles)
            for (auto& [k, v] : list)
                if (k == g)
                    found.push_back(h);
        if (found.empty())
            return NOT_FOUND;
        const u32 w = pointer_size();
        // The caller's size is read before the needed size replaces it. With three handles on
        // 64-bit firmware, a caller offering 16 bytes gets BUFFER_TOO_SMALL and 24, and no handles
        // are written.
        const u64 have = load_uintn(p(3));
        store_uintn(p(3), found.size() * w);
        if (have < found.size() * w)
            return BUFFER_TOO_SMALL;
        for (size_t i = 0; i < found.size(); i++)
            store_uintn(p(4) + i * w, found[i]);
        return SUCCESS;
    }
    case LOCATE_DEVICE_PATH:
        return NOT_FOUND;
    case DISCONNECT_CONTROLLER:
        disconnects.push_back({args[0], args[1], args[2]});
        return SUCCESS;
    case PCI_READ:
    case PCI_WRITE:
    case PCI_GET_LOCATION: {
        pci_device* d = nullptr;
        for (auto& x : pci)
            if (x.protocol == args[0])
                d = &x;
        if (!d)
            return INVALID_PARAMETER;
        if (s == PCI_GET_LOCATION) {
            if (d->fail_location)
                return UNSUPPORTED;
            store_uintn(p(1), d->segment);
            store_uintn(p(2), d->bus);
            store_uintn(p(3), d->device);
            store_uintn(p(4), d->function);
            return SUCCESS;
        }
        u32 offset = u32(args[2]);
        if (args[1] != 1 || args[3] != 1)
            return UNSUPPORTED; // only single 16-bit accesses are modelled
        if (s == PCI_WRITE) {
            u16 v;
            std::memcpy(&v, p(4), 2);
            // Recorded before the failure check, so tests also see writes that were refused. Of
            // the accepted ones, only a write to offset 4 changes what later reads return.
            d->writes.push_back({offset, v});
            if (d->fail_writes)
                return ERR | 7; // device error
            if (offset == 4)
                d->command = v;
            return SUCCESS;
        }
        for (u32 f : d->failing_reads)
            if (f == offset)
                return ERR | 7;
        // Four offsets are modelled; a read at another one, such as 8, succeeds with 0xFFFF.
        u16 v = offset == 0 ? d->vendor : offset == 2 ? d->devid : offset == 4 ? d->command : offset == 0xA ? d->klass : 0xFFFF;
        std::memcpy(p(4), &v, 2);
        return SUCCESS;
    }
    case PROPERTIES_GET_ALL: {
        u32 have;
        std::memcpy(&have, p(2), 4);
        // Ends callers that retry without limit. A negative properties_refusals refuses every call
        // that brings a buffer, so such a loop would not finish by itself.
        if (count(s) > 64) {
            ADD_FAILURE() << "DeviceProperties.GetAll called " << count(s) << " times";
            return ERR | 7;
        }
        if (p(1) && properties_refusals != 0) {
            if (properties_refusals > 0)
                properties_refusals--;
            // A refusal ignores the offered size and can enlarge the blob each time: 100 bytes
            // with a creep of 8 report 108, then 116.
            properties_blob.resize(properties_blob.size() + properties_creep);
            u32 need = u32(properties_blob.size());
            std::memcpy(p(2), &need, 4);
            return BUFFER_TOO_SMALL;
        }
        u32 need = u32(properties_blob.size());
        if (!p(1) || have < need) {
            std::memcpy(p(2), &need, 4);
            // The blob grows after its old size was reported, so a retry with exactly that size is
            // too small again: 100 is reported, 20 bytes are added, and the next call needs 120.
            // Clearing the growth makes this happen once.
            if (!properties_growth.empty()) {
                properties_blob.insert(properties_blob.end(), properties_growth.begin(), properties_growth.end());
                properties_growth.clear();
            }
            return BUFFER_TOO_SMALL;
        }
        std::memcpy(p(1), properties_blob.data(), need);
        // A claimed size changes only the reported number; the copy above used the real one. The
        // status is returned after the copy, so even an error leaves the buffer filled.
        u32 reported = properties_claimed_size ? properties_claimed_size : need;
        std::memcpy(p(2), &reported, 4);
        return properties_copy_status;
    }
    default:
        return std::nullopt;
    }
}

} // namespace sim::uefi
