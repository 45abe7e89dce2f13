// Calls into UEFI firmware from the stub's 64-bit code. Every call is made
// in one of two forms, chosen by firmware_is_64bit: native (the x64
// convention through the 64-bit tables) or mixed (the 32-bit tables, the
// arguments as IA-32 stack slots, through mixed_mode_call). Statuses are
// always handed back as 64-bit UEFI statuses.
#pragma once

#include "arch/x86/types.h"
#include "efi/firmware_mode.h"
#include "efi/mixed_mode_context.h"

#include <cstddef>

namespace boot {

using efi_status = u64;

inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_ERROR_BIT = 0x8000000000000000ull;
inline constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;
inline constexpr efi_status EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

inline bool efi_failed(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

// A GUID in its in-memory byte order.
struct efi_guid {
    u8 bytes[16];
};

// The firmware state the 32-bit entries save; mixed_mode_call switches to
// and from it. Descriptor-table images are 10-byte slots (limit, 64-bit
// base) whose upper base half stays 0 from load.
struct [[gnu::packed]] mixed_mode_context_record {
    u8 firmware_gdtr[10];
    u8 firmware_idtr[10];
    u16 firmware_code_selector;
    u16 firmware_data_selector;
    u32 firmware_esp;
    u32 image_handle;
    u32 system_table;
    u32 boot_parameter_page;
};
static_assert(sizeof(mixed_mode_context_record) == 40);
static_assert(offsetof(mixed_mode_context_record, firmware_gdtr) == MIXED_CONTEXT_GDTR &&
              offsetof(mixed_mode_context_record, firmware_idtr) == MIXED_CONTEXT_IDTR &&
              offsetof(mixed_mode_context_record, firmware_code_selector) == MIXED_CONTEXT_CODE_SELECTOR &&
              offsetof(mixed_mode_context_record, firmware_data_selector) == MIXED_CONTEXT_DATA_SELECTOR &&
              offsetof(mixed_mode_context_record, firmware_esp) == MIXED_CONTEXT_ESP &&
              offsetof(mixed_mode_context_record, image_handle) == MIXED_CONTEXT_HANDLE &&
              offsetof(mixed_mode_context_record, system_table) == MIXED_CONTEXT_SYSTEM_TABLE &&
              offsetof(mixed_mode_context_record, boot_parameter_page) == MIXED_CONTEXT_PAGE,
              "the offsets the assembly uses (mixed_mode_context.h)");

// The halves of a 64-bit argument, which the mixed form passes as two slots.
inline u32 low32(u64 v) { return u32(v); }
inline u32 high32(u64 v) { return u32(v >> 32); }

extern "C" {
extern mixed_mode_context_record mixed_mode_context;
// Address of the firmware's system table, 64- or 32-bit layout.
extern u64 firmware_system_table;

// Calls a 32-bit firmware function from 64-bit code (leaving long mode for
// the call); all eight slots go to the firmware. Returns the widened status.
u64 mixed_mode_call(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8);

// Bit 31 of a 32-bit firmware status moved to bit 63.
u64 widen_firmware_status(u32 status);
}

// Bit 63 folded into bit 31 (the OR of the two halves).
inline u32 narrow_firmware_status(efi_status s) { return u32(s) | u32(s >> 32); }

[[noreturn]] void exit_to_firmware(u64 image_handle, efi_status status);

namespace efi {

// Table offsets, 64-bit layout / 32-bit layout.
struct table_slot {
    u32 off64, off32;
};
inline constexpr table_slot ST_SIGNATURE{0x00, 0x00};
inline constexpr table_slot ST_REVISION{0x08, 0x08};
inline constexpr table_slot ST_FIRMWARE_VENDOR{0x18, 0x18};
inline constexpr table_slot ST_CON_IN{0x30, 0x24};
inline constexpr table_slot ST_CON_OUT{0x40, 0x2C};
inline constexpr table_slot ST_RUNTIME_SERVICES{0x58, 0x38};
inline constexpr table_slot ST_BOOT_SERVICES{0x60, 0x3C};
inline constexpr table_slot ST_TABLE_ENTRIES{0x68, 0x40};
inline constexpr table_slot ST_CONFIGURATION_TABLE{0x70, 0x44};

inline constexpr table_slot BS_ALLOCATE_PAGES{0x28, 0x20};
inline constexpr table_slot BS_FREE_PAGES{0x30, 0x24};
inline constexpr table_slot BS_GET_MEMORY_MAP{0x38, 0x28};
inline constexpr table_slot BS_ALLOCATE_POOL{0x40, 0x2C};
inline constexpr table_slot BS_FREE_POOL{0x48, 0x30};
inline constexpr table_slot BS_CREATE_EVENT{0x50, 0x34};
inline constexpr table_slot BS_SET_TIMER{0x58, 0x38};
inline constexpr table_slot BS_WAIT_FOR_EVENT{0x60, 0x3C};
inline constexpr table_slot BS_CLOSE_EVENT{0x70, 0x44};
inline constexpr table_slot BS_HANDLE_PROTOCOL{0x98, 0x58};
inline constexpr table_slot BS_LOCATE_HANDLE{0xB0, 0x64};
inline constexpr table_slot BS_LOCATE_DEVICE_PATH{0xB8, 0x68};
inline constexpr table_slot BS_INSTALL_CONFIGURATION_TABLE{0xC0, 0x6C};
inline constexpr table_slot BS_EXIT{0xD8, 0x78};
inline constexpr table_slot BS_EXIT_BOOT_SERVICES{0xE8, 0x80};
inline constexpr table_slot BS_STALL{0xF8, 0x88};
inline constexpr table_slot BS_DISCONNECT_CONTROLLER{0x110, 0x94};
inline constexpr table_slot BS_LOCATE_PROTOCOL{0x140, 0xAC};

inline constexpr table_slot RT_GET_VARIABLE{0x48, 0x30};
inline constexpr table_slot RT_SET_VARIABLE{0x58, 0x38};

// Configuration-table entry: GUID then vendor table pointer.
inline constexpr u32 CONFIG_ENTRY_SIZE_64 = 24;
inline constexpr u32 CONFIG_ENTRY_SIZE_32 = 20;

// A pointer or UINTN field of a firmware record at the slot for this width.
u64 read_field(u64 record, table_slot slot);
// Member n of a protocol record (8n native, 4n mixed).
u64 protocol_member(u64 protocol, u32 n);

// The handles a LocateHandle search wrote into a pool buffer: an array of
// firmware-width words like a protocol's members.
struct handle_list {
    u64 address = 0;
    u64 count = 0;
    u64 at(u64 i) const { return protocol_member(address, u32(i)); }
};
// How many firmware-width words fill this many bytes.
inline u64 native_words(u64 bytes) { return bytes / (native_firmware() ? 8 : 4); }
u64 boot_services_table();
u64 runtime_services_table();
// Whether the system table's firmware-vendor text is exactly vendor, its
// zero unit included; compared unit by unit, so that a shorter text is
// never read past its end.
bool firmware_vendor_is(const char16_t* vendor, u32 units);
template <u32 N> bool firmware_vendor_is(const char16_t (&vendor)[N]) { return firmware_vendor_is(vendor, N); }

// ---- boot services ---------------------------------------------------------
efi_status allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address);
efi_status free_pages(u64 address, u64 pages);
// size in/out; key and descriptor size are cleared before a mixed call, so
// the 32-bit firmware's 4-byte stores leave clean 64-bit values.
efi_status get_memory_map(u64* size, void* descriptors, u64* key, u64* descriptor_size, u32* descriptor_version);
efi_status allocate_pool(u32 memory_type, u64 size, u64* buffer);
efi_status free_pool(u64 buffer);
efi_status create_event(u32 type, u64 notify_tpl, u64 notify_function, u64 notify_context, u64* event);
efi_status set_timer(u64 event, u32 timer_type, u64 trigger_time);
// Waits for one event; index receives which one (always 0).
efi_status wait_for_event(u64 event, u64* index);
// Waits for the first of count (at most 4) events; index receives which.
efi_status wait_for_events(u32 count, const u64* events, u64* index);
efi_status close_event(u64 event);
efi_status handle_protocol(u64 handle, const efi_guid* protocol, u64* interface);
// locate_handle search type: every handle that carries the protocol.
inline constexpr u32 LOCATE_BY_PROTOCOL = 2;
efi_status locate_handle(u32 search_type, const efi_guid* protocol, u64 search_key, u64* buffer_size, void* buffer);
efi_status locate_device_path(const efi_guid* protocol, u64* device_path, u64* device);
efi_status install_configuration_table(const efi_guid* guid, u64 table);
efi_status exit(u64 image_handle, efi_status status, u64 exit_data_size, u64 exit_data);
efi_status exit_boot_services(u64 image_handle, u64 map_key);
efi_status stall(u64 microseconds);
efi_status disconnect_controller(u64 controller, u64 driver, u64 child);
efi_status locate_protocol(const efi_guid* protocol, u64 registration, u64* interface);

// ---- runtime services ------------------------------------------------------
efi_status get_variable(const u16* name, const efi_guid* vendor, u32* attributes, u64* data_size, void* data);
efi_status set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u64 data_size, const void* data);

// ---- protocol members --------------------------------------------------------
// Calls member n with the protocol itself first and then args, each one
// pointer or UINTN wide (one slot in the mixed form).
efi_status call_protocol(u64 protocol, u32 member, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0);

// An argument that is a pointer into stub memory, as the call form wants it.
u64 pointer_argument(const void* p);

} // namespace efi
} // namespace boot
