#include "arch/x86/halt.h"
#include "arch/x86/cpu.h"

namespace boot {

[[noreturn]] void halt_forever()
{
    for (;;)
        x86::halt();
}

} // namespace boot
