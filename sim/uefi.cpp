#include "sim/uefi.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace sim::uefi {
namespace {

firmware* g_current = nullptr;

// Where the simulated firmware keeps its own records.
constexpr u64 RECORDS_BASE = 0x00800000;
constexpr u64 RECORDS_SIZE = 0x00100000;
constexpr u64 SYSTEM_TABLE = RECORDS_BASE;
constexpr u64 BOOT_SERVICES = RECORDS_BASE + 0x1000;
constexpr u64 RUNTIME_SERVICES = RECORDS_BASE + 0x2000;
constexpr u64 CON_OUT = RECORDS_BASE + 0x3000;
constexpr u64 CONFIG_ARRAY = RECORDS_BASE + 0x4000;
constexpr u64 VENDOR_TEXT = RECORDS_BASE + 0x6000;
constexpr u64 RECORDS_FREE = RECORDS_BASE + 0x8000;
// Vendor texts a test sets, each in a region of its own that ends with the
// text's zero unit, so that a read past it fails the test.
constexpr u64 VENDOR_WINDOWS = 0x00980000;
constexpr u64 VENDOR_WINDOW = 0x2000;
// 32-bit "function addresses" of the simulated services: no code lies there,
// only mixed_mode_call knows them.
constexpr u32 FUNCTION32_BASE = 0xFFF00000;

// Argument kinds of each service, from the UEFI prototypes: 'v' a value
// one slot wide on IA-32 (UINTN, pointer used as a value, enum, handle,
// status), 'w' a 64-bit value (two slots), 'p' a pointer the firmware
// dereferences.
struct signature {
    const char* name;
    const char* args;
};
const signature signatures[SERVICE_COUNT] = {
    {"AllocatePages", "vvvp"},
    {"FreePages", "wv"},
    {"GetMemoryMap", "ppppp"},
    {"AllocatePool", "vvp"},
    {"FreePool", "v"},
    {"CreateEvent", "vvvvp"},
    {"SetTimer", "vvw"},
    {"WaitForEvent", "vpp"},
    {"CloseEvent", "v"},
    {"HandleProtocol", "vpp"},
    {"LocateHandle", "vpvpp"},
    {"LocateDevicePath", "ppp"},
    {"InstallConfigurationTable", "pv"},
    {"Exit", "vvvv"},
    {"ExitBootServices", "vv"},
    {"Stall", "v"},
    {"DisconnectController", "vvv"},
    {"LocateProtocol", "pvp"},
    {"GetVariable", "ppppp"},
    {"SetVariable", "ppvvp"},
    {"OutputString", "vp"},
    {"PciIo.Pci.Read", "vvvvp"},
    {"PciIo.Pci.Write", "vvvvp"},
    {"PciIo.GetLocation", "vpppp"},
    {"DeviceProperties.GetAll", "vpp"},
};

bool protocol_member(service s) { return s >= OUTPUT_STRING; }

// Index of each boot service in the published table order (after the
// 24-byte header), and of the runtime services.
int boot_services_index(service s)
{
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


#define SIM_NATIVE __attribute__((ms_abi))
// Native entry points: every argument one 64-bit register or stack slot.
template <service S> u64 SIM_NATIVE native1(u64 a)
{
    u64 r[] = {a};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native2(u64 a, u64 b)
{
    u64 r[] = {a, b};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native3(u64 a, u64 b, u64 c)
{
    u64 r[] = {a, b, c};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native4(u64 a, u64 b, u64 c, u64 d)
{
    u64 r[] = {a, b, c, d};
    return current()->dispatch(S, r, false);
}
template <service S> u64 SIM_NATIVE native5(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    u64 r[] = {a, b, c, d, e};
    return current()->dispatch(S, r, false);
}
// Protocol members are called with six words (This and five arguments).
template <service S> u64 SIM_NATIVE native6(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f)
{
    u64 r[] = {a, b, c, d, e, f};
    return current()->dispatch(S, r, false);
}

template <service S> u64 native_entry()
{
    switch (std::strlen(signatures[S].args)) {
    case 1: return reinterpret_cast<u64>(&native1<S>);
    case 2: return reinterpret_cast<u64>(&native2<S>);
    case 3: return reinterpret_cast<u64>(&native3<S>);
    case 4: return reinterpret_cast<u64>(&native4<S>);
    default: return reinterpret_cast<u64>(&native5<S>);
    }
}

template <int... I> u64 native_function(service s, std::integer_sequence<int, I...>)
{
    static const u64 table[] = {native_entry<service(I)>()...};
    static const u64 members[] = {reinterpret_cast<u64>(&native6<service(I)>)...};
    return protocol_member(s) ? members[s] : table[s];
}

// Native entry points of added members, one per member id and argument
// count, so that a caller of the x64 convention passes exactly as many
// arguments as the function takes.
constexpr int ADDED_LIMIT = 96;
constexpr int ADDED_ARGS = 10;
template <int I> u64 SIM_NATIVE added1(u64 a)
{
    u64 r[] = {a};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added2(u64 a, u64 b)
{
    u64 r[] = {a, b};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added3(u64 a, u64 b, u64 c)
{
    u64 r[] = {a, b, c};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added4(u64 a, u64 b, u64 c, u64 d)
{
    u64 r[] = {a, b, c, d};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added5(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    u64 r[] = {a, b, c, d, e};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added6(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f)
{
    u64 r[] = {a, b, c, d, e, f};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added7(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g)
{
    u64 r[] = {a, b, c, d, e, f, g};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added8(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h)
{
    u64 r[] = {a, b, c, d, e, f, g, h};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added9(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h, u64 i)
{
    u64 r[] = {a, b, c, d, e, f, g, h, i};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int I> u64 SIM_NATIVE added10(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h, u64 i, u64 j)
{
    u64 r[] = {a, b, c, d, e, f, g, h, i, j};
    return current()->dispatch(service(SERVICE_COUNT + I), r, false);
}
template <int... I> u64 added_function(int id, size_t args, std::integer_sequence<int, I...>)
{
    static const u64 table[][ADDED_ARGS] = {{
        reinterpret_cast<u64>(&added1<I>), reinterpret_cast<u64>(&added2<I>), reinterpret_cast<u64>(&added3<I>),
        reinterpret_cast<u64>(&added4<I>), reinterpret_cast<u64>(&added5<I>), reinterpret_cast<u64>(&added6<I>),
        reinterpret_cast<u64>(&added7<I>), reinterpret_cast<u64>(&added8<I>), reinterpret_cast<u64>(&added9<I>),
        reinterpret_cast<u64>(&added10<I>)}...};
    return table[id][args - 1];
}

} // namespace

const char* service_name(service s)
{
    if (s < SERVICE_COUNT)
        return signatures[s].name;
    return g_current ? g_current->name_of(s) : "unknown service";
}

firmware* current()
{
    if (!g_current)
        ADD_FAILURE() << "no simulated UEFI firmware";
    return g_current;
}

firmware::firmware(width w) : bits(w)
{
    sim::reset();
    sim::map_region(RECORDS_BASE, RECORDS_SIZE);
    records_cursor = RECORDS_FREE;
    system_table_address = SYSTEM_TABLE;
    g_current = this;
    write_tables();
}

firmware::~firmware()
{
    if (g_current == this)
        g_current = nullptr;
}

u64 firmware::function_slot(service s) const
{
    // Protocol members are called with at least six words (This and five
    // arguments), as call_protocol passes them.
    if (is64() && s >= SERVICE_COUNT)
        return added_function(s - SERVICE_COUNT, std::max<size_t>(6, std::strlen(kinds_of(s))),
                              std::make_integer_sequence<int, ADDED_LIMIT>{});
    if (is64())
        return native_function(s, std::make_integer_sequence<int, SERVICE_COUNT>{});
    return FUNCTION32_BASE + 0x10u * u32(s);
}

service firmware::add_member(std::string name, std::string kinds, member_handler handler)
{
    if (added.size() >= size_t(ADDED_LIMIT) || kinds.size() > size_t(ADDED_ARGS)) {
        ADD_FAILURE() << "simulated firmware: no room for member " << name;
        return service(SERVICE_COUNT);
    }
    added.push_back({std::move(name), std::move(kinds), std::move(handler)});
    return service(SERVICE_COUNT + int(added.size()) - 1);
}

service firmware::member(const std::string& name) const
{
    for (size_t i = 0; i < added.size(); i++)
        if (added[i].name == name)
            return service(SERVICE_COUNT + int(i));
    ADD_FAILURE() << "simulated firmware has no member " << name;
    return service(SERVICE_COUNT + ADDED_LIMIT);
}

bool firmware::implements(service s) const
{
    return s >= 0 && size_t(s) < size_t(SERVICE_COUNT) + added.size();
}

const char* firmware::name_of(service s) const
{
    if (s < SERVICE_COUNT)
        return signatures[s].name;
    size_t i = size_t(s - SERVICE_COUNT);
    return i < added.size() ? added[i].name.c_str() : "unknown service";
}

const char* firmware::kinds_of(service s) const
{
    if (s < SERVICE_COUNT)
        return signatures[s].args;
    size_t i = size_t(s - SERVICE_COUNT);
    return i < added.size() ? added[i].kinds.c_str() : "";
}

// Table services take exactly their own arguments in the native form.
u64 firmware::service_slot(service s) const
{
    if (!is64() || s < SERVICE_COUNT)
        return function_slot(s);
    return added_function(s - SERVICE_COUNT, std::max<size_t>(1, std::strlen(kinds_of(s))),
                          std::make_integer_sequence<int, ADDED_LIMIT>{});
}

void firmware::set_boot_service(u32 index, service s)
{
    put_pointer(BOOT_SERVICES + 24 + u64(index) * pointer_size(), service_slot(s));
}

void firmware::set_runtime_service(u32 index, service s)
{
    put_pointer(RUNTIME_SERVICES + 24 + u64(index) * pointer_size(), service_slot(s));
}

void firmware::put_pointer(u64 address, u64 value) const
{
    if (is64())
        put<u64>(address, value);
    else
        put<u32>(address, u32(value));
}

u64 firmware::get_pointer(u64 address) const
{
    return is64() ? get<u64>(address) : get<u32>(address);
}

void firmware::write_tables()
{
    u32 ptr = is64() ? 8 : 4;
    auto put_ptr = [&](u64 address, u64 v) {
        if (is64())
            put<u64>(address, v);
        else
            put<u32>(address, u32(v));
    };
    // Table header: signature, revision, header size, CRC, reserved.
    put<u64>(SYSTEM_TABLE, 0x5453595320494249ull); // "IBI SYST"
    put<u32>(SYSTEM_TABLE + 8, (2u << 16) | 70);
    // System table body after the header: FirmwareVendor, FirmwareRevision
    // (u32, padded to the pointer size), ConsoleInHandle, ConIn,
    // ConsoleOutHandle, ConOut, StandardErrorHandle, StdErr, RuntimeServices,
    // BootServices, NumberOfTableEntries (UINTN), ConfigurationTable.
    u64 field = SYSTEM_TABLE + 24;
    auto next = [&](u64 v) {
        put_ptr(field, v);
        field += ptr;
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
    next(0);
    next(CONFIG_ARRAY);
    const char16_t vendor[] = u"Simulated";
    std::memcpy(sim::host(VENDOR_TEXT, sizeof vendor), vendor, sizeof vendor);

    put<u64>(BOOT_SERVICES, 0x56524553544f4f42ull); // "BOOTSERV"
    put<u64>(RUNTIME_SERVICES, 0x56524553544e5552ull); // "RUNTSERV"
    for (int i = 0; i < SERVICE_COUNT; i++) {
        service s = service(i);
        if (int b = boot_services_index(s); b >= 0)
            put_ptr(BOOT_SERVICES + 24 + u64(b) * ptr, function_slot(s));
        if (int r = runtime_services_index(s); r >= 0)
            put_ptr(RUNTIME_SERVICES + 24 + u64(r) * ptr, function_slot(s));
    }
    // Simple text output protocol: Reset, OutputString, ...
    put_ptr(CON_OUT + ptr, function_slot(OUTPUT_STRING));
    write_config_array();
}

void firmware::write_config_array()
{
    u32 entry = is64() ? 24 : 20;
    u64 count_field = SYSTEM_TABLE + (is64() ? 0x68 : 0x40);
    for (size_t i = 0; i < configuration_tables.size(); i++) {
        u64 e = CONFIG_ARRAY + i * entry;
        std::memcpy(sim::host(e, 16), configuration_tables[i].first.data(), 16);
        if (is64())
            put<u64>(e + 16, configuration_tables[i].second);
        else
            put<u32>(e + 16, u32(configuration_tables[i].second));
    }
    if (is64())
        put<u64>(count_field, configuration_tables.size());
    else
        put<u32>(count_field, u32(configuration_tables.size()));
}

u64 firmware::config_table(const guid& g) const
{
    for (auto& [k, v] : configuration_tables)
        if (k == g)
            return v;
    return 0;
}

u64 firmware::install_protocol(u64 handle, const guid& protocol, u64 interface)
{
    if (handle == 0)
        handle = next_handle += 0x10;
    handles[handle].push_back({protocol, interface});
    return handle;
}

u64 firmware::firmware_pool(u64 bytes)
{
    u64 a = records_cursor;
    records_cursor += (bytes + 15) & ~15ull;
    if (records_cursor > RECORDS_BASE + RECORDS_SIZE)
        ADD_FAILURE() << "simulated firmware records full";
    return a;
}

size_t firmware::add_pci_device(pci_device d)
{
    u32 ptr = is64() ? 8 : 4;
    // EFI_PCI_IO_PROTOCOL: 18 members (PollMem, PollIo, Mem.Read/Write,
    // Io.Read/Write, Pci.Read/Write, CopyMem, Map, Unmap, AllocateBuffer,
    // FreeBuffer, Flush, GetLocation, Attributes, GetBarAttributes,
    // SetBarAttributes), then RomSize (UINT64, 8-aligned) and RomImage.
    d.protocol = firmware_pool(0xA0);
    auto member = [&](int i, u64 v) {
        if (is64())
            put<u64>(d.protocol + u64(i) * ptr, v);
        else
            put<u32>(d.protocol + u64(i) * ptr, u32(v));
    };
    member(6, function_slot(PCI_READ));
    member(7, function_slot(PCI_WRITE));
    member(14, function_slot(PCI_GET_LOCATION));
    u64 rom_size = d.rom_size ? d.rom_size : d.rom.size();
    if (!d.rom.empty()) {
        d.rom_address = 0x50000000 + u64(pci.size()) * 0x2000000;
        sim::map_region(d.rom_address, d.rom.size());
        std::memcpy(sim::host(d.rom_address, d.rom.size()), d.rom.data(), d.rom.size());
    }
    u64 rom_size_at = is64() ? 0x90 : 0x48, rom_image_at = is64() ? 0x98 : 0x50;
    put<u64>(d.protocol + rom_size_at, rom_size);
    if (is64())
        put<u64>(d.protocol + rom_image_at, d.rom_address);
    else
        put<u32>(d.protocol + rom_image_at, u32(d.rom_address));
    guid g = {0x00, 0xb2, 0xf5, 0x4c, 0xb8, 0x68, 0xa5, 0x4c, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a};
    d.handle = install_protocol(0, g, d.protocol);
    pci.push_back(std::move(d));
    return pci.size() - 1;
}

void firmware::set_vendor(const std::u16string& vendor)
{
    u64 bytes = (vendor.size() + 1) * 2;
    u64 a = VENDOR_WINDOWS;
    while (sim::is_mapped(a, 1))
        a += VENDOR_WINDOW;
    sim::map_region(a, bytes);
    std::memcpy(sim::host(a, bytes), vendor.c_str(), bytes);
    if (is64())
        put<u64>(SYSTEM_TABLE + 0x18, a);
    else
        put<u32>(SYSTEM_TABLE + 0x18, u32(a));
}

void firmware::add_device_properties(u64 version, std::vector<u8> blob, std::vector<u8> grow)
{
    // version (UINT64 on x64, UINT32 on IA-32), then get, set, del, get_all.
    u64 protocol = firmware_pool(48);
    u32 ptr = is64() ? 8 : 4;
    if (is64()) {
        put<u64>(protocol, version);
        put<u64>(protocol + 4 * ptr, function_slot(PROPERTIES_GET_ALL));
    } else {
        put<u32>(protocol, u32(version));
        put<u32>(protocol + 4 * ptr, u32(function_slot(PROPERTIES_GET_ALL)));
    }
    properties_blob = std::move(blob);
    properties_growth = std::move(grow);
    guid g = {0xfe, 0x12, 0xbd, 0x91, 0xc3, 0xf6, 0xfb, 0x44, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0};
    install_protocol(0, g, protocol);
}

void firmware::fail(service s, u64 status, int times)
{
    for (int i = 0; i < times; i++)
        faults[s].push_back(status);
}

int firmware::count(service s) const
{
    int n = 0;
    for (auto& c : log)
        n += c.which == s;
    return n;
}

std::u16string firmware::console() const
{
    std::u16string all;
    for (auto& w : console_writes)
        all += w;
    return all;
}

std::string firmware::console_narrow() const
{
    std::string s;
    for (char16_t c : console())
        s += c < 0x100 ? char(c) : '?';
    return s;
}

const allocation* firmware::find_allocation(u64 start) const
{
    for (auto& a : allocations)
        if (a.start == start)
            return &a;
    return nullptr;
}

void* firmware::pointer(u64 raw, bool mixed)
{
    if (!mixed || raw == 0)
        return reinterpret_cast<void*>(raw);
    if (raw > 0xFFFFFFFF) {
        ADD_FAILURE() << "32-bit slot above 4 GiB";
        return nullptr;
    }
    // A local of the caller: the host stack lies above 4 GiB, so the slot
    // holds the low half of its address. The test stack's low halves are a
    // fixed window, which the firmware's memory stays out of.
    if (void* local = sim::host_stack_local(raw)) {
        if (sim::is_mapped(raw, 1))
            ADD_FAILURE() << "32-bit slot 0x" << std::hex << raw
                          << " names both physical memory and the test stack";
        return local;
    }
    if (sim::is_mapped(raw, 1))
        return sim::host(raw, 1);
    // Code running on a stack of its own (a thread a test made): the nearest
    // address with these low bits.
    u64 sp = reinterpret_cast<u64>(__builtin_frame_address(0));
    u64 candidate = (sp & ~0xFFFFFFFFull) | raw;
    u64 distance = candidate > sp ? candidate - sp : sp - candidate;
    if (distance < (64ull << 20))
        return reinterpret_cast<void*>(candidate);
    ADD_FAILURE() << "32-bit slot 0x" << std::hex << raw << " names no memory the firmware can reach";
    return nullptr;
}

void firmware::store_uintn(void* p, u64 v) const
{
    if (!p)
        return;
    if (is64())
        std::memcpy(p, &v, 8);
    else {
        u32 n = u32(v);
        std::memcpy(p, &n, 4);
    }
}

u64 firmware::grant(u64 pages, u64 highest, u32 type, bool pool)
{
    u64 bytes = pages * 4096;
    u64 top = heap_top;
    if (highest != ~0ull && highest + 1 < top)
        top = (highest + 1) & ~0xFFFull;
    if (pages == 0)
        return 0;
    // Highest free range first; memory once handed out is not reused, so
    // that a stale pointer never meets new contents.
    for (;;) {
        if (bytes > top || top - bytes < heap_floor)
            return 0;
        u64 start = top - bytes;
        bool clash = false;
        for (auto& [a, n] : ever_mapped)
            if (start < a + n && a < start + bytes) {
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

u64 firmware::dispatch(service s, const u64* raw, bool mixed)
{
    const char* kinds = kinds_of(s);
    std::vector<u64> args;
    for (u32 i = 0, slot = 0; kinds[i]; i++) {
        if (!mixed) {
            args.push_back(raw[i]);
            continue;
        }
        if (kinds[i] == 'w') {
            args.push_back(raw[slot] | (raw[slot + 1] << 32));
            slot += 2;
        } else if (kinds[i] == 'p') {
            args.push_back(reinterpret_cast<u64>(pointer(raw[slot++], true)));
        } else {
            args.push_back(raw[slot++]);
        }
    }
    log.push_back({s, args, 0});
    auto finish = [&](u64 status) {
        log.back().status = status;
        return mixed ? u64(status32(status)) : status;
    };
    if ((boot_services_exited || exit_boot_services_called) && s != GET_MEMORY_MAP && s != EXIT_BOOT_SERVICES) {
        ADD_FAILURE() << service_name(s) << " called after ExitBootServices";
        return finish(UNSUPPORTED);
    }
    if (s == EXIT_BOOT_SERVICES)
        exit_boot_services_called = true;
    if (auto f = nth_faults.find({s, count(s)}); f != nth_faults.end())
        return finish(f->second);
    if (auto f = faults.find(s); f != faults.end() && !f->second.empty()) {
        u64 st = f->second.front();
        f->second.pop_front();
        return finish(st);
    }
    auto p = [&](int i) { return reinterpret_cast<u8*>(args[i]); };
    switch (s) {
    case ALLOCATE_PAGES: {
        u64 address;
        std::memcpy(&address, p(3), 8);
        log.back().args.push_back(address); // the preset address joins the log
        u64 got = 0;
        if (args[0] == 0)
            got = grant(args[2], ~0ull, u32(args[1]), false);
        else if (args[0] == 1)
            got = grant(args[2], address, u32(args[1]), false);
        else if (args[0] == 2) {
            if (address & 0xFFF)
                return finish(INVALID_PARAMETER);
            if (!sim::is_mapped(address, args[2] * 4096)) {
                sim::map_region(address, args[2] * 4096);
                ever_mapped.push_back({address, args[2] * 4096});
            }
            allocations.push_back({address, args[2], u32(args[1]), false});
            map_key++;
            got = address;
        } else
            return finish(INVALID_PARAMETER);
        if (!got)
            return finish(NOT_FOUND); // no range satisfies the request
        std::memcpy(p(3), &got, 8);
        return finish(SUCCESS);
    }
    case FREE_PAGES:
    case FREE_POOL: {
        for (size_t i = 0; i < allocations.size(); i++)
            if (allocations[i].start == args[0] && allocations[i].pool == (s == FREE_POOL) &&
                (s == FREE_POOL || allocations[i].pages == args[1])) {
                allocations.erase(allocations.begin() + long(i));
                map_key++;
                return finish(SUCCESS);
            }
        return finish(s == FREE_POOL ? INVALID_PARAMETER : NOT_FOUND);
    }
    case GET_MEMORY_MAP: {
        if (before_memory_map)
            before_memory_map();
        auto map = current_map();
        u64 need = u64(map.size()) * descriptor_size;
        u64 have = 0;
        std::memcpy(&have, p(0), is64() ? 8 : 4);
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
        store_uintn(p(0), a.map_size);
        store_uintn(p(2), a.map_key);
        store_uintn(p(3), a.descriptor_size);
        if (p(4))
            std::memcpy(p(4), &a.descriptor_version, 4);
        return finish(a.status);
    }
    case ALLOCATE_POOL: {
        if (args[1] > heap_top - heap_floor)
            return finish(OUT_OF_RESOURCES); // also keeps the page count from wrapping
        u64 got = grant((args[1] + 4095) / 4096, is64() ? ~0ull : 0xFFFFFFFF, u32(args[0]), true);
        if (!got)
            return finish(OUT_OF_RESOURCES);
        store_uintn(p(2), got);
        return finish(SUCCESS);
    }
    case CREATE_EVENT:
        store_uintn(p(4), next_event += 0x10);
        return finish(SUCCESS);
    case WAIT_FOR_EVENT: {
        // The first event of the array, read at the firmware's width, joins
        // the logged arguments.
        u64 first = 0;
        if (p(1))
            std::memcpy(&first, p(1), is64() ? 8 : 4);
        log.back().args.push_back(first);
        store_uintn(p(2), 0);
        return finish(SUCCESS);
    }
    case SET_TIMER:
    case CLOSE_EVENT:
    case STALL:
    case EXIT:
        return finish(SUCCESS);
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
                    return finish(SUCCESS);
                }
        }
        return finish(s == HANDLE_PROTOCOL ? UNSUPPORTED : NOT_FOUND);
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
            return finish(NOT_FOUND);
        u32 w = is64() ? 8 : 4;
        u64 have = 0;
        std::memcpy(&have, p(3), w);
        store_uintn(p(3), found.size() * w);
        if (have < found.size() * w)
            return finish(BUFFER_TOO_SMALL);
        for (size_t i = 0; i < found.size(); i++)
            store_uintn(p(4) + i * w, found[i]);
        return finish(SUCCESS);
    }
    case LOCATE_DEVICE_PATH:
        return finish(NOT_FOUND);
    case INSTALL_CONFIGURATION_TABLE: {
        guid g;
        std::memcpy(g.data(), p(0), 16);
        for (size_t i = 0; i < configuration_tables.size(); i++)
            if (configuration_tables[i].first == g) {
                if (args[1])
                    configuration_tables[i].second = args[1];
                else
                    configuration_tables.erase(configuration_tables.begin() + long(i));
                write_config_array();
                return finish(SUCCESS);
            }
        if (!args[1])
            return finish(NOT_FOUND);
        configuration_tables.push_back({g, args[1]});
        write_config_array();
        return finish(SUCCESS);
    }
    case EXIT_BOOT_SERVICES:
        if (exit_refusals > 0) {
            exit_refusals--;
            map_key++;
            return finish(INVALID_PARAMETER);
        }
        if (args[1] != map_key)
            return finish(INVALID_PARAMETER);
        boot_services_exited = true;
        return finish(SUCCESS);
    case DISCONNECT_CONTROLLER:
        disconnects.push_back({args[0], args[1], args[2]});
        return finish(SUCCESS);
    case GET_VARIABLE:
        return finish(NOT_FOUND);
    case SET_VARIABLE:
        return finish(SUCCESS);
    case PCI_READ:
    case PCI_WRITE:
    case PCI_GET_LOCATION: {
        pci_device* d = nullptr;
        for (auto& x : pci)
            if (x.protocol == args[0])
                d = &x;
        if (!d)
            return finish(INVALID_PARAMETER);
        if (s == PCI_GET_LOCATION) {
            if (d->fail_location)
                return finish(UNSUPPORTED);
            store_uintn(p(1), d->segment);
            store_uintn(p(2), d->bus);
            store_uintn(p(3), d->device);
            store_uintn(p(4), d->function);
            return finish(SUCCESS);
        }
        u32 offset = u32(args[2]);
        if (args[1] != 1 || args[3] != 1)
            return finish(UNSUPPORTED); // only single 16-bit accesses are modelled
        if (s == PCI_WRITE) {
            u16 v;
            std::memcpy(&v, p(4), 2);
            d->writes.push_back({offset, v});
            if (d->fail_writes)
                return finish(ERR | 7); // device error
            if (offset == 4)
                d->command = v;
            return finish(SUCCESS);
        }
        for (u32 f : d->failing_reads)
            if (f == offset)
                return finish(ERR | 7);
        u16 v = offset == 0 ? d->vendor : offset == 2 ? d->devid : offset == 4 ? d->command : offset == 0xA ? d->klass : 0xFFFF;
        std::memcpy(p(4), &v, 2);
        return finish(SUCCESS);
    }
    case PROPERTIES_GET_ALL: {
        u32 have;
        std::memcpy(&have, p(2), 4);
        if (count(s) > 64) {
            ADD_FAILURE() << "DeviceProperties.GetAll called " << count(s) << " times";
            return finish(ERR | 7);
        }
        if (p(1) && properties_refusals != 0) {
            if (properties_refusals > 0)
                properties_refusals--;
            properties_blob.resize(properties_blob.size() + properties_creep);
            u32 need = u32(properties_blob.size());
            std::memcpy(p(2), &need, 4);
            return finish(BUFFER_TOO_SMALL);
        }
        u32 need = u32(properties_blob.size());
        if (!p(1) || have < need) {
            std::memcpy(p(2), &need, 4);
            if (!properties_growth.empty()) {
                properties_blob.insert(properties_blob.end(), properties_growth.begin(), properties_growth.end());
                properties_growth.clear();
            }
            return finish(BUFFER_TOO_SMALL);
        }
        std::memcpy(p(1), properties_blob.data(), need);
        u32 reported = properties_claimed_size ? properties_claimed_size : need;
        std::memcpy(p(2), &reported, 4);
        return finish(properties_copy_status);
    }
    case OUTPUT_STRING: {
        std::u16string text;
        for (const u8* q = p(1);; q += 2) {
            char16_t c;
            std::memcpy(&c, q, 2);
            if (!c)
                break;
            text += c;
        }
        console_writes.push_back(text);
        return finish(SUCCESS);
    }
    default:
        if (s >= SERVICE_COUNT && implements(s))
            return finish(added[size_t(s - SERVICE_COUNT)].handler(*this, args));
        break;
    }
    return finish(UNSUPPORTED);
}

void publish_table(firmware& fw, const guid& g, u64 table)
{
    guid copy = g;
    u64 args[] = {reinterpret_cast<u64>(copy.data()), table};
    size_t before = fw.log.size();
    if (fw.dispatch(INSTALL_CONFIGURATION_TABLE, args, false) != SUCCESS)
        ADD_FAILURE() << "simulated firmware could not publish a table";
    fw.log.resize(before);
}

} // namespace sim::uefi

// The host seam of the mixed-mode thunk: the 32-bit "function address" names
// a simulated service, whose arguments are decoded from the slots; the
// status comes back widened as the thunk widens it.
extern "C" boot::u64 mixed_mode_call(boot::u32 function, boot::u32 a1, boot::u32 a2, boot::u32 a3, boot::u32 a4,
                                     boot::u32 a5, boot::u32 a6, boot::u32 a7, boot::u32 a8)
{
    using namespace sim::uefi;
    firmware* fw = current();
    if (!fw || fw->is64()) {
        ADD_FAILURE() << "mixed_mode_call on 64-bit firmware";
        return INVALID_PARAMETER;
    }
    u32 index = (function - FUNCTION32_BASE) / 0x10;
    if (function < FUNCTION32_BASE || (function & 0xF) || !fw->implements(service(index))) {
        ADD_FAILURE() << "mixed_mode_call to 0x" << std::hex << function << ", no firmware function";
        return INVALID_PARAMETER;
    }
    u64 slots[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    u32 status = u32(fw->dispatch(service(index), slots, true));
    return (u64(status & 0x80000000u) << 32) | (status & 0x7FFFFFFFu);
}
