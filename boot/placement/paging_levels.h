// The paging-level switch: decides between 4- and 5-level paging for the
// kernel and, when the depth in force differs, changes it through a small
// trampoline copied below 1 MiB (the depth can only change with paging
// off, that is outside long mode). Also the paging globals that the
// identity maps and the placement read.
#pragma once

// Trampoline layout, shared with paging_trampoline.S (offsets from the
// start of paging_trampoline_code).
#define TRAMPOLINE_RETURN_PATH 0x1D   // 64-bit: restore and return
#define TRAMPOLINE_PROTECTED_PATH 0x2F // 32-bit: paging off, CR3, LA57, paging on
#define TRAMPOLINE_FAR_JUMP 0x5F      // 0xEA opcode of the jump back to 64-bit code
#define TRAMPOLINE_JUMP_TARGET 0x60   // its u32 target offset, relocated by the copier
#define TRAMPOLINE_JUMP_SELECTOR 0x64 // its u16 selector
#define TRAMPOLINE_CODE_SIZE 0x66     // where trampoline_jump_fixup lies
#define TRAMPOLINE_TEMPLATE_SIZE 0xA0 // code, fix-up word and zero padding
#define TRAMPOLINE_CODE_SELECTOR32 0x08
#define TRAMPOLINE_CODE_SELECTOR64 0x10

#ifndef __ASSEMBLER__

#include "arch/x86/types.h"
#include "decompressor/boot_params.h"

namespace boot {

extern "C" {

// 0/39/1 for 4-level paging; 1/48/512 once 5-level paging is wanted (and
// in force after adjust_paging_levels). In the early data: written before
// the image moves.
extern u32 paging_5level;
extern u32 top_level_shift; // shift of the top-level index
extern u32 level4_entries;  // entries used in a level-4 table (1: folded into the top level)

// Base of the 8 KiB borrowed while switching: page 0 the new top-level
// table, page 1 the trampoline copy.
extern u64 low_trampoline_address;
// The previous contents of those 8 KiB while they are borrowed.
extern u8 trampoline_backup[0x2000];

// The code template (relocatable: only the u32 at trampoline_jump_fixup
// needs the copy's base added) and the fix-up word behind it.
extern const u8 paging_trampoline_code[TRAMPOLINE_TEMPLATE_SIZE];
extern const u16 trampoline_jump_fixup;

// Called once by entry64 before the image moves. page: the boot parameter
// page (becomes boot_page); final_top_table: the moved image's
// final_top_table page, which holds the new top-level table after a switch.
void adjust_paging_levels(boot_parameter_page* page, u64 final_top_table);

} // extern "C"

inline constexpr u64 TRAMPOLINE_AREA_SIZE = 0x2000;
// Upper end of conventional memory for the trampoline when the BIOS data
// area names nothing sensible, and on firmware roads.
inline constexpr u64 TRAMPOLINE_DEFAULT_LIMIT = 0x9F000;

// CPUID leaf 7 exists and reports LA57 (5-level paging).
bool la57_supported();

// The highest address below which the trampoline area may end, from the
// loader signature or the BIOS data area.
u64 trampoline_limit(const boot_parameter_page& page);
// Base of the trampoline area: the top of the last RAM entry below limit
// that has room for it, else limit - 8 KiB.
u64 trampoline_placement(const boot_parameter_page& page, u64 limit);

} // namespace boot

#endif
