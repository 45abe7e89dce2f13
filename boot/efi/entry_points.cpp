#include "efi/entry_points.h"

namespace boot {

u64 stub_loaded_image;

} // namespace boot
