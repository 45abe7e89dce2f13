#include "decompressor/sev_state.h"

// Both are set before the image moves itself, so they live in the
// initialised data that the move copies.
extern "C" {
BOOT_EARLY_DATA boot::u64 sev_status_bits = 0;
BOOT_EARLY_DATA boot::u64 memory_encryption_mask = 0;
}
