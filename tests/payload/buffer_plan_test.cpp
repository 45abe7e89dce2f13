// The decompression buffer the builder asks for: the kernel's memory below
// the moved image, and the payload far enough up that the in-place decode
// stays behind its unread input. Expected values worked out by hand.
#include "bootimage_writer.h"

#include <gtest/gtest.h>

namespace {

struct plan_case {
    const char* name;
    std::uint64_t footprint, lead, payload_start, image_end;
    std::uint32_t want_size;
    std::int64_t want_margin;
};

TEST(buffer_plan, moved_image_above_the_kernel_and_the_decode)
{
    const plan_case cases[] = {
        // moved = footprint 0x60F000; margin = 0x60F000 + 0x204 - 0x50E358.
        {"footprint decides", 0x60F000, 0x50E358, 0x204, 0x340000, 0x94F000, 0x100EAC},
        // moved = page-up(0x900000 + 0x1000 - 0x2CC) = 0x901000; margin = 0x901000 + 0x2CC - 0x900000.
        {"output lead decides", 0x400000, 0x900000, 0x2CC, 0x80A000, 0x110B000, 0x12CC},
        // A footprint that is no page multiple is raised to one.
        {"footprint raised to a page", 0x600001, 0x1000, 0x204, 0x340000, 0x941000, 0x600204},
        {"no kernel: the image alone", 0, 0, 0x204, 0x340000, 0x340000, 0x204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bootpack::kernel_facts k;
        k.memory_footprint = c.footprint;
        k.output_lead = c.lead;
        auto plan = bootpack::plan_buffer(k, c.payload_start, c.image_end);
        EXPECT_EQ(plan.image_buffer_size, c.want_size);
        EXPECT_EQ(plan.in_place_margin, c.want_margin);
        EXPECT_EQ(plan.moved_image_offset + c.image_end, plan.image_buffer_size);
        if (c.lead)
            EXPECT_GE(plan.in_place_margin, std::int64_t(bootpack::IN_PLACE_SAFETY));
    }
}

} // namespace
