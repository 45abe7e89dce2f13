// The paging primitives, executed.
#include "arch/x86/paging_ops.h"

namespace boot::x86 {

void load_page_table(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
void load_paging_cr4(u64 v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
void flush_cache_line(u64 address) { asm volatile("clflush (%0)" ::"r"(address) : "memory"); }
void memory_fence() { asm volatile("mfence" ::: "memory"); }
void touch_u64(u64 address) { (void)*reinterpret_cast<const volatile u64*>(address); }

void run_paging_trampoline(u64 code, u64 top_table)
{
    // The trampoline keeps rbx, rbp, r12-r15 and the stack pointer: an
    // ordinary call of a function with one argument.
    reinterpret_cast<void (*)(u64)>(code)(top_table);
}

} // namespace boot::x86
