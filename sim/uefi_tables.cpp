/*
 * Lays out the system, boot-services and runtime-services tables in simulated memory and keeps the
 * configuration tables in step with them. write_tables fills the fixed records and ends with
 * write_config_array, which copies the configuration_tables list into memory. The install service
 * changes that list first and then rewrites the array, so the list is the source and the memory
 * its copy. The setters for services and vendor text patch single pointers in tables already
 * written.
 */
#include "sim/uefi_records.h"

#include <cstring>

#include <gtest/gtest.h>

namespace sim::uefi {
namespace {

// Index of each boot service in the published table order (after the
// 24-byte header), and of the runtime services.
int boot_services_index(service s)
{
    // The index counts pointer-sized slots after the header: ALLOCATE_PAGES at 2 lies at offset 24
    // + 2 * 8 = 40 with 8-byte pointers and at 32 with 4-byte ones. -1 means the service has no
    // slot in this table.
    switch (s) {
    case ALLOCATE_PAGES: return 2;
    case FREE_PAGES: return 3;
    case GET_MEMORY_MAP: return 4;
    case ALLOCATE_POOL: return 5;
    case FREE_POOL: return 6;
    case CREATE_EVENT: return 7;
    case SET_TIMER: return 8;
    case WAIT_FOR_EVENT: return 9;
    case CLOSE_EVENT: return 11;
    case HANDLE_PROTOCOL: return 16;
    case LOCATE_HANDLE: return 19;
    case LOCATE_DEVICE_PATH: return 20;
    case INSTALL_CONFIGURATION_TABLE: return 21;
    case EXIT: return 24;
    case EXIT_BOOT_SERVICES: return 26;
    case STALL: return 28;
    case DISCONNECT_CONTROLLER: return 31;
    case LOCATE_PROTOCOL: return 37;
    default: return -1;
    }
}
int runtime_services_index(service s)
{
    switch (s) {
    case GET_VARIABLE: return 6;
    case SET_VARIABLE: return 8;
    default: return -1;
    }
}

} // namespace

void firmware::write_tables()
{
    // Table header: signature, revision, header size, CRC, reserved.
    put<u64>(SYSTEM_TABLE, 0x5453595320494249ull); // "IBI SYST"
    // Major version in the upper half, minor in the lower: 2 and 70 give 0x00020046.
    put<u32>(SYSTEM_TABLE + 8, (2u << 16) | 70);
    // System table body after the header: FirmwareVendor, FirmwareRevision
    // (u32, padded to the pointer size), ConsoleInHandle, ConIn,
    // ConsoleOutHandle, ConOut, StandardErrorHandle, StdErr, RuntimeServices,
    // BootServices, NumberOfTableEntries (UINTN), ConfigurationTable.
    u64 field = SYSTEM_TABLE + 24;
    // Writes one field and steps by the pointer size, so the order of the calls below is the
    // layout itself; adding or dropping one shifts every later field.
    auto next = [&](u64 v) {
        put_pointer(field, v);
        field += pointer_size();
    };
    next(VENDOR_TEXT);
    next(0x10000); // FirmwareRevision
    next(0x11);    // ConsoleInHandle
    next(0);       // ConIn
    next(0x12);    // ConsoleOutHandle
    next(CON_OUT);
    next(0x13);
    next(CON_OUT); // StdErr
    next(RUNTIME_SERVICES);
    next(BOOT_SERVICES);
    // The entry count starts at 0 here; write_config_array sets the real one at the end.
    next(0);
    next(CONFIG_ARRAY);
    const char16_t vendor[] = u"Simulated";
    std::memcpy(sim::host(VENDOR_TEXT, sizeof vendor), vendor, sizeof vendor);

    put<u64>(BOOT_SERVICES, 0x56524553544f4f42ull); // "BOOTSERV"
    put<u64>(RUNTIME_SERVICES, 0x56524553544e5552ull); // "RUNTSERV"
    for (int i = 0; i < SERVICE_COUNT; i++) {
        service s = service(i);
        if (int b = boot_services_index(s); b >= 0)
            put_pointer(BOOT_SERVICES + 24 + u64(b) * pointer_size(), function_slot(s));
        if (int r = runtime_services_index(s); r >= 0)
            put_pointer(RUNTIME_SERVICES + 24 + u64(r) * pointer_size(), function_slot(s));
    }
    // Simple text output protocol: Reset, OutputString, ...
    put_pointer(CON_OUT + pointer_size(), function_slot(OUTPUT_STRING));
    write_config_array();
}

void firmware::write_config_array()
{
    // An entry is a 16-byte GUID and a pointer: 24 bytes with 8-byte pointers, 20 with 4-byte
    // ones.
    u32 entry = is64() ? 24 : 20;
    // The count is the eleventh field after the header: 24 + 10 * 8 = 0x68, or 24 + 10 * 4 = 0x40.
    u64 count_field = SYSTEM_TABLE + (is64() ? 0x68 : 0x40);
    for (size_t i = 0; i < configuration_tables.size(); i++) {
        u64 e = CONFIG_ARRAY + i * entry;
        std::memcpy(sim::host(e, 16), configuration_tables[i].first.data(), 16);
        put_pointer(e + 16, configuration_tables[i].second);
    }
    // After a removal the old last entry still lies in memory; the smaller count is what takes it
    // out of the table.
    put_pointer(count_field, configuration_tables.size());
}

u64 firmware::config_table(const guid& g) const
{
    for (auto& [k, v] : configuration_tables)
        if (k == g)
            return v;
    return 0;
}

// Redirects one slot to another service. Running write_tables afterwards would put the built-in
// function back.
void firmware::set_boot_service(service built_in, service s)
{
    const int index = boot_services_index(built_in);
    EXPECT_GE(index, 0) << "service " << built_in << " has no boot-services slot";
    put_pointer(BOOT_SERVICES + 24 + u64(index) * pointer_size(), service_slot(s));
}

void firmware::set_runtime_service(service built_in, service s)
{
    const int index = runtime_services_index(built_in);
    EXPECT_GE(index, 0) << "service " << built_in << " has no runtime-services slot";
    put_pointer(RUNTIME_SERVICES + 24 + u64(index) * pointer_size(), service_slot(s));
}

void firmware::set_vendor(const std::u16string& vendor)
{
    // Counts the zero unit: a text of 9 characters takes 20 bytes.
    u64 bytes = (vendor.size() + 1) * 2;
    u64 a = VENDOR_WINDOWS;
    // Takes the first window not yet mapped, so each call gets a fresh region and earlier texts
    // stay readable.
    while (sim::is_mapped(a, 1))
        a += VENDOR_WINDOW;
    sim::map_region(a, bytes);
    std::memcpy(sim::host(a, bytes), vendor.c_str(), bytes);
    put_pointer(SYSTEM_TABLE + 0x18, a);
}

std::optional<u64> firmware::table_service(service s, const std::vector<u64>& args)
{
    auto p = [&](int i) { return argument_bytes(args, i); };
    switch (s) {
    case INSTALL_CONFIGURATION_TABLE: {
        guid g;
        std::memcpy(g.data(), p(0), 16);
        // For a known GUID a nonzero address replaces the entry in place and a zero one removes
        // it. The return right after the erase matters, since the index no longer fits the
        // shortened list.
        for (size_t i = 0; i < configuration_tables.size(); i++)
            if (configuration_tables[i].first == g) {
                if (args[1])
                    configuration_tables[i].second = args[1];
                else
                    configuration_tables.erase(configuration_tables.begin() + long(i));
                write_config_array();
                return SUCCESS;
            }
        if (!args[1])
            return NOT_FOUND;
        configuration_tables.push_back({g, args[1]});
        write_config_array();
        return SUCCESS;
    }
    default:
        // No value tells the caller that the service is not one handled here.
        return std::nullopt;
    }
}

void publish_table(firmware& fw, const guid& g, u64 table)
{
    // The service takes the GUID by address, so it gets a local copy that lives until dispatch
    // returns.
    guid copy = g;
    u64 args[] = {reinterpret_cast<u64>(copy.data()), table};
    size_t before = fw.log.size();
    if (fw.dispatch(INSTALL_CONFIGURATION_TABLE, args, false) != SUCCESS)
        ADD_FAILURE() << "simulated firmware could not publish a table";
    // Cuts the log back to its former length, so that the model's own call does not show up among
    // those of the code under test.
    fw.log.resize(before);
}

} // namespace sim::uefi
