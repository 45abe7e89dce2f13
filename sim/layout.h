// Host side of the image-layout seam: tests set what the link and the image
// builder would have fixed.
#pragma once

#include "arch/x86/layout.h"

#include <vector>

namespace sim {

struct image_facts {
    boot::layout::build_constants constants{};
    boot::u64 run_address = 0x100000;
    std::vector<boot::u8> payload;
};

image_facts& image();

} // namespace sim
