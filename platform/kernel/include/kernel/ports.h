// The port bus (test side). A simulated device attaches to a port range
// and sees every access inside it with the offset from its base; ports
// with no device read 0xFF (bytes), 0xFFFF, 0xFFFFFFFF. Accesses can be
// traced.
#pragma once

#include <cstdint>
#include <vector>

namespace kernel {

class port_device {
public:
    virtual ~port_device() = default;
    virtual std::uint8_t read8(unsigned offset) = 0;
    virtual void write8(unsigned offset, std::uint8_t value) = 0;
    virtual std::uint16_t read16(unsigned offset);
    virtual void write16(unsigned offset, std::uint16_t value);
    virtual std::uint32_t read32(unsigned offset);
    virtual void write32(unsigned offset, std::uint32_t value);
};

// Fails (returns false) when the range overlaps a device already attached.
bool attach_ports(unsigned long base, unsigned long count, port_device* device);
void detach_ports(port_device* device);

struct port_access {
    bool write;
    unsigned width; // 1, 2 or 4 bytes
    unsigned long port;
    std::uint32_t value;
    bool operator==(const port_access&) const = default;
};

void trace_ports(bool on); // starts a fresh trace when on
std::vector<port_access> port_trace();

} // namespace kernel
