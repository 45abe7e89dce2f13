/*
 * Models displays and a keyboard with a simulated clock. graphics_model registers one set of
 * handlers for all its devices and picks the device by the protocol address in the first argument,
 * so adding a device means building records in firmware memory and storing their addresses.
 * keyboard_model takes over the event, timer and stall services. Its time, now, counts 100 ns
 * units and is advanced by WaitForEvent and Stall, so timeouts pass without real waiting. Key
 * times are given in microseconds and are multiplied by 10 before they are compared with it.
 */
#include "sim/uefi_graphics.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace sim::uefi {
namespace {

constexpr u64 NOT_READY = ERR | 6;
constexpr u64 DEVICE_ERROR = ERR | 7;
constexpr u64 EVENT_TIMER = 0x80000000;
constexpr u64 TIMER_CANCEL = 0, TIMER_PERIODIC = 1, TIMER_RELATIVE = 2;
// Nine 32-bit words, as write_info lays them out: version, width, height, format, four masks and
// stride.
constexpr u32 INFO_SIZE = 36;
constexpr u32 POOL_DATA = 4; // EfiBootServicesData

// A GUID from its registry text, in the in-memory order (three little-endian
// fields, then eight bytes as written).
guid guid_of(const char* text)
{
    // Text starting "9042a9de-23dc" gives the bytes de a9 42 90 dc 23. The text must hold a
    // complete GUID, since all eleven parsed values are used.
    guid g{};
    unsigned v[11];
    std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                &v[7], &v[8], &v[9], &v[10]);
    for (int i = 0; i < 4; i++)
        g[size_t(i)] = u8(v[0] >> (8 * i));
    g[4] = u8(v[1]);
    g[5] = u8(v[1] >> 8);
    g[6] = u8(v[2]);
    g[7] = u8(v[2] >> 8);
    for (int i = 0; i < 8; i++)
        g[size_t(8 + i)] = u8(v[3 + i]);
    return g;
}

// An unset pixels_per_line means that rows have no padding.
u32 stride_of(const gop_mode& m) { return m.pixels_per_line ? m.pixels_per_line : m.width; }

void write_info(u64 at, const gop_mode& m)
{
    put<u32>(at + 0, 0); // Version
    put<u32>(at + 4, m.width);
    put<u32>(at + 8, m.height);
    put<u32>(at + 12, m.format);
    for (int i = 0; i < 4; i++)
        put<u32>(at + 16 + 4 * u64(i), m.masks[i]);
    put<u32>(at + 32, stride_of(m));
}

} // namespace

graphics_model::graphics_model(firmware& f) : fw(f)
{
    query_mode = fw.add_member("Gop.QueryMode", "vvpp", [this](firmware& w, const std::vector<u64>& a) {
        gop_device* d = gop_at(a[0]);
        if (!d)
            return INVALID_PARAMETER;
        // The mode number is a 32-bit argument, so the upper half of its slot is dropped before
        // the range check.
        u32 n = u32(a[1]);
        if (n >= d->modes.size())
            return INVALID_PARAMETER;
        if (d->modes[n].query_fails)
            return DEVICE_ERROR;
        // Each query gets its own record, because the caller is expected to free every answer
        // separately.
        u64 info = w.firmware_pool(48);
        write_info(info, d->modes[n]);
        // Handed out as pool memory, so that the caller's FreePool finds it.
        w.allocations.push_back({info, 1, POOL_DATA, true});
        // Remembered so that outstanding_answers can count those not yet freed.
        answers.push_back(info);
        w.store_uintn(reinterpret_cast<void*>(a[2]), INFO_SIZE);
        w.store_uintn(reinterpret_cast<void*>(a[3]), info);
        return SUCCESS;
    });
    set_mode = fw.add_member("Gop.SetMode", "vv", [this](firmware&, const std::vector<u64>& a) {
        gop_device* d = gop_at(a[0]);
        if (!d)
            return INVALID_PARAMETER;
        // Logged before validation, so rejected mode numbers can be checked too.
        d->set_mode_calls.push_back(u32(a[1]));
        if (a[1] >= d->modes.size())
            return UNSUPPORTED;
        if (d->set_mode_fails)
            return DEVICE_ERROR;
        d->current = u32(a[1]);
        // Rewrites the records in place, so a caller that holds the Mode pointer sees the new
        // mode.
        write_mode(*d);
        return SUCCESS;
    });
    uga_get_mode = fw.add_member("Uga.GetMode", "vpppp", [this](firmware&, const std::vector<u64>& a) {
        // UGA devices are matched by protocol address as well; an address that fits none falls
        // through to INVALID_PARAMETER.
        for (auto& u : ugas)
            if (u.protocol == a[0]) {
                if (u.get_mode_fails)
                    return DEVICE_ERROR;
                const u32 out[4] = {u.width, u.height, u.depth, u.refresh};
                for (int i = 0; i < 4; i++)
                    std::memcpy(reinterpret_cast<void*>(a[size_t(1 + i)]), &out[i], 4);
                return SUCCESS;
            }
        return INVALID_PARAMETER;
    });
}

gop_device* graphics_model::gop_at(u64 protocol)
{
    for (auto& d : gops)
        if (d.protocol == protocol)
            return &d;
    return nullptr;
}

// Needs current to be a valid index into modes, and the mode and info records to be allocated
// already.
void graphics_model::write_mode(gop_device& d)
{
    const gop_mode& m = d.modes[d.current];
    write_info(d.info_record, m);
    // Size follows the stride, not the width: a stride of 1024 with 600 rows takes 2457600 bytes
    // at four bytes per pixel, or 1228800 in format 2.
    u64 bytes = u64(stride_of(m)) * m.height * (m.format == 2 ? 2 : 4);
    u64 r = d.mode_record;
    put<u32>(r + 0, u32(d.modes.size()));
    put<u32>(r + 4, d.current);
    u64 info = d.null_info ? 0 : d.info_record;
    // The info pointer and the two sizes follow the firmware's word width, but the frame buffer
    // address has 64 bits in both layouts, so only the offsets around it shift.
    if (fw.is64()) {
        put<u64>(r + 8, info);
        put<u64>(r + 16, INFO_SIZE);
        put<u64>(r + 24, d.frame_buffer);
        put<u64>(r + 32, bytes);
    } else {
        put<u32>(r + 8, u32(info));
        put<u32>(r + 12, INFO_SIZE);
        put<u64>(r + 16, d.frame_buffer);
        put<u32>(r + 24, u32(bytes));
    }
}

size_t graphics_model::add_gop(gop_device d)
{
    u32 ptr = fw.pointer_size();
    // QueryMode, SetMode, Blt, Mode.
    d.protocol = fw.firmware_pool(4 * ptr);
    d.mode_record = fw.firmware_pool(40);
    d.info_record = fw.firmware_pool(INFO_SIZE);
    // The handlers are shared by all devices; what tells devices apart is the record address in
    // d.protocol.
    fw.put_pointer(d.protocol + 0, fw.function_slot(query_mode));
    fw.put_pointer(d.protocol + ptr, fw.function_slot(set_mode));
    fw.put_pointer(d.protocol + 3 * ptr, d.null_mode ? 0 : d.mode_record);
    // Without modes there is no current mode to describe, so the records are left unfilled.
    if (!d.modes.empty())
        write_mode(d);
    d.handle = fw.install_protocol(0, guid_of("9042a9de-23dc-4a38-96fb-7aded080516a"), d.protocol);
    // The console-out device is a marker: its interface is null.
    if (d.console_out)
        fw.install_protocol(d.handle, guid_of("d3b36f2c-d551-11d4-9a46-0090273fc14d"), 0);
    // Stored last, so the copy in gops has the handle and the record addresses that gop_at
    // compares.
    gops.push_back(std::move(d));
    return gops.size() - 1;
}

size_t graphics_model::add_uga(uga_device d)
{
    u32 ptr = fw.pointer_size();
    // GetMode, SetMode, Blt.
    d.protocol = fw.firmware_pool(3 * ptr);
    fw.put_pointer(d.protocol, fw.function_slot(uga_get_mode));
    d.handle = fw.install_protocol(0, guid_of("982c298b-f4fa-41cb-b838-77aa688fb839"), d.protocol);
    // This record only marks the handle as having the protocol; no functions are written into it.
    if (d.pci_io)
        fw.install_protocol(d.handle, guid_of("4cf5b200-68b8-4ca5-9eec-b23e3f50029a"), fw.firmware_pool(0xA0));
    ugas.push_back(d);
    return ugas.size() - 1;
}

int graphics_model::outstanding_answers() const
{
    int n = 0;
    // An answer counts while the firmware still lists its allocation.
    for (u64 a : answers)
        n += fw.find_allocation(a) != nullptr;
    return n;
}

keyboard_model::keyboard_model(firmware& f, bool con_in) : fw(f)
{
    // Taken from the same counter as created events, so the key event never shares a value with
    // one of them.
    key_event = next_event += 0x10;
    service read = fw.add_member("ConIn.ReadKeyStroke", "vp", [this](firmware&, const std::vector<u64>& a) {
        if (read_fails)
            return DEVICE_ERROR;
        // Takes the first due key in the order of press calls. A key at 5 microseconds is due once
        // now reaches 50.
        auto k = std::find_if(pending.begin(), pending.end(), [&](const key& x) { return x.at * 10 <= now; });
        if (k == pending.end())
            return NOT_READY;
        const u16 stroke[2] = {k->scan_code, k->unicode_char};
        std::memcpy(reinterpret_cast<void*>(a[1]), stroke, 4);
        pending.erase(k);
        return SUCCESS;
    });
    service create = fw.add_member("Clock.CreateEvent", "vvvvp", [this](firmware& w, const std::vector<u64>& a) {
        // Values only go up, so a closed event's handle is not given out again and later use of it
        // can be detected.
        u64 e = next_event += 0x10;
        events[e] = {a[0]};
        w.store_uintn(reinterpret_cast<void*>(a[4]), e);
        return SUCCESS;
    });
    service set = fw.add_member("Clock.SetTimer", "vvw", [this](firmware&, const std::vector<u64>& a) {
        // Every request is logged, including those refused below.
        timers_set.push_back({a[0], a[1], a[2]});
        auto e = events.find(a[0]);
        if (e == events.end() || e->second.closed || !(e->second.type & EVENT_TIMER) || a[1] > TIMER_RELATIVE)
            return INVALID_PARAMETER;
        e->second.armed = a[1] != TIMER_CANCEL;
        // The due time is relative to the current time: a delay of 10000000 fires one second from
        // now.
        e->second.fires = now + a[2];
        if (a[1] == TIMER_PERIODIC)
            ADD_FAILURE() << "periodic timers are not modelled";
        return SUCCESS;
    });
    service wait = fw.add_member("Clock.WaitForEvent", "vpp", [this](firmware& w, const std::vector<u64>& a) {
        if (a[0] == 0)
            return INVALID_PARAMETER;
        const u8* list = reinterpret_cast<const u8*>(a[1]);
        // All ones stands for "never", both for a time and for the chosen index.
        u64 best_time = ~0ull, best = ~0ull;
        for (u64 i = 0; i < a[0]; i++) {
            // Cleared first because 32-bit firmware supplies only four bytes of each handle.
            u64 e = 0;
            std::memcpy(&e, list + i * w.pointer_size(), w.pointer_size());
            u64 t = ~0ull;
            if (e == key_event) {
                for (auto& k : pending)
                    t = std::min(t, std::max(now, k.at * 10));
            } else if (auto x = events.find(e); x != events.end() && !x->second.closed) {
                // An event without an armed timer is valid in the list but never fires.
                if (x->second.armed)
                    t = std::max(now, x->second.fires);
            } else {
                return INVALID_PARAMETER;
            }
            // On equal times the event listed first wins.
            if (t < best_time) {
                best_time = t;
                best = i;
            }
        }
        // Nothing in the list can fire, so the test fails here instead of waiting forever.
        if (best == ~0ull) {
            ADD_FAILURE() << "WaitForEvent on events that never fire";
            return INVALID_PARAMETER;
        }
        // Jumps straight to the winner: a key at 200000 microseconds (2000000 units) beats a timer
        // due at 10000000. The key stays pending until ReadKeyStroke takes it.
        now = best_time;
        w.store_uintn(reinterpret_cast<void*>(a[2]), best);
        return SUCCESS;
    });
    service close = fw.add_member("Clock.CloseEvent", "v", [this](firmware&, const std::vector<u64>& a) {
        auto e = events.find(a[0]);
        if (e == events.end() || e->second.closed)
            return INVALID_PARAMETER;
        // The entry is kept, so closing twice is refused and open_events can skip it.
        e->second.closed = true;
        return SUCCESS;
    });
    service stall = fw.add_member("Clock.Stall", "v", [this](firmware&, const std::vector<u64>& a) {
        now += a[0] * 10;
        stalled_microseconds += a[0];
        return SUCCESS;
    });
    fw.set_boot_service(CREATE_EVENT, create);
    fw.set_boot_service(SET_TIMER, set);
    fw.set_boot_service(WAIT_FOR_EVENT, wait);
    fw.set_boot_service(CLOSE_EVENT, close);
    fw.set_boot_service(STALL, stall);
    // Without a console input the clock services remain in place; only the input record is left
    // out.
    if (!con_in)
        return;
    // Simple text input: Reset, ReadKeyStroke, WaitForKey (an event).
    u32 ptr = fw.pointer_size();
    u64 record = fw.firmware_pool(3 * ptr);
    fw.put_pointer(record + ptr, fw.function_slot(read));
    // WaitForKey holds the event value itself, which the caller passes on to WaitForEvent.
    fw.put_pointer(record + 2 * ptr, key_event);
    // ConIn in the system table: after the 24-byte header, FirmwareVendor,
    // FirmwareRevision and ConsoleInHandle.
    fw.put_pointer(fw.system_table() + (fw.is64() ? 0x30 : 0x24), record);
}

void keyboard_model::press(u64 at_microseconds, u16 scan_code, u16 unicode_char)
{
    pending.push_back({at_microseconds, scan_code, unicode_char});
}

int keyboard_model::open_events() const
{
    int n = 0;
    // The key event is not in this map, so only events made by CreateEvent are counted.
    for (auto& [e, x] : events)
        n += !x.closed;
    return n;
}

} // namespace sim::uefi
