// CRC-32 of ISO 3309 / IEEE 802.3 (reflected polynomial 0xEDB88320), bitwise:
// the host tools' own, independent of the image's table-driven one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tools {

// Running register: start with 0xFFFFFFFF; the finished CRC is ~register.
inline std::uint32_t crc32_update(std::uint32_t reg, const unsigned char* p, std::size_t n)
{
    while (n--) {
        reg ^= *p++;
        for (int k = 0; k < 8; ++k)
            reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1)));
    }
    return reg;
}

inline std::uint32_t crc32(const unsigned char* p, std::size_t n) { return ~crc32_update(0xFFFFFFFFu, p, n); }

} // namespace tools
