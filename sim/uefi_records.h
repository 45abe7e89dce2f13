// What the files of the simulated firmware share below sim/uefi.h: where
// its own records lie, the built-in services' argument kinds, and the
// decoded-argument access of the service handlers.
#pragma once

#include "sim/uefi.h"

namespace sim::uefi {

// Where the simulated firmware keeps its own records.
inline constexpr u64 RECORDS_BASE = 0x00800000;
inline constexpr u64 RECORDS_SIZE = 0x00100000;
inline constexpr u64 SYSTEM_TABLE = RECORDS_BASE;
inline constexpr u64 BOOT_SERVICES = RECORDS_BASE + 0x1000;
inline constexpr u64 RUNTIME_SERVICES = RECORDS_BASE + 0x2000;
inline constexpr u64 CON_OUT = RECORDS_BASE + 0x3000;
inline constexpr u64 CONFIG_ARRAY = RECORDS_BASE + 0x4000;
inline constexpr u64 VENDOR_TEXT = RECORDS_BASE + 0x6000;
inline constexpr u64 RECORDS_FREE = RECORDS_BASE + 0x8000;
// Vendor texts a test sets, each in a region of its own that ends with the
// text's zero unit, so that a read past it fails the test.
inline constexpr u64 VENDOR_WINDOWS = 0x00980000;
inline constexpr u64 VENDOR_WINDOW = 0x2000;
// 32-bit "function addresses" of the simulated services: no code lies there,
// only mixed_mode_call knows them.
inline constexpr u32 FUNCTION32_BASE = 0xFFF00000;

// Name and argument kinds of each built-in service.
struct signature {
    const char* name;
    const char* args;
};
extern const signature signatures[SERVICE_COUNT];

// A decoded pointer argument of a service handler.
inline u8* argument_bytes(const std::vector<u64>& args, int i) { return reinterpret_cast<u8*>(args[i]); }

} // namespace sim::uefi
