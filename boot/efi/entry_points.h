// The ways firmware and firmware-aware loaders enter the EFI stub: the PE
// entries (64-bit firmware, and 32-bit firmware through the compatibility
// table), the EFI hand-over entries, and the 64-bit landing of the two
// 32-bit roads after the 32-bit entry code. Every road continues in
// efi_stub_entry or ends in exit_to_firmware.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// The first eight bytes of a system table ("IBI SYST"): both the PE entry
// and the stub main refuse a table without them.
inline constexpr u64 SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

extern "C" {
// Loaded-image protocol of the stub's own image; written only by
// pe_image_entry, null on the hand-over roads.
extern u64 stub_loaded_image;

// What pe_image_entry does after clearing the zero-initialised data (on
// 64-bit firmware): the system-table check, the loaded image, the boot page
// and its command line, then efi_stub_entry. x64 convention.
[[noreturn]] void __attribute__((ms_abi)) pe_image_entry_body(u64 image_handle, u64 system_table);

// Assembly entries, named here for the image builder and the tests; their
// conventions are 32-bit or their own, so they are never called from C++.
// pe_image_entry: 64-bit firmware's PE entry (x64 convention: handle in
// RCX, system table in RDX), also reached from mixed_mode_landing64 on the
// 32-bit PE road.
void pe_image_entry();
void pe_image_entry_32();
void handover_entry_32();
void handover_entry_64();
void mixed_mode_landing64();
}

} // namespace boot
