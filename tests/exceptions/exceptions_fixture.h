// A machine for the exception tables and the page-fault handler: the early
// console on a simulated UART, the tables back at their load state, no
// encrypted guest.
#pragma once

#include "decompressor/console.h"
#include "decompressor/sev_state.h"
#include "placement/exceptions.h"
#include "sim/machine.h"
#include "sim/uart16550.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace exceptions_testing {

using namespace boot;

// The 16 bytes of a present 64-bit trap gate with selector 0x10, from the
// processor's format.
inline std::array<u8, 16> trap_gate(u64 handler)
{
    return {u8(handler),       u8(handler >> 8),  0x10, 0x00, 0x00, 0x8F, u8(handler >> 16), u8(handler >> 24),
            u8(handler >> 32), u8(handler >> 40), u8(handler >> 48), u8(handler >> 56), 0, 0, 0, 0};
}

inline std::array<u8, 16> gate_bytes(u32 vector)
{
    std::array<u8, 16> b;
    std::memcpy(b.data(), reinterpret_cast<const u8*>(decompressor_idt) + 16 * vector, 16);
    return b;
}

inline u64 address_of(void (*f)()) { return reinterpret_cast<u64>(f); }

class exceptions_machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        std::memset(decompressor_idt, 0, sizeof decompressor_idt);
        decompressor_idt_descriptor = {0x1FF, 0};
        sev_status_bits = 0;
        memory_encryption_mask = 0;
        port_access_ops = {port_read8, port_write8, port_write16};
        uart = std::make_unique<sim::uart16550>(0x3F8);
        serial_port_setup(0x3F8, 115200);
        uart_start = uart->transmitted().size();
    }
    void TearDown() override
    {
        port_access_ops = {};
        serial_port_base = 0;
        sev_status_bits = 0;
        memory_encryption_mask = 0;
        uart.reset();
        sim::reset();
    }
    std::string printed() const { return uart->transmitted().substr(uart_start); }

    std::unique_ptr<sim::uart16550> uart;
    size_t uart_start = 0;
};

} // namespace exceptions_testing
