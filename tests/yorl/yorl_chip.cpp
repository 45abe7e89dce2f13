/*
 * Stands in for the chip on the simulated port bus, so tests can see what a driver did to it. The
 * constructor claims four ports and the destructor gives them back; in between, the bus calls the
 * read and write overrides, which bump the access count, update the control byte and latches, and
 * log faults. Unsupported accesses are recorded, not thrown, so a test has to look at faults().
 */
#include "yorl_chip.h"

#include <stdexcept>

namespace yorl_model {

yorl_chip::yorl_chip(unsigned long base) : base_(base)
{
    if (!kernel::attach_ports(base, PORT_COUNT, this))
        throw std::logic_error("ports of a Yorl chip overlap another device");
}

yorl_chip::~yorl_chip()
{
    kernel::detach_ports(this);
}

void yorl_chip::wide_access(const char* what, unsigned width)
{
    ++accesses_;
    faults_.push_back(std::string(what) + " of width " + std::to_string(width));
}

std::uint16_t yorl_chip::read16(unsigned)
{
    // Overrides the base class's split into two byte reads, so a wide access stays visible as one
    // fault and returns all ones.
    wide_access("read", 2);
    return 0xFFFF;
}

void yorl_chip::write16(unsigned, std::uint16_t)
{
    wide_access("write", 2);
}

std::uint32_t yorl_chip::read32(unsigned)
{
    wide_access("read", 4);
    return 0xFFFFFFFF;
}

void yorl_chip::write32(unsigned, std::uint32_t)
{
    wide_access("write", 4);
}

bool yorl_chip::is_input(port p, unsigned bit) const
{
    switch (p) {
    case PORT_A: return control_ & A_INPUT;
    case PORT_B: return control_ & B_INPUT;
    case PORT_C: return control_ & (bit < 4 ? C_LOWER_INPUT : C_UPPER_INPUT);
    case CONTROL: break;
    }
    return false;
}

std::uint8_t yorl_chip::read8(unsigned offset)
{
    ++accesses_;
    if (offset == CONTROL) {
        faults_.push_back("read of the control port");
        return 0xFF;
    }
    const auto p = static_cast<port>(offset);
    std::uint8_t value = 0;
    // Decided bit by bit because the halves of port C can differ in direction. With control 0x9A,
    // latch 0xCC and input 0x33, the low half comes from the latch and the high half from the
    // lines, giving 0x3C.
    for (unsigned bit = 0; bit < 8; ++bit) {
        const std::uint8_t source = is_input(p, bit) ? input_[p] : latch_[p];
        value |= source & (1u << bit);
    }
    return value;
}

void yorl_chip::write8(unsigned offset, std::uint8_t value)
{
    ++accesses_;
    if (offset != CONTROL) {
        // An input port keeps the written byte in its latch; it shows once
        // the port is switched to output.
        latch_[offset] = value;
        return;
    }
    if (value & MODE_SET) {
        if (value & (A_MODE | B_MODE))
            faults_.push_back("mode other than basic mode");
        control_ = value;
        latch_[PORT_A] = latch_[PORT_B] = latch_[PORT_C] = 0;
        ++mode_sets_;
        return;
    }
    // For example, 0x0B selects bit 5 and its lowest bit is 1, so that bit is set; 0x0A clears it.
    const unsigned bit = (value >> 1) & 7;
    if (value & 1)
        latch_[PORT_C] |= 1u << bit;
    else
        latch_[PORT_C] &= ~(1u << bit);
}

void yorl_chip::set_inputs(std::uint8_t a, std::uint8_t b, std::uint8_t c)
{
    input_[PORT_A] = a;
    input_[PORT_B] = b;
    input_[PORT_C] = c;
}

} // namespace yorl_model
