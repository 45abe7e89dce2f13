// Host side of the image-layout seam: tests set what the link and the image
// builder would have fixed.
#pragma once

#include "arch/x86/layout.h"

#include <vector>

namespace sim {

struct image_facts {
    boot::layout::build_constants constants{};
    boot::u64 run_address = 0x100000;
    // Run addresses of page_table_area and image_end.
    boot::u64 page_table_area = 0;
    boot::u64 image_end = 0;
    std::vector<boot::u8> payload;
    // When set, the payload is read from here instead (simulated memory,
    // for tests that lay it out where the moved image puts it).
    const boot::u8* payload_at = nullptr;
    // Where the image's heap area lies (the host's own address is far above
    // anything the image can run at).
    boot::u64 heap_area_address = 0x7E0000;
};

image_facts& image();

} // namespace sim
