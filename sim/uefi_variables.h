// UEFI variables of a simulated firmware: a store of named variables with
// their vendor GUID, attributes and bytes, behind GetVariable and
// SetVariable of the runtime services table (pointed at this model's own
// members). GetVariable answers as the published service does: NOT_FOUND,
// BUFFER_TOO_SMALL with the size needed, or the data with its attributes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/uefi.h"

namespace sim::uefi {

// 8be4df61-93ca-11d2-aa0d-00e098032b8c, the firmware's global variables.
inline constexpr guid GLOBAL_VARIABLE = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                                         0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
// 605dab50-e046-4300-abb6-3dd810dd8b23, the shim's variables.
inline constexpr guid SHIM_LOCK = {0x50, 0xab, 0x5d, 0x60, 0x46, 0xe0, 0x00, 0x43,
                                   0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23};
// e20939be-32d4-41be-a150-897f85d49829, the memory-overwrite request control.
inline constexpr guid MEMORY_OVERWRITE_CONTROL = {0xbe, 0x39, 0x09, 0xe2, 0xd4, 0x32, 0xbe, 0x41,
                                                  0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29};

inline constexpr u32 VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 VARIABLE_RUNTIME_ACCESS = 0x4;

struct variable {
    std::u16string name;
    guid vendor;
    u32 attributes = 0;
    std::vector<u8> data;
};

class variable_store {
public:
    // Points GetVariable and SetVariable of fw's runtime services at the
    // store; it must outlive every call the code under test makes.
    explicit variable_store(firmware& fw);
    variable_store(const variable_store&) = delete;
    variable_store& operator=(const variable_store&) = delete;

    void set(const std::u16string& name, const guid& vendor, u32 attributes, std::vector<u8> data);
    const variable* find(const std::u16string& name, const guid& vendor) const;
    // GetVariable of this name (any vendor) answers status without looking.
    void fail_read(const std::u16string& name, u64 status) { read_faults[name] = status; }

    // Every SetVariable call, in order (its data as given, even when empty).
    std::vector<variable> writes;
    // What SetVariable answers (it stores only on success).
    u64 write_status = SUCCESS;
    // Every variable GetVariable was asked for, by name, in order.
    std::vector<std::u16string> reads;

    service get_member, set_member;

private:
    firmware& fw;
    std::vector<variable> vars;
    std::map<std::u16string, u64> read_faults;
    u64 get_variable(const std::vector<u64>& a);
    u64 set_variable(const std::vector<u64>& a);
};

} // namespace sim::uefi
