// Shared pieces of the load-option fuzz targets: the first input byte
// chooses the firmware width (bit 0) and null load options with the
// input's size (bit 1); the rest are the load options, placed by the
// simulated loaded image so that they end at an inaccessible page.
#pragma once

#include <gtest/gtest.h>

#include "efi/command_line.h"
#include "fuzz_support.h"
#include "fuzz_test_stack.h"
#include "sim/uefi_loaded_image.h"
#include "support/options_fixture.h"
#include "support/efi_fixture.h"

namespace fuzz {

using boot::u32;

struct load_options_case {
    efi_test::firmware_env env;
    efi_test::stub_options_scope options;
    sim::uefi::loaded_image image;

    load_options_case(const u8* data, size_t size)
        : env(data[0] & 1 ? sim::uefi::width::w32 : sim::uefi::width::w64)
    {
        sim::uefi::loaded_image_config c;
        c.load_options.assign(data + 1, data + size);
        if (data[0] & 2) {
            c.null_options = true;
            c.options_size = u32(size - 1);
        }
        image = sim::uefi::install_loaded_image(env.fw, c);
    }
    // A model that met something the firmware would refuse fails the run.
    ~load_options_case() { check(!testing::UnitTest::GetInstance()->Failed()); }
};

} // namespace fuzz
