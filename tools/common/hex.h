// Numbers as the host tools' messages show them: 0x and lower-case hex
// digits, 0 without the prefix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {

inline std::string hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

} // namespace tools
