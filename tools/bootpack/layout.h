// The file layout of bootimage: where the builder puts each part, and the
// fixed values of the setup header. The setup program's own places (its
// entry, the version text, the end signature) come from setup/layout.h.
#pragma once

#include "setup/layout.h"

#include <cstdint>

namespace bootpack {

// Setup part: (setup_sector_count + 1) sectors in front of the protected-mode part.
constexpr std::uint8_t SETUP_SECTOR_COUNT = 0x27;
constexpr std::uint32_t SETUP_PART_SIZE = (SETUP_SECTOR_COUNT + 1) * 512;
static_assert(SETUP_PART_SIZE >= RM_SIGNATURE_END, "the setup part holds the linked setup program");

// The PE32+ header: its signature at 0x40, the section table at 0xF8.
constexpr std::uint32_t PE_HEADER_OFFSET = 0x40;
constexpr std::uint32_t PE_SECTION_TABLE = 0xF8;
constexpr std::uint32_t PE_HEADERS_SIZE = 0x1000;
constexpr std::uint32_t PE_SECTION_ALIGNMENT = 0x1000;
constexpr std::uint32_t PE_FILE_ALIGNMENT = 0x200;
// .compat: from the compatibility entry table up to the protected-mode part.
constexpr std::uint32_t COMPAT_SECTION_START = RM_COMPAT_TABLE_START;
constexpr std::uint32_t PE_FILL_START = 0x198; // 0xFF fill up to the setup header
// handover_entry_64 lies this far behind handover_entry_32.
constexpr std::uint32_t HANDOVER_64_DISTANCE = 0x200;

constexpr std::uint32_t MAX_BOOT_DATA_TYPE = 0x80000009;

} // namespace bootpack
