// The jump into the kernel, executed.
#include "arch/x86/kernel_entry.h"

namespace boot::x86 {

[[noreturn]] void enter_kernel(u64 entry, u64 page)
{
    asm volatile("jmp *%0" ::"r"(entry), "S"(page) : "memory");
    __builtin_unreachable();
}

} // namespace boot::x86
