#include "arch/x86/halt.h"
#include "arch/x86/cpu.h"

namespace boot {

[[noreturn]] void halt_forever()
{
    // Interrupts off first: some callers still run on the firmware's flags
    // (the EFI stub after a refused ExitBootServices), and a timer
    // interrupt would wake the processor into a handler of the firmware.
    x86::disable_interrupts();
    for (;;)
        x86::halt();
}

} // namespace boot
