// Memory protection as firmware offers it, for the simulated UEFI firmware
// of either width (sim/uefi.h):
//
// - the memory-attribute protocol (GetMemoryAttributes, SetMemoryAttributes,
//   ClearMemoryAttributes): per-page attribute bits, changed only for
//   page-aligned, non-empty ranges and only for the bits the protocol knows
//   (RP, XP, RO);
// - the DXE services table, published as a configuration table, with
//   GetMemorySpaceDescriptor and SetMemorySpaceAttributes over a list of
//   memory-space descriptors: a set replaces the attributes of a
//   page-aligned range that descriptors cover whole and whose capabilities
//   allow them, splitting descriptors at its ends.
//
// Calls land in the firmware's log under "MemoryAttribute.Set" and the
// other names below; faults are injected through firmware::fail.
#pragma once

#include "sim/uefi.h"

#include <map>
#include <vector>

namespace sim::uefi {

inline constexpr u64 MEMORY_WB = 0x8;
inline constexpr u64 MEMORY_RP = 0x2000;
inline constexpr u64 MEMORY_XP = 0x4000;
inline constexpr u64 MEMORY_RO = 0x20000;
inline constexpr u64 NO_MAPPING = ERR | 23;

// GCD memory types.
inline constexpr u32 GCD_NON_EXISTENT = 0;
inline constexpr u32 GCD_RESERVED = 1;
inline constexpr u32 GCD_SYSTEM_MEMORY = 2;
inline constexpr u32 GCD_MMIO = 3;

struct memory_space {
    u64 base, length, capabilities, attributes;
    u32 type;
};

class memory_protection_model {
public:
    explicit memory_protection_model(firmware& fw);

    // The protocol record, installed on a handle of its own (LocateProtocol
    // finds it); returns its address.
    u64 install_attribute_protocol();
    // Attribute bits of the page at address (0 until the protocol sets some).
    u64 page_attributes(u64 address) const;
    std::map<u64, u64> pages; // page address -> attribute bits

    // The DXE services table, published under its GUID; returns its address.
    u64 install_dxe_services();
    u64 dxe_table = 0;
    // Kept sorted by base; what GetMemorySpaceDescriptor reports. A test may
    // also make it lie (overlaps, empty descriptors) to check the walk.
    std::vector<memory_space> spaces;
    // Replaces what GetMemorySpaceDescriptor reports for base (before the
    // lookup in spaces), for descriptors no sound firmware gives.
    std::function<bool(u64 base, memory_space& answer)> lying_descriptor;

    firmware& fw;
    service get_attributes, set_attributes, clear_attributes;
    service get_descriptor, set_space_attributes;

private:
    u64 change_pages(u64 base, u64 length, u64 attributes, bool set);
    u64 set_space(u64 base, u64 length, u64 attributes);
};

} // namespace sim::uefi
