// The decompression buffer the builder asks for: the kernel's memory below
// the moved image, and the payload far enough up that the in-place decode
// stays behind its unread input. Expected values worked out by hand.
#include "bootimage_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct plan_case {
    const char* name;
    std::uint64_t footprint, lead, payload_start, image_end;
    std::uint32_t want_size;
    std::uint64_t want_offset;
    std::int64_t want_margin;
};

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

TEST(buffer_plan, moved_image_above_the_kernel_and_the_decode)
{
    const plan_case cases[] = {
        // moved = footprint 0x60F000; margin = 0x60F000 + 0x204 - 0x50E358.
        {"footprint decides", 0x60F000, 0x50E358, 0x204, 0x340000, 0x94F000, 0x60F000, 0x100EAC},
        // moved = page-up(0x900000 + 0x1000 - 0x2CC) = 0x901000; margin = 0x901000 + 0x2CC - 0x900000.
        {"output lead decides", 0x400000, 0x900000, 0x2CC, 0x80A000, 0x110B000, 0x901000, 0x12CC},
        // A footprint that is no page multiple is raised to one.
        {"footprint raised to a page", 0x600001, 0x1000, 0x204, 0x340000, 0x941000, 0x601000, 0x600204},
        {"no kernel: the image alone", 0, 0, 0x204, 0x340000, 0x340000, 0, 0x204},
        // Near 2^64 the size keeps its low 32 bits (the caller refuses it).
        // margin = 0xFFFFFFFFFFFFF000 + 0x204 - 0x1000 = 0xFFFFFFFFFFFFE204,
        // past the signed range; size = low 32 bits of 0xFFFFFFFFFFFFF000 + 0x340000.
        {"margin saturated", 0xFFFFFFFFFFFFF000, 0x1000, 0x204, 0x340000, 0x33F000, 0xFFFFFFFFFFFFF000, I64_MAX},
        // The footprint's page rounding reaches 2^64: moved saturates;
        // margin = 2^64 + 0x204; size = low 32 bits of 2^64 + 0x340000.
        {"footprint rounded up to 2^64", 0xFFFFFFFFFFFFF001, 0, 0x204, 0x340000, 0x340000, U64_MAX, I64_MAX},
        // output_lead + 0x1000 = 2^64 + 0x800; less 0x204 and page-up:
        // moved = 2^64 + 0x1000, margin = 2^64 + 0x1000 + 0x204 - 0xFFFFFFFFFFFFF800
        // = 0x1A04; size = low 32 bits of 2^64 + 0x1000 + 0x340000.
        {"lead and safety past 2^64", 0, 0xFFFFFFFFFFFFF800, 0x204, 0x340000, 0x341000, U64_MAX, 0x1A04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bootpack::kernel_facts k;
        k.memory_footprint = c.footprint;
        k.output_lead = c.lead;
        auto plan = bootpack::plan_buffer(k, c.payload_start, c.image_end);
        EXPECT_EQ(plan.image_buffer_size, c.want_size);
        EXPECT_EQ(plan.moved_image_offset, c.want_offset);
        EXPECT_EQ(plan.in_place_margin, c.want_margin);
        if (c.lead)
            EXPECT_GE(plan.in_place_margin, std::int64_t(bootpack::IN_PLACE_SAFETY));
    }
}

} // namespace
