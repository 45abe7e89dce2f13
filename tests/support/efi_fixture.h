// A simulated firmware of either width with the stub's globals pointing at it.
#pragma once

#include <gtest/gtest.h>

#include "arch/x86/physmem.h"
#include "decompressor/boot_params.h"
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

// A loader's chain of count empty records (type 0x99) from the page's
// boot_data_head, at literal header offsets; returns the last record.
inline boot::u64 loader_chain(sim::uefi::firmware& fw, boot::boot_parameter_page& page, boot::u32 count)
{
    boot::u64 first = fw.firmware_pool(16 * boot::u64(count)), last = 0;
    for (boot::u32 i = 0; i < count; i++) {
        boot::u64 at = first + 16 * boot::u64(i);
        boot::phys::write<boot::u64>(at, i + 1 < count ? at + 16 : 0);
        boot::phys::write<boot::u32>(at + 8, 0x99);
        boot::phys::write<boot::u32>(at + 12, 0);
        last = at;
    }
    page.header.boot_data_head = first;
    return last;
}

#define EFI_BOTH_WIDTHS(suite) \
    INSTANTIATE_TEST_SUITE_P(Widths, suite, testing::Values(width::w64, width::w32), efi_test::width_name)

} // namespace efi_test
