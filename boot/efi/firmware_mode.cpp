#include "efi/firmware_mode.h"

namespace boot {

// Read by entry32 before the image moves, so it lives in the early data.
BOOT_EARLY_DATA u8 firmware_is_64bit = 1;

} // namespace boot
