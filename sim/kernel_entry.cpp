/*
 * Records the jump in a static that the test reads afterwards, then leaves through
 * sim::stop_guest, so enter_kernel never returns.
 */
#include "sim/kernel_entry.h"

#include "arch/x86/kernel_entry.h"
#include "sim/machine.h"

namespace sim {

kernel_jump& last_kernel_jump()
{
    static kernel_jump jump;
    return jump;
}

} // namespace sim

namespace boot::x86 {

[[noreturn]] void enter_kernel(u64 entry, u64 page)
{
    sim::last_kernel_jump() = {true, entry, page};
    sim::stop_guest();
}

} // namespace boot::x86
