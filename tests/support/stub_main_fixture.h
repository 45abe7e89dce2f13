// efi_stub_entry against the simulated firmware: a boot parameter page and
// command line in simulated memory, a small kernel packed by the xz command
// as the payload, free memory above 16 MiB for the kernel, and every global
// the sequence writes back at its load value.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/efi_fixture.h"
#include "support/test_kernel.h"
#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
#include "sim/uefi.h"

namespace stub_main_test {

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;
using bytes = std::vector<u8>;

inline constexpr u64 PAGE = 0x90000;
inline constexpr u64 CMDLINE = 0x92000;
// Free memory for the kernel: 16 slots of 2 MiB from 16 MiB on.
inline constexpr u64 FREE_START = 0x1000000;
inline constexpr u64 FREE_PAGES = 0x2000;
// The kernel's entry lies this far into it; the 64-bit field at
// RELOCATED_FIELD is relocated, so it reads the virtual offset's distance
// from 16 MiB after unpacking.
inline constexpr u64 ENTRY_OFFSET = 0x40;
inline constexpr u64 RELOCATED_FIELD = 0x100;
inline constexpr u64 TEST_FOOTPRINT = 0x200000;

// The status Exit received, widened again on 32-bit firmware.
struct exit_record {
    bool called = false;
    u64 handle = 0;
    u64 status = 0;
};

class stub_main_env {
public:
    explicit stub_main_env(width w);
    ~stub_main_env();

    firmware_env env;
    su::firmware& fw = env.fw;
    boot_parameter_page* page = nullptr;
    bytes kernel; // the unpacked ELF

    void set_cmdline(const std::string& text);
    // The payload the image carries; corrupt it to make decoding fail.
    bytes& payload();
    void set_revision(u32 revision);
    // Runs efi_stub_entry until it jumps, exits or halts.
    void run();

    bool jumped() const;
    u64 jump_entry() const;
    u64 jump_rsi() const;
    exit_record exit_call() const;
    std::string console() const { return fw.console_narrow(); }
    // The kernel's allocation (EfiLoaderCode), 0 when there is none.
    u64 kernel_address() const;
    // What unpacking made of the relocated field: virtual offset - 16 MiB.
    u64 virtual_offset() const;
    // The entropy the sequence mixes into its seed on this page, taken
    // before it runs (the simulated processor has neither RDRAND nor a
    // time-stamp counter, so it depends on the page only).
    u64 expected_entropy() const { return entropy; }

private:
    u64 entropy = 0;
};

// Log positions of the calls of a service, in order.
std::vector<size_t> calls_of(const su::firmware& fw, su::service s);

// A test per width with a fresh environment.
class StubMain : public testing::TestWithParam<width> {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { e.reset(); }
    // A new firmware and page, for cases run one after the other.
    void fresh()
    {
        e.reset();
        e = std::make_unique<stub_main_env>(GetParam());
    }
    std::unique_ptr<stub_main_env> e;
};

} // namespace stub_main_test
