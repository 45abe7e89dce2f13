/*
 * Backs the runtime variable services with a list held in the test's memory. The constructor
 * registers two members and points the GetVariable and SetVariable slots at them, so calls from
 * the code under test land in get_variable and set_variable. Tests use set and find on the same
 * list directly, which leaves no trace in reads or writes. Calls with missing required arguments
 * are refused before they are recorded.
 */
#include "sim/uefi_variables.h"

#include <cstring>

namespace sim::uefi {
namespace {

guid read_guid(u64 p)
{
    guid g;
    std::memcpy(g.data(), reinterpret_cast<const void*>(p), 16);
    return g;
}

} // namespace

variable_store::variable_store(firmware& f) : fw(f)
{
    get_member = fw.add_member("Variables.GetVariable", "ppppp",
                               [this](firmware&, const std::vector<u64>& a) { return get_variable(a); });
    set_member = fw.add_member("Variables.SetVariable", "ppvvp",
                               [this](firmware&, const std::vector<u64>& a) { return set_variable(a); });
    fw.set_runtime_service(GET_VARIABLE, get_member);
    fw.set_runtime_service(SET_VARIABLE, set_member);
}

void variable_store::set(const std::u16string& name, const guid& vendor, u32 attributes, std::vector<u8> data)
{
    // Name and vendor together are the key, and replacing in place keeps each pair in the list
    // once.
    for (auto& v : vars)
        if (v.name == name && v.vendor == vendor) {
            v.attributes = attributes;
            v.data = std::move(data);
            return;
        }
    vars.push_back({name, vendor, attributes, std::move(data)});
}

// The pointer leads into vars, so adding or deleting a variable can leave it dangling.
const variable* variable_store::find(const std::u16string& name, const guid& vendor) const
{
    for (auto& v : vars)
        if (v.name == name && v.vendor == vendor)
            return &v;
    return nullptr;
}

// GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data).
u64 variable_store::get_variable(const std::vector<u64>& a)
{
    if (!a[0] || !a[1] || !a[3])
        return INVALID_PARAMETER;
    std::u16string name = read_text(reinterpret_cast<const void*>(a[0]));
    // Recorded before the fault and the lookup, so failed reads are listed as well.
    reads.push_back(name);
    if (auto f = read_faults.find(name); f != read_faults.end())
        return f->second;
    const variable* v = find(name, read_guid(a[1]));
    if (!v)
        return NOT_FOUND;
    u64 have = 0;
    std::memcpy(&have, reinterpret_cast<const void*>(a[3]), fw.pointer_size());
    // The size is stored before the comparison: for 5 stored bytes and a buffer size of 0 the
    // caller gets 5 along with BUFFER_TOO_SMALL.
    fw.store_uintn(reinterpret_cast<void*>(a[3]), v->data.size());
    if (have < v->data.size())
        return BUFFER_TOO_SMALL;
    if (!a[4])
        return INVALID_PARAMETER;
    // Attributes are optional, and are written only once the data is sure to fit.
    if (a[2])
        std::memcpy(reinterpret_cast<void*>(a[2]), &v->attributes, 4);
    if (!v->data.empty())
        std::memcpy(reinterpret_cast<void*>(a[4]), v->data.data(), v->data.size());
    return SUCCESS;
}

// SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data): size 0
// deletes the variable.
u64 variable_store::set_variable(const std::vector<u64>& a)
{
    if (!a[0] || !a[1] || (a[3] && !a[4]))
        return INVALID_PARAMETER;
    variable w{read_text(reinterpret_cast<const void*>(a[0])), read_guid(a[1]), u32(a[2]), {}};
    if (a[3]) {
        auto p = reinterpret_cast<const u8*>(a[4]);
        w.data.assign(p, p + a[3]);
    }
    // Recorded before write_status is looked at, so a write that is made to fail still shows up in
    // writes.
    writes.push_back(w);
    if (write_status != SUCCESS)
        return write_status;
    // Deletion compares name and vendor but not the attributes; a pair that is not stored gives
    // NOT_FOUND.
    if (w.data.empty()) {
        for (size_t i = 0; i < vars.size(); i++)
            if (vars[i].name == w.name && vars[i].vendor == w.vendor) {
                vars.erase(vars.begin() + long(i));
                return SUCCESS;
            }
        return NOT_FOUND;
    }
    set(w.name, w.vendor, w.attributes, w.data);
    return SUCCESS;
}

} // namespace sim::uefi
