// The platform library exports the port bus's functions but not the virtual
// table of kernel::port_device, so a device model outside the library could
// not be linked. Defining the class's first out-of-line virtual function
// here makes the compiler emit the table in this object; the function does
// what the platform's does (two byte reads, low byte first).
#include "kernel/ports.h"

namespace kernel {

std::uint16_t port_device::read16(unsigned offset)
{
    return static_cast<std::uint16_t>(read8(offset) | read8(offset + 1) << 8);
}

} // namespace kernel
