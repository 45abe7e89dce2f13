// A simulated firmware of either width with the stub's globals pointing at it.
#pragma once

#include <gtest/gtest.h>

#include "efi/firmware_calls.h"
#include "sim/uefi.h"

namespace efi_test {

using sim::uefi::width;

struct firmware_env {
    sim::uefi::firmware fw;
    explicit firmware_env(width w) : fw(w)
    {
        boot::firmware_is_64bit = w == width::w64 ? 1 : 0;
        boot::firmware_system_table = fw.system_table();
    }
    ~firmware_env()
    {
        boot::firmware_is_64bit = 1;
        boot::firmware_system_table = 0;
    }
};

inline std::string width_name(const testing::TestParamInfo<width>& i)
{
    return i.param == width::w64 ? "x64" : "ia32";
}

#define EFI_BOTH_WIDTHS(suite) \
    INSTANTIATE_TEST_SUITE_P(Widths, suite, testing::Values(width::w64, width::w32), efi_test::width_name)

} // namespace efi_test
