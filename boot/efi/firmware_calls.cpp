/*
 * Turns each firmware service into a call of the form the firmware's width needs. A wrapper reads
 * the function's address from the boot-services, runtime-services or protocol table, then passes
 * whole 64-bit words through native_call or 32-bit slots through mixed_call. The mixed branches
 * also prepare the caller's 64-bit outputs, because 32-bit firmware stores only 4 bytes in a
 * pointer or UINTN. The tables are reached through firmware_system_table, which must therefore be
 * set before the first call.
 */
#include "efi/firmware_calls.h"

#include "arch/x86/halt.h"
#include "arch/x86/physmem.h"

namespace boot {

// Written by the 32-bit entries before the image moves.
BOOT_EARLY_DATA mixed_mode_context_record mixed_mode_context = {};
u64 firmware_system_table;

namespace efi {
namespace {

// Every argument travels as a 64-bit word in the native form; the firmware
// reads what its prototype says from each register or stack slot.
template <class... A> efi_status native_call(u64 function, A... args)
{
    using fn = u64(__attribute__((ms_abi)) *)(decltype(u64(args))...);
    // The cast builds a prototype with one u64 parameter for each argument, so a u32 arrives
    // zero-extended and not with undefined upper bits.
    return reinterpret_cast<fn>(function)(u64(args)...);
}

// The mixed form: up to eight 32-bit slots, unused ones 0.
template <class... A> efi_status mixed_call(u64 function, A... slots)
{
    // A 64-bit value passed by its halves uses two of the eight slots, so the limit counts slots
    // and not the firmware function's parameters.
    static_assert(sizeof...(slots) <= 8);
    u32 s[8] = {u32(slots)...};
    return mixed_mode_call(u32(function), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

u64 ptr(const void* p) { return pointer_argument(p); }

// The function's address is read from the table again at each call; no copy is kept.
u64 boot_service(table_slot slot) { return read_field(boot_services_table(), slot); }

// Out-parameters the 32-bit firmware fills as 4 bytes.
void clear_upper(u64* v)
{
    // Only for values the firmware also reads: the low half stays as input. With a stale upper
    // half, a returned 0x40 could read back as 0x100000040.
    if (v)
        *v &= 0xFFFFFFFF;
}

} // namespace

u64 read_field(u64 record, table_slot slot)
{
    // The slot picks both offset and width: ST_BOOT_SERVICES is 8 bytes at 0x60 on 64-bit firmware
    // and 4 bytes at 0x3C, zero-extended, on 32-bit firmware.
    if (native_firmware())
        return phys::read<u64>(record + slot.off64);
    return phys::read<u32>(record + slot.off32);
}

u64 protocol_member(u64 protocol, u32 n)
{
    // Member 3 lies at byte 24 in the native layout and at byte 12 in the 32-bit one. This holds
    // only for records whose members up to n are all pointer-sized.
    return native_firmware() ? phys::read<u64>(protocol + 8ull * n) : phys::read<u32>(protocol + 4ull * n);
}

u64 boot_services_table() { return read_field(firmware_system_table, ST_BOOT_SERVICES); }
u64 runtime_services_table() { return read_field(firmware_system_table, ST_RUNTIME_SERVICES); }

bool firmware_vendor_is(const char16_t* vendor, u32 units)
{
    u64 text = read_field(firmware_system_table, ST_FIRMWARE_VENDOR);
    if (!text)
        return false;
    for (u32 i = 0; i < units; i++)
        if (phys::read<u16>(text + 2 * i) != u16(vendor[i]))
            return false;
    return true;
}

u64 pointer_argument(const void* p)
{
    // Null goes to the firmware as 0 in both forms, without translation; a size probe relies on
    // this when it passes no buffer.
    if (!p)
        return 0;
    // The native firmware dereferences what it is given; the 32-bit one is
    // handed the physical address (below 4 GiB on that firmware).
    return native_firmware() ? reinterpret_cast<u64>(p) : phys::address_of(p);
}

efi_status allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address)
{
    u64 f = boot_service(BS_ALLOCATE_PAGES);
    if (native_firmware())
        return native_call(f, u64(allocate_type), u64(memory_type), pages, ptr(address));
    // EFI_PHYSICAL_ADDRESS is 64 bits on either width: the firmware fills all of it.
    return mixed_call(f, allocate_type, memory_type, low32(pages), ptr(address));
}

efi_status free_pages(u64 address, u64 pages)
{
    u64 f = boot_service(BS_FREE_PAGES);
    if (native_firmware())
        return native_call(f, address, pages);
    // A physical address is 64 bits on 32-bit firmware too, so by value it takes two slots, low
    // half first; the page count is a UINTN and takes one.
    return mixed_call(f, low32(address), high32(address), low32(pages));
}

efi_status get_memory_map(u64* size, void* descriptors, u64* key, u64* descriptor_size, u32* descriptor_version)
{
    u64 f = boot_service(BS_GET_MEMORY_MAP);
    if (native_firmware())
        return native_call(f, ptr(size), ptr(descriptors), ptr(key), ptr(descriptor_size), ptr(descriptor_version));
    // The firmware reads the buffer size as well as writing it, so only its upper half may be
    // cleared. The descriptor version is 4 bytes on both widths and needs no preparation.
    clear_upper(size);
    if (key)
        *key = 0;
    if (descriptor_size)
        *descriptor_size = 0;
    return mixed_call(f, ptr(size), ptr(descriptors), ptr(key), ptr(descriptor_size), ptr(descriptor_version));
}

// The buffer pointer must not be null: the mixed branch zeroes the whole word through it, so that
// the firmware's 4-byte store leaves a valid 64-bit address.
efi_status allocate_pool(u32 memory_type, u64 size, u64* buffer)
{
    u64 f = boot_service(BS_ALLOCATE_POOL);
    if (native_firmware())
        return native_call(f, u64(memory_type), size, ptr(buffer));
    *buffer = 0;
    return mixed_call(f, memory_type, low32(size), ptr(buffer));
}

efi_status free_pool(u64 buffer)
{
    u64 f = boot_service(BS_FREE_POOL);
    return native_firmware() ? native_call(f, buffer) : mixed_call(f, low32(buffer));
}

efi_status create_event(u32 type, u64 notify_tpl, u64 notify_function, u64 notify_context, u64* event)
{
    u64 f = boot_service(BS_CREATE_EVENT);
    if (native_firmware())
        return native_call(f, u64(type), notify_tpl, notify_function, notify_context, ptr(event));
    *event = 0;
    return mixed_call(f, type, low32(notify_tpl), low32(notify_function), low32(notify_context), ptr(event));
}

efi_status set_timer(u64 event, u32 timer_type, u64 trigger_time)
{
    u64 f = boot_service(BS_SET_TIMER);
    if (native_firmware())
        return native_call(f, event, u64(timer_type), trigger_time);
    // The trigger time is 64 bits on both widths and takes two slots. In units of 100 ns the low
    // half alone would end at about 429 seconds.
    return mixed_call(f, low32(event), timer_type, low32(trigger_time), high32(trigger_time));
}

// The address of the by-value parameter serves as a one-element array; it stays valid until the
// wait returns.
efi_status wait_for_event(u64 event, u64* index) { return wait_for_events(1, &event, index); }

efi_status wait_for_events(u32 count, const u64* events, u64* index)
{
    constexpr u32 most = 4;
    // The local arrays below hold four handles, so a larger count is refused before anything is
    // copied.
    if (count > most)
        return EFI_INVALID_PARAMETER;
    u64 f = boot_service(BS_WAIT_FOR_EVENT);
    if (native_firmware()) {
        u64 list[most] = {};
        for (u32 i = 0; i < count; i++)
            list[i] = events[i];
        return native_call(f, u64(count), ptr(list), ptr(index));
    }
    // The event array holds 4-byte handles on 32-bit firmware.
    u32 list[most] = {};
    // The handles are packed into 4-byte elements; given the u64 array, the firmware would take
    // the upper half of the first handle for the second event.
    for (u32 i = 0; i < count; i++)
        list[i] = low32(events[i]);
    *index = 0;
    return mixed_call(f, count, ptr(list), ptr(index));
}

efi_status close_event(u64 event)
{
    u64 f = boot_service(BS_CLOSE_EVENT);
    return native_firmware() ? native_call(f, event) : mixed_call(f, low32(event));
}

efi_status handle_protocol(u64 handle, const efi_guid* protocol, u64* interface)
{
    u64 f = boot_service(BS_HANDLE_PROTOCOL);
    if (native_firmware())
        return native_call(f, handle, ptr(protocol), ptr(interface));
    *interface = 0;
    return mixed_call(f, low32(handle), ptr(protocol), ptr(interface));
}

efi_status locate_handle(u32 search_type, const efi_guid* protocol, u64 search_key, u64* buffer_size, void* buffer)
{
    u64 f = boot_service(BS_LOCATE_HANDLE);
    if (native_firmware())
        return native_call(f, u64(search_type), ptr(protocol), search_key, ptr(buffer_size), ptr(buffer));
    // The size goes in as the buffer's capacity and comes back as the bytes written or needed.
    clear_upper(buffer_size);
    return mixed_call(f, search_type, ptr(protocol), low32(search_key), ptr(buffer_size), ptr(buffer));
}

efi_status locate_device_path(const efi_guid* protocol, u64* device_path, u64* device)
{
    u64 f = boot_service(BS_LOCATE_DEVICE_PATH);
    if (native_firmware())
        return native_call(f, ptr(protocol), ptr(device_path), ptr(device));
    // The firmware reads this pointer and then moves it on to the unmatched rest of the path, so
    // its low half must survive; the device is output only and can be zeroed whole.
    clear_upper(device_path);
    *device = 0;
    return mixed_call(f, ptr(protocol), ptr(device_path), ptr(device));
}

efi_status install_configuration_table(const efi_guid* guid, u64 table)
{
    u64 f = boot_service(BS_INSTALL_CONFIGURATION_TABLE);
    return native_firmware() ? native_call(f, ptr(guid), table) : mixed_call(f, ptr(guid), low32(table));
}

efi_status exit(u64 image_handle, efi_status status, u64 exit_data_size, u64 exit_data)
{
    u64 f = boot_service(BS_EXIT);
    if (native_firmware())
        return native_call(f, image_handle, status, exit_data_size, exit_data);
    // The status has a single slot, so its error bit is folded down: EFI_OUT_OF_RESOURCES,
    // 0x8000000000000009, is passed as 0x80000009.
    return mixed_call(f, low32(image_handle), narrow_firmware_status(status), low32(exit_data_size), low32(exit_data));
}

efi_status exit_boot_services(u64 image_handle, u64 map_key)
{
    u64 f = boot_service(BS_EXIT_BOOT_SERVICES);
    return native_firmware() ? native_call(f, image_handle, map_key)
                             : mixed_call(f, low32(image_handle), low32(map_key));
}

efi_status stall(u64 microseconds)
{
    u64 f = boot_service(BS_STALL);
    return native_firmware() ? native_call(f, microseconds) : mixed_call(f, low32(microseconds));
}

efi_status disconnect_controller(u64 controller, u64 driver, u64 child)
{
    u64 f = boot_service(BS_DISCONNECT_CONTROLLER);
    if (native_firmware())
        return native_call(f, controller, driver, child);
    return mixed_call(f, low32(controller), low32(driver), low32(child));
}

efi_status locate_protocol(const efi_guid* protocol, u64 registration, u64* interface)
{
    u64 f = boot_service(BS_LOCATE_PROTOCOL);
    if (native_firmware())
        return native_call(f, ptr(protocol), registration, ptr(interface));
    *interface = 0;
    return mixed_call(f, ptr(protocol), low32(registration), ptr(interface));
}

efi_status get_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_size, void* data)
{
    u64 f = read_field(runtime_services_table(), RT_GET_VARIABLE);
    if (native_firmware())
        return native_call(f, ptr(name), ptr(vendor), ptr(attributes), ptr(data_size), ptr(data));
    // Only the data size is a UINTN here; the attributes are 32 bits on both widths, so their
    // upper half cannot go stale.
    clear_upper(data_size);
    return mixed_call(f, ptr(name), ptr(vendor), ptr(attributes), ptr(data_size), ptr(data));
}

efi_status set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u64 data_size, const void* data)
{
    u64 f = read_field(runtime_services_table(), RT_SET_VARIABLE);
    if (native_firmware())
        return native_call(f, ptr(name), ptr(vendor), u64(attributes), data_size, ptr(data));
    return mixed_call(f, ptr(name), ptr(vendor), attributes, low32(data_size), ptr(data));
}

efi_status call_protocol(u64 protocol, u32 member, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5)
{
    // Outputs are not cleared here as the named wrappers do it: a caller passing the address of a
    // 64-bit output must zero it first, or the 32-bit firmware leaves its upper half stale.
    u64 f = protocol_member(protocol, member);
    // All five arguments go along even when the member takes fewer; in the x64 convention the
    // callee ignores the surplus and the caller cleans the stack.
    if (native_firmware())
        return native_call(f, protocol, a1, a2, a3, a4, a5);
    // Each argument is cut to one slot, so a member that takes a 64-bit value by value needs its
    // halves passed as two arguments.
    return mixed_call(f, low32(protocol), low32(a1), low32(a2), low32(a3), low32(a4), low32(a5));
}

} // namespace efi

void exit_to_firmware(u64 image_handle, efi_status status)
{
    // The mixed wrapper narrows the status, so bit 63 arrives as bit 31.
    efi::exit(image_handle, status, 0, 0);
    // Should the firmware's Exit return after all, there is no caller to go back to, so the
    // processor stops here.
    halt_forever();
}

} // namespace boot
