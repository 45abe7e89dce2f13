// The file layout of bootimage: where the builder puts each part, and the
// fixed values of the setup header.
#pragma once

#include <cstdint>

namespace bootpack {

// Setup part: (setup_sector_count + 1) sectors in front of the protected-mode part.
constexpr std::uint8_t SETUP_SECTOR_COUNT = 0x27;
constexpr std::uint32_t SETUP_PART_SIZE = (SETUP_SECTOR_COUNT + 1) * 512;

// The PE32+ header: its signature at 0x40, the section table at 0xF8.
constexpr std::uint32_t PE_HEADER_OFFSET = 0x40;
constexpr std::uint32_t PE_SECTION_TABLE = 0xF8;
constexpr std::uint32_t PE_HEADERS_SIZE = 0x1000;
constexpr std::uint32_t PE_SECTION_ALIGNMENT = 0x1000;
constexpr std::uint32_t PE_FILE_ALIGNMENT = 0x200;
constexpr std::uint32_t COMPAT_SECTION_START = 0x4000; // .compat, up to the protected-mode part
constexpr std::uint32_t PE_FILL_START = 0x198; // 0xFF fill up to the setup header
// handover_entry_64 lies this far behind handover_entry_32.
constexpr std::uint32_t HANDOVER_64_DISTANCE = 0x200;
constexpr std::uint32_t SETUP_HEADER_START = 0x1F1;
constexpr std::uint32_t VERSION_TEXT_OFFSET = 0x44C0;
// The setup program's initialised data follows the version text at 0x45C0.
constexpr std::uint32_t VERSION_TEXT_LIMIT = 0x100;
// The setup program as linked: from its entry at 0x26C through the end
// signature, with the places the builder fills left zero.
constexpr std::uint32_t SETUP_CODE_OFFSET = 0x26C;
constexpr std::uint32_t SETUP_CODE_END = 0x465C;
constexpr std::uint32_t COMPAT_TABLE_START = 0x4000; // the PE header's compatibility entry table
constexpr std::uint32_t COMPAT_TABLE_END = 0x4020;
constexpr std::uint32_t END_OF_SETUP_SIGNATURE_OFFSET = 0x4658;
constexpr std::uint32_t END_OF_SETUP_SIGNATURE = 0x5A5AAA55;

constexpr std::uint32_t MAX_BOOT_DATA_TYPE = 0x80000009;

} // namespace bootpack
