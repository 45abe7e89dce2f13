// The file layout of bootimage: where the builder puts each part, and the
// fixed values of the setup header.
#pragma once

#include <cstdint>

namespace mkimage {

// Setup part: (setup_sector_count + 1) sectors in front of the protected-mode part.
constexpr std::uint8_t SETUP_SECTOR_COUNT = 0x27;
constexpr std::uint32_t SETUP_PART_SIZE = (SETUP_SECTOR_COUNT + 1) * 512;

constexpr std::uint32_t PE_FILL_START = 0x198; // 0xFF fill up to the setup header
constexpr std::uint32_t SETUP_HEADER_START = 0x1F1;
constexpr std::uint32_t VERSION_TEXT_OFFSET = 0x44C0;
constexpr std::uint32_t VERSION_TEXT_LIMIT = 0x4658 - VERSION_TEXT_OFFSET;
constexpr std::uint32_t END_OF_SETUP_SIGNATURE_OFFSET = 0x4658;
constexpr std::uint32_t END_OF_SETUP_SIGNATURE = 0x5A5AAA55;

constexpr std::uint32_t MAX_BOOT_DATA_TYPE = 0x80000009;

} // namespace mkimage
