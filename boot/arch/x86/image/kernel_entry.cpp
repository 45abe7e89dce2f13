// The jump into the kernel, executed.
#include "arch/x86/kernel_entry.h"

namespace boot::x86 {

[[noreturn]] void enter_kernel(u64 entry, u64 page)
{
    // Interrupts off whatever the firmware left them at: the kernel has no
    // IDT of its own yet, and the firmware's handlers are gone with its
    // boot services.
    asm volatile("cli\n\tjmp *%0" ::"r"(entry), "S"(page) : "memory");
    __builtin_unreachable();
}

} // namespace boot::x86
