// A simulated machine for the placement and entropy tests: a boot
// parameter page, an optional command line, the heap, a UART console that
// records what boot_warn and boot_fatal print, and a processor without
// RDRAND or time-stamp counter unless a test adds them.
#pragma once

#include "support/unpack_support.h"

#include "decompressor/boot_params.h"
#include "entropy_support.h"
#include "placement/kernel_placement.h"

#include <string>
#include <vector>

namespace placement_testing {

using namespace boot;
using unpack_testing::bytes;

inline constexpr u64 MiB = 1ull << 20;
inline constexpr u64 GiB = 1ull << 30;
inline constexpr u64 PAGE_ADDRESS = 0x90000;
inline constexpr u64 CMDLINE_ADDRESS = 0x20000;

// One boot_warn as the console shows it.
std::string warned(const std::string& message);

class boot_machine : public unpack_testing::machine_test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh machine, for tables whose cases each need one.
    void restart();
    // Global state of the code under test back at its image-start value.
    virtual void reset_state();

    void set_cmdline(const std::string& text);
    void add_memory(u64 address, u64 length, u32 type = MEMORY_USABLE);
    // A boot-data record of 16 + length bytes at address; only the header
    // (and an indirect record's 24-byte payload) is mapped.
    void add_record(u64 address, u32 type, u32 length);
    void add_indirect(u64 address, u32 inner_type, u64 block, u64 block_length);
    // Console output without the UART's carriage returns.
    std::string printed() const;

    boot_parameter_page* page = nullptr;

private:
    u64 last_record_ = 0;
};

// The same machine with the placement's state cleared as well.
class placement_machine : public boot_machine {
protected:
    void reset_state() override
    {
        boot_machine::reset_state();
        placement = {};
    }
};

} // namespace placement_testing
