/*
 * Declares the service that fills a caller's buffer with random bytes.
 */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
void get_random_bytes(void *buf, size_t len);
OLVEK_END_DECLS
