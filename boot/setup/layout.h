// Offsets of the setup segment that the entry code, the linker script, the
// C++ code and the image builder all rely on. Included by assembly and the
// linker script too.
#pragma once

#define RM_ENTRY_OFFSET 0x26C
/* The places the image builder fills around the linked program: the PE
   header's compatibility entry table, the version text (256 bytes, the
   initialised data behind it) and the end signature. */
#define RM_COMPAT_TABLE_START 0x4000
#define RM_COMPAT_TABLE_END 0x4020
#define RM_VERSION_TEXT_OFFSET 0x44C0
#define RM_VERSION_TEXT_LIMIT 0x100
#define RM_DATA_START (RM_VERSION_TEXT_OFFSET + RM_VERSION_TEXT_LIMIT)
#define RM_SIGNATURE_OFFSET 0x4658
#define RM_SIGNATURE_VALUE 0x5A5AAA55
#define RM_SIGNATURE_END (RM_SIGNATURE_OFFSET + 4)
#define RM_ZERO_INIT_START 0x4660
#define RM_ZERO_INIT_END 0x59E0 /* also where the heap starts */
#define RM_HEADER_LOADER_FLAGS 0x211
#define RM_HEADER_SETUP_HEAP_END 0x224
#define RM_LOADER_FLAG_CAN_USE_HEAP 0x80
/* Space the boot protocol reserves above setup_heap_end. */
#define RM_HEAP_END_RESERVE 0x200
/* Stack given to a loader that left SS elsewhere and set no heap. */
#define RM_DEFAULT_STACK 0x400

#define RM_SELECTOR_CODE 0x10
#define RM_SELECTOR_DATA 0x18
#define RM_SELECTOR_TSS 0x20

#ifndef __ASSEMBLER__
#include "arch/x86/types.h"
namespace boot {
inline constexpr u32 RM_HEAP_START = RM_ZERO_INIT_END;
static_assert(RM_ZERO_INIT_END - RM_ZERO_INIT_START >= 4096 + 4, "the page must fit the zero-initialised data");
static_assert((RM_ZERO_INIT_END - RM_ZERO_INIT_START) % 4 == 0, "cleared in 32-bit stores");
} // namespace boot
#endif
