// The setup program's main sequence, the A20 line and the switch to
// protected mode.
#pragma once

#include "arch/x86/types.h"

extern "C" [[noreturn]] void rm_main();

namespace boot {

[[noreturn]] void rm_enter_protected_mode();
int rm_a20_enable();
int rm_a20_wrap_test(u32 count);
int rm_kbc_drain();

// The heap end rm_main chooses for a loader that set the heap flag: the
// boot protocol's reserve above setup_heap_end, kept 1 KiB below the stack.
u32 rm_heap_end_for(u16 setup_heap_end, u16 stack_pointer);

// The GDT of the switch: null, null, flat code 0x10, flat data 0x18, TSS 0x20.
extern const u8 rm_switch_gdt[40];

} // namespace boot
