// Shared by the unpacking, payload and firmware-table tests: a simulated
// machine whose serial console records what boot_fatal prints, the xz
// command as an independent encoder, and little-endian byte builders.
#pragma once

#include "arch/x86/types.h"
#include "sim/machine.h"
#include "sim/uart16550.h"
#include "support/payload_support.h"
#include "decompressor/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace unpack_testing {

using namespace boot;
using bytes = std::vector<u8>;

template <class T> void put(bytes& b, std::size_t at, T v)
{
    if (b.size() < at + sizeof v)
        b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T> T get(const u8* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

using payload_testing::read_file;

// The payload encoding the image builder uses (with a lighter preset, for
// speed), done by the xz command: .xz stream (CRC32, x86 + LZMA2, 32 MiB
// dictionary, one block).
bytes xz_stream(const bytes& data, const std::string& extra_option = "");
// Stream + u32 unpacked length.
bytes payload_of(const bytes& unpacked, const std::string& extra_option = "");

// A fresh machine per test: a UART at 0x3F8 as the console, everything else
// at its power-on zero, an empty heap.
class machine_test : public ::testing::Test {
protected:
    void SetUp() override { start_machine(); }
    void TearDown() override;
    void start_machine();
    // Everything the console sent since the machine started.
    std::string console() const { return uart_->transmitted(); }
    // Runs body; true when it halted with message (+ " -- System halted").
    ::testing::AssertionResult halts_with(const std::function<void()>& body, const std::string& message);

private:
    std::unique_ptr<sim::uart16550> uart_;
};

} // namespace unpack_testing
