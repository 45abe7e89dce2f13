// RAM-disk checks of the EFI test application.
#pragma once

#include "arch/x86/types.h"

namespace boot {

// Loads the RAM disk as the stub does and reports its size and CRC-32 on
// the console; false on a failure or an unpublished record.
bool ramdisk_checks(u64 image_handle);

} // namespace boot
