// A GUID from its usual text form, in the firmware's byte order (first
// three groups little-endian), written apart from the code's constants.
#pragma once

#include <cstdlib>
#include <string>

#include "sim/uefi.h"

namespace efi_test {

inline sim::uefi::guid guid_text(const std::string& t)
{
    auto hex = [&](size_t at) { return sim::uefi::u8(std::strtoul(t.substr(at, 2).c_str(), nullptr, 16)); };
    sim::uefi::guid g{};
    const size_t order[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; i++)
        g[i] = hex(order[i]);
    return g;
}

} // namespace efi_test
