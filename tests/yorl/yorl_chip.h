// Model of one Yorl parallel-I/O chip: four byte ports from its base.
//
//   base + 0  port A      base + 2  port C (upper and lower nibble)
//   base + 1  port B      base + 3  control (write only)
//
// A control byte with bit 7 set is a mode set: it chooses the direction of
// A, B, C-upper and C-lower (bit set = input) and clears every output latch.
// A control byte with bit 7 clear sets or clears one bit of port C (bits 3-1
// select it, bit 0 is the value). A data port reads its input lines when it
// is an input and its latch when it is an output; only basic mode is modelled.
// Anything the chip cannot do (a wider access, a read of the control port, a
// mode other than basic mode) is recorded as a fault.
#pragma once

#include "kernel/ports.h"

#include <cstdint>
#include <string>
#include <vector>

namespace yorl_model {

class yorl_chip : public kernel::port_device {
public:
    enum port : unsigned { PORT_A = 0, PORT_B = 1, PORT_C = 2, CONTROL = 3 };
    enum control_bits : std::uint8_t {
        MODE_SET = 0x80,
        C_LOWER_INPUT = 0x01,
        B_INPUT = 0x02,
        B_MODE = 0x04,
        C_UPPER_INPUT = 0x08,
        A_INPUT = 0x10,
        A_MODE = 0x60,
    };
    static constexpr unsigned PORT_COUNT = 4;

    // Attaches the chip to the port bus at base; it answers nothing else.
    explicit yorl_chip(unsigned long base);
    ~yorl_chip() override;
    yorl_chip(const yorl_chip&) = delete;
    yorl_chip& operator=(const yorl_chip&) = delete;

    unsigned long base() const { return base_; }

    // Bus side: offset is port - base.
    std::uint8_t read8(unsigned offset) override;
    void write8(unsigned offset, std::uint8_t value) override;
    std::uint16_t read16(unsigned offset) override;
    void write16(unsigned offset, std::uint16_t value) override;
    std::uint32_t read32(unsigned offset) override;
    void write32(unsigned offset, std::uint32_t value) override;

    // What the board's connector drives onto the lines.
    void set_inputs(std::uint8_t a, std::uint8_t b, std::uint8_t c);

    // State seen from the connector.
    int mode_sets() const { return mode_sets_; }
    std::uint8_t control() const { return control_; }
    std::uint8_t latch(port p) const { return latch_[p]; }
    const std::vector<std::string>& faults() const { return faults_; }
    int accesses() const { return accesses_; }

private:
    bool is_input(port p, unsigned bit) const;
    void wide_access(const char* what, unsigned width);

    unsigned long base_;
    std::uint8_t control_ = MODE_SET | A_INPUT | B_INPUT | C_UPPER_INPUT | C_LOWER_INPUT;
    std::uint8_t latch_[3] = {};
    std::uint8_t input_[3] = {};
    int mode_sets_ = 0;
    int accesses_ = 0;
    std::vector<std::string> faults_;
};

} // namespace yorl_model
