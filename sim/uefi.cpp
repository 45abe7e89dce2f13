/*
 * Turns a firmware call from the code under test into a logged, fault-injectable call on the
 * simulated services. A 32-bit call enters through mixed_mode_call, which maps the function
 * address to a service number and passes eight raw slots to dispatch. There the arguments are
 * decoded and logged, the guard after ExitBootServices and the injected faults get their turn, and
 * then the service areas and added members are tried in order. One global pointer names the
 * current firmware, set by the constructor and cleared by the destructor.
 */
#include "sim/uefi_records.h"

#include <cstring>

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace sim::uefi {
namespace {

firmware* g_current = nullptr;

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
    // A newer firmware may have taken over the pointer already; destroying the older one must not
    // unregister it.
    if (g_current == this)
        g_current = nullptr;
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

u64 firmware::firmware_pool(u64 bytes)
{
    u64 a = records_cursor;
    // Rounds the size up to 16 so that the next record stays 16-byte aligned: 20 bytes advance the
    // cursor by 32.
    records_cursor += (bytes + 15) & ~15ull;
    if (records_cursor > RECORDS_BASE + RECORDS_SIZE)
        ADD_FAILURE() << "simulated firmware records full";
    return a;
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
    // Borrows the upper half of the current stack pointer: with sp 0x7F1200010000 and raw 0xF000
    // the candidate is 0x7F120000F000, 0x1000 away. Beyond 64 MiB it is not taken for a local.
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

u64 firmware::load_uintn(const void* p) const
{
    // Starting from zero matters on 32-bit firmware, where only the low four bytes are copied in.
    u64 v = 0;
    if (p)
        std::memcpy(&v, p, pointer_size());
    return v;
}

std::u16string read_text(const void* p)
{
    std::u16string s;
    for (auto q = static_cast<const u8*>(p);; q += 2) {
        char16_t c;
        std::memcpy(&c, q, 2);
        if (!c)
            return s;
        s += c;
    }
}

// The raw array must hold as many entries as the kinds string consumes: one per argument in the
// 64-bit form, and two for each 'w' in the mixed form.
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
            // Low half first: slots 0x1000 and 0x2 join to 0x200001000.
            args.push_back(raw[slot] | (raw[slot + 1] << 32));
            slot += 2;
        } else if (kinds[i] == 'p') {
            args.push_back(reinterpret_cast<u64>(pointer(raw[slot++], true)));
        } else {
            args.push_back(raw[slot++]);
        }
    }
    // Logged before anything can refuse the call, so refused and faulted calls are in the record
    // too. The status is filled in by finish, which takes the last log entry to be this call.
    log.push_back({s, args, 0});
    auto finish = [&](u64 status) {
        log.back().status = status;
        return mixed ? u64(status32(status)) : status;
    };
    if ((boot_services_exited || exit_boot_services_called) && s != GET_MEMORY_MAP && s != EXIT_BOOT_SERVICES) {
        ADD_FAILURE() << service_name(s) << " called after ExitBootServices";
        return finish(UNSUPPORTED);
    }
    // Set ahead of the fault checks, so an ExitBootServices that is made to fail still closes the
    // other services.
    if (s == EXIT_BOOT_SERVICES)
        exit_boot_services_called = true;
    // The count already includes this call, hence numbering from 1. A numbered fault wins over the
    // queued ones and leaves their queue untouched.
    if (auto f = nth_faults.find({s, count(s)}); f != nth_faults.end())
        return finish(f->second);
    if (auto f = faults.find(s); f != faults.end() && !f->second.empty()) {
        u64 st = f->second.front();
        f->second.pop_front();
        return finish(st);
    }
    using area = std::optional<u64> (firmware::*)(service, const std::vector<u64>&);
    // An empty answer means the service belongs to another area, and the search moves on; an error
    // status is an answer and ends it.
    for (area a : {&firmware::boot_service, &firmware::protocol_service, &firmware::table_service,
                   &firmware::console_service})
        if (auto status = (this->*a)(s, args))
            return finish(*status);
    if (s >= SERVICE_COUNT && implements(s))
        return finish(added[size_t(s - SERVICE_COUNT)].handler(*this, args));
    return finish(UNSUPPORTED);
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
    // Function addresses are 16 bytes apart, so base + 0x30 is service 3, ALLOCATE_POOL. An
    // address below the base gives a meaningless index, which the range test rejects before the
    // index is used.
    u32 index = (function - FUNCTION32_BASE) / 0x10;
    if (function < FUNCTION32_BASE || (function & 0xF) || !fw->implements(service(index))) {
        ADD_FAILURE() << "mixed_mode_call to 0x" << std::hex << function << ", no firmware function";
        return INVALID_PARAMETER;
    }
    u64 slots[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    u32 status = u32(fw->dispatch(service(index), slots, true));
    // Moves the error bit from 31 back to 63: 0x80000002 becomes 0x8000000000000002, which equals
    // INVALID_PARAMETER.
    return (u64(status & 0x80000000u) << 32) | (status & 0x7FFFFFFFu);
}
