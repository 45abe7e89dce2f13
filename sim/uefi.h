// A UEFI firmware for host tests, written from the published UEFI
// specification: a system table with boot services, runtime services and a
// text console at their offsets in the 64-bit or the 32-bit layout, memory
// granted at the addresses asked for (below 4 GiB, mapped as simulated
// physical memory), 48-byte memory descriptors, a map key that changes with
// every allocation, fault injection per service and a log of every call.
//
// 64-bit firmware: the tables hold host function pointers (the x64 calling
// convention). 32-bit firmware: they hold 32-bit addresses that only
// mixed_mode_call, the thunk's host seam, accepts; it decodes the eight
// 32-bit argument slots as IA-32 firmware would (64-bit values in two slots,
// pointers and UINTN in one) and stores 32-bit out-parameters as 4 bytes.
// A 32-bit slot that names stub memory is either simulated physical memory
// or a local of the calling code, which lives on the host stack above 4 GiB:
// the tests' stack is placed so that the low halves of its addresses never
// meet physical memory (sim/machine.h).
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <tuple>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/types.h"
#include "sim/machine.h"

namespace sim::uefi {

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;

enum class width { w64, w32 };

enum service : int {
    ALLOCATE_PAGES,
    FREE_PAGES,
    GET_MEMORY_MAP,
    ALLOCATE_POOL,
    FREE_POOL,
    CREATE_EVENT,
    SET_TIMER,
    WAIT_FOR_EVENT,
    CLOSE_EVENT,
    HANDLE_PROTOCOL,
    LOCATE_HANDLE,
    LOCATE_DEVICE_PATH,
    INSTALL_CONFIGURATION_TABLE,
    EXIT,
    EXIT_BOOT_SERVICES,
    STALL,
    DISCONNECT_CONTROLLER,
    LOCATE_PROTOCOL,
    GET_VARIABLE,
    SET_VARIABLE,
    OUTPUT_STRING,
    PCI_READ,
    PCI_WRITE,
    PCI_GET_LOCATION,
    PROPERTIES_GET_ALL,
    SERVICE_COUNT
};
// Also names members added with firmware::add_member.
const char* service_name(service s);

// Status values (64-bit form; the 32-bit firmware returns bit 63 as bit 31).
inline constexpr u64 ERR = 0x8000000000000000ull;
inline constexpr u64 SUCCESS = 0;
inline constexpr u64 INVALID_PARAMETER = ERR | 2;
inline constexpr u64 UNSUPPORTED = ERR | 3;
inline constexpr u64 BUFFER_TOO_SMALL = ERR | 5;
inline constexpr u64 OUT_OF_RESOURCES = ERR | 9;
inline constexpr u64 NOT_FOUND = ERR | 14;

struct descriptor {
    u32 type;
    u64 start;
    u64 pages;
    u64 attribute;
};

// One service call as the firmware saw it: plain values, 64-bit values
// joined from their two slots, pointers as host addresses.
struct call {
    service which;
    std::vector<u64> args;
    u64 status;
};

using guid = std::array<u8, 16>;

// A PCI function behind the PCI I/O protocol.
struct pci_device {
    u64 segment = 0, bus = 0, device = 0, function = 0;
    u16 vendor = 0x8086, devid = 0x1234, klass = 0x0200, command = 0x0007;
    std::vector<u8> rom;    // the option ROM image, if any
    u64 rom_size = 0;       // as the protocol reports it (rom.size() when 0)
    bool fail_location = false;
    std::vector<u32> failing_reads; // configuration offsets whose reads fail
    bool fail_writes = false;
    // filled in by add_pci_device
    u64 handle = 0, protocol = 0, rom_address = 0;
    std::vector<std::pair<u32, u16>> writes;
};

// What one GetMemoryMap call reports through its out-parameters.
struct map_answer {
    u64 status;
    u64 map_size, map_key, descriptor_size;
    u32 descriptor_version;
};

struct allocation {
    u64 start;
    u64 pages;
    u32 type;
    bool pool;
};

class firmware {
public:
    explicit firmware(width w);
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    const width bits;
    bool is64() const { return bits == width::w64; }
    u64 system_table() const { return system_table_address; }
    u64 image_handle() const { return 0x5A000; }

    // ---- memory ----
    // The map GetMemoryMap reports, followed (unless report_allocations is
    // clear) by one descriptor per live allocation.
    std::vector<descriptor> base_map;
    bool report_allocations = true;
    u32 descriptor_size = 48;
    u32 descriptor_version = 1;
    u64 map_key = 0x1000;
    // Allocations come from [heap_floor, heap_top), highest first.
    u64 heap_floor = 0x10000000;
    u64 heap_top = 0x40000000;
    std::vector<allocation> allocations;
    const allocation* find_allocation(u64 start) const;

    // ---- faults ----
    // The next calls of s return these statuses without doing anything.
    void fail(service s, u64 status, int times = 1);
    // The nth call of s (counting from 1) returns status without doing anything.
    void fail_call(service s, int nth, u64 status) { nth_faults[{s, nth}] = status; }
    // ExitBootServices refuses this many times with EFI_INVALID_PARAMETER,
    // as when the map changed meanwhile (the key moves on).
    int exit_refusals = 0;
    // Called before each GetMemoryMap's work: lets a test change memory.
    std::function<void()> before_memory_map;
    // Called after it, with the caller's buffer (null when none), the size
    // the caller gave and the model's answer: a firmware that lies changes
    // the answer (and may rewrite the buffer) here.
    std::function<void(u8* buffer, u64 buffer_size, map_answer&)> answer_memory_map;
    bool boot_services_exited = false;
    // From the first ExitBootServices call on, successful or not, only
    // GetMemoryMap and ExitBootServices may be called.
    bool exit_boot_services_called = false;

    // ---- record ----
    std::vector<call> log;
    std::vector<std::u16string> console_writes;
    std::u16string console() const;
    std::string console_narrow() const; // units below 0x100 as bytes
    int count(service s) const;

    // ---- configuration tables, protocols ----
    std::vector<std::pair<guid, u64>> configuration_tables;
    u64 config_table(const guid& g) const;
    // Installs interface for protocol on handle (a new handle when 0).
    u64 install_protocol(u64 handle, const guid& protocol, u64 interface);
    std::map<u64, std::vector<std::pair<guid, u64>>> handles;
    std::vector<std::tuple<u64, u64, u64>> disconnects;
    std::vector<pci_device> pci;
    // Installs a PCI I/O protocol for d on a new handle; returns its index.
    size_t add_pci_device(pci_device d);
    // The firmware vendor text of the system table, ending flush against an
    // inaccessible page.
    void set_vendor(const std::u16string& vendor);
    // The device-properties protocol with this version and blob; grow is
    // appended to the blob once the stub has asked for its size.
    void add_device_properties(u64 version, std::vector<u8> blob, std::vector<u8> grow = {});
    std::vector<u8> properties_blob, properties_growth;
    u64 properties_copy_status = SUCCESS; // what a copy into a big enough buffer returns
    // A firmware that does not deliver: this many copy calls (-1: every one)
    // answer EFI_BUFFER_TOO_SMALL whatever the buffer, the blob growing by
    // creep zero bytes each time. Past 64 calls the simulator fails the test
    // and answers a device error, so that a stub that never gives up ends.
    int properties_refusals = 0;
    u32 properties_creep = 0;
    // The size a successful copy reports instead of the blob's, 0: the blob's.
    u32 properties_claimed_size = 0;
    // Memory for a test's own firmware records (protocol bodies).
    u64 firmware_pool(u64 bytes);

    // The address a 32-bit or 64-bit member slot holds for a service the
    // simulator implements, built in or added.
    u64 function_slot(service s) const;

    // ---- services and protocol members modelled elsewhere ----
    // One file per protocol area adds its members here. kinds has one letter
    // per argument, This included: 'v' one slot wide on IA-32 (UINTN, enum,
    // handle, pointer passed as a value), 'w' a 64-bit value (two slots),
    // 'p' a pointer the firmware dereferences. The handler sees the
    // arguments decoded (pointers as host addresses, 64-bit values joined)
    // and returns the 64-bit status; faults, the log and the guard after
    // ExitBootServices apply as to the built-in services.
    using member_handler = std::function<u64(firmware&, const std::vector<u64>& args)>;
    service add_member(std::string name, std::string kinds, member_handler handler);
    // The id of an added member by name (fails the test when unknown).
    service member(const std::string& name) const;
    const char* name_of(service s) const;
    bool implements(service s) const;
    // Points the boot or runtime services table's entry of built_in at s: a
    // model's own form of a service the built-in set gives.
    // function_slot(s) is the value for a protocol record's member.
    void set_boot_service(service built_in, service s);
    void set_runtime_service(service built_in, service s);
    // The value for an entry of a service table a model builds itself (on
    // 64-bit firmware a function of exactly the member's own arguments).
    u64 service_table_entry(service s) const { return service_slot(s); }
    int count(const std::string& name) const { return count(member(name)); }

    // A pointer or UINTN at the firmware's width, in simulated memory.
    void put_pointer(u64 address, u64 value) const;
    u64 get_pointer(u64 address) const;
    u32 pointer_size() const { return is64() ? 8 : 4; }
    // A UINTN out-parameter through a decoded pointer argument (4 bytes on
    // 32-bit firmware).
    void store_uintn(void* p, u64 v) const;
    // A UINTN in-parameter through a decoded pointer argument; 0 for none.
    u64 load_uintn(const void* p) const;
    // A pointer the stub left in memory (not an argument slot), as the
    // firmware dereferences it: a 32-bit value is resolved like a slot.
    void* stored_pointer(u64 value) { return pointer(is64() ? value : value & 0xFFFFFFFF, !is64()); }

    // Internal: the dispatcher both call forms end in.
    u64 dispatch(service s, const u64* raw, bool mixed);

private:
    u64 system_table_address = 0;
    u64 records_cursor = 0;
    std::map<int, std::deque<u64>> faults;
    std::map<std::pair<int, int>, u64> nth_faults;
    void write_tables();
    void write_config_array();
    void* pointer(u64 raw, bool mixed);
    struct added_member {
        std::string name, kinds;
        member_handler handler;
    };
    std::vector<added_member> added;
    const char* kinds_of(service s) const;
    u64 service_slot(service s) const;
    u64 grant(u64 pages, u64 highest, u32 type, bool pool);
    std::vector<descriptor> current_map() const;
    // The built-in services by area: boot services (memory, events, exit,
    // variables), protocols and handles, configuration tables, the console.
    // Each answers the status of a service of its own area, nothing for one
    // of another.
    std::optional<u64> boot_service(service s, const std::vector<u64>& args);
    std::optional<u64> protocol_service(service s, const std::vector<u64>& args);
    std::optional<u64> table_service(service s, const std::vector<u64>& args);
    std::optional<u64> console_service(service s, const std::vector<u64>& args);
    std::vector<std::pair<u64, u64>> ever_mapped; // freed memory stays mapped
    u64 next_handle = 0x6A000;
    u64 next_event = 0x7A000;
};

// A value in simulated physical memory, in host (little-endian) order.
template <class T> void put(u64 address, T v)
{
    std::memcpy(sim::host(address, sizeof v), &v, sizeof v);
}
template <class T> T get(u64 address)
{
    T v;
    std::memcpy(&v, sim::host(address, sizeof v), sizeof v);
    return v;
}

// Publishes a configuration table as firmware or an earlier loader would,
// without a trace in the firmware's call log.
void publish_table(firmware& fw, const guid& g, u64 table);

// The firmware tests run against; set by the firmware's constructor.
firmware* current();

// A zero-terminated UTF-16 text the stub passed, as the firmware reads it.
std::u16string read_text(const void* p);

// The status a 32-bit firmware returns for a 64-bit one.
inline u32 status32(u64 s) { return u32(s) | u32(s >> 32); }

} // namespace sim::uefi
