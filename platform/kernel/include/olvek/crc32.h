/* Little-endian CRC-32 (polynomial 0xEDB88320), no pre- or post-inversion:
 * the standard CRC-32 is ~crc32_le(~0, p, n). */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
OLVEK_END_DECLS
