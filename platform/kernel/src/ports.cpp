// The port bus: byte, word and double-word port I/O routed to attached
// simulated devices.
#include "internal.h"
#include "kernel/ports.h"

#include <mutex>
#include <shared_mutex>

#include "olvek/io.h"

namespace kernel {
namespace {

// Ports from base up to but not including base + count. The device is not owned, so it must be
// detached before it is destroyed.
struct attachment {
    unsigned long base, count;
    port_device* device;
};

// Held shared while a device handles an access and exclusively to change the list. A device's
// handler must therefore not attach or detach ports, which would deadlock.
std::shared_mutex bus_lock;
std::vector<attachment> attachments;

// Separate from the bus lock and not held while a device runs.
std::mutex trace_lock;
bool tracing;
std::vector<port_access> trace;

void record(bool write, unsigned width, unsigned long port, std::uint32_t value)
{
    std::lock_guard guard(trace_lock);
    if (tracing)
        trace.push_back({write, width, port, value});
}

// Passes the device an offset relative to its own base: with base 0x300 and count 8, port 0x307
// arrives as offset 7 and 0x308 does not match. Subtracting after the lower bound check avoids
// computing base + count, which could wrap.
template <typename F>
bool with_device(unsigned long port, F&& f)
{
    std::shared_lock guard(bus_lock);
    for (auto& a : attachments) {
        if (port >= a.base && port - a.base < a.count) {
            f(*a.device, static_cast<unsigned>(port - a.base));
            return true;
        }
    }
    return false;
}

template <typename T>
T port_read(unsigned long port, T (port_device::*read)(unsigned))
{
    // A port that nobody claims reads as all ones, such as 0xFF for a byte or 0xFFFF for a word.
    T value = static_cast<T>(~T{0});
    with_device(port, [&](port_device& d, unsigned offset) { value = (d.*read)(offset); });
    record(false, sizeof(T), port, value);
    return value;
}

template <typename T>
void port_write(unsigned long port, T value, void (port_device::*write)(unsigned, T))
{
    // Writes are recorded before the device sees them, and even when no device is attached. Reads
    // are recorded afterwards, once the value is known.
    record(true, sizeof(T), port, value);
    with_device(port, [&](port_device& d, unsigned offset) { (d.*write)(offset, value); });
}

} // namespace

// By default wide accesses are built from narrower ones, low part at the lower offset: bytes 0x34
// and 0x12 read as 0x1234. A device that overrides only the byte methods thus handles all widths.
std::uint16_t port_device::read16(unsigned offset)
{
    return static_cast<std::uint16_t>(read8(offset) | read8(offset + 1) << 8);
}

void port_device::write16(unsigned offset, std::uint16_t value)
{
    write8(offset, static_cast<std::uint8_t>(value));
    write8(offset + 1, static_cast<std::uint8_t>(value >> 8));
}

std::uint32_t port_device::read32(unsigned offset)
{
    return read16(offset) | static_cast<std::uint32_t>(read16(offset + 2)) << 16;
}

void port_device::write32(unsigned offset, std::uint32_t value)
{
    write16(offset, static_cast<std::uint16_t>(value));
    write16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

bool attach_ports(unsigned long base, unsigned long count, port_device* device)
{
    std::unique_lock guard(bus_lock);
    // Half-open ranges overlap when each starts before the other ends. With 0x300 to 0x308
    // attached, base 0x308 is accepted, while base 0x307 with count 2 is refused.
    for (auto& a : attachments)
        if (base < a.base + a.count && a.base < base + count)
            return false;
    attachments.push_back({base, count, device});
    return true;
}

// Drops all ranges of the device. The exclusive lock waits for accesses in progress, so no handler
// reached through the bus is still running on return.
void detach_ports(port_device* device)
{
    std::unique_lock guard(bus_lock);
    std::erase_if(attachments, [device](const attachment& a) { return a.device == device; });
}

void trace_ports(bool on)
{
    std::lock_guard guard(trace_lock);
    tracing = on;
    // Only switching on clears the trace; after switching off, the recorded accesses can still be
    // fetched.
    if (on)
        trace.clear();
}

std::vector<port_access> port_trace()
{
    std::lock_guard guard(trace_lock);
    return trace;
}

} // namespace kernel

using kernel::port_device;

extern "C" {

unsigned char inb(unsigned long port) { return kernel::port_read<std::uint8_t>(port, &port_device::read8); }
unsigned short inw(unsigned long port) { return kernel::port_read<std::uint16_t>(port, &port_device::read16); }
unsigned int inl(unsigned long port) { return kernel::port_read<std::uint32_t>(port, &port_device::read32); }
void outb(unsigned char value, unsigned long port) { kernel::port_write<std::uint8_t>(port, value, &port_device::write8); }
void outw(unsigned short value, unsigned long port) { kernel::port_write<std::uint16_t>(port, value, &port_device::write16); }
void outl(unsigned int value, unsigned long port) { kernel::port_write<std::uint32_t>(port, value, &port_device::write32); }

} // extern "C"
