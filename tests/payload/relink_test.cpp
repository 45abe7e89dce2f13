// The relink oracle: the probe kernel linked a second time at its virtual
// address + n x 2 MiB (same physical address) is what unpack_kernel_image
// makes of the packed probe for virt = 16 MiB + n x 2 MiB. And the in-place
// decode with the buffer layout of bootimage (payload inside the buffer,
// where the moved image puts it) gives what a separate buffer gives.
#include "support/unpack_support.h"
#include "support/payload_support.h"
#include "support/protected_image.h"
#include "support/scratch_dir.h"

#include "decompressor/unpack.h"
#include "sim/layout.h"

#include <fstream>

namespace payload_testing {
namespace {

using boot::unpack_kernel_image;
using unpack_testing::machine_test;

constexpr uint64_t OUTPUT = 0x40000000;
constexpr uint64_t PHYS_BASE = 0x1000000;
constexpr uint64_t STEP = 0x200000;
constexpr uint64_t KERNEL_MAPPING_AREA = 0x40000000;

void never_reported(const char* message) { ADD_FAILURE() << "decoder failure: " << message; }

class relink_test : public machine_test {
protected:
    void SetUp() override
    {
        machine_test::SetUp();
        if (std::string(KERNEL_ELF_PATH) != PROBE_ELF_PATH)
            GTEST_SKIP() << "bootimage carries another kernel";
        auto facts = read_facts(KERNEL_FACTS_PATH);
        auto& c = sim::image().constants;
        c.kernel_memory_footprint = fact(facts, "kernel_memory_footprint");
        c.kernel_text_length = fact(facts, "kernel_text_length");
        c.packed_length = uint32_t(fact(facts, "packed_length"));
        c.unpacked_length = uint32_t(fact(facts, "unpacked_length"));
        c.relocation_span = fact(facts, "relocation_span");
        sim::image().payload = read_file(PAYLOAD_PATH);
        ASSERT_EQ(sim::image().payload.size(), c.packed_length);
    }

    uint64_t buffer_bytes() const
    {
        const auto c = sim::image().constants; // a copy: start_machine clears the image facts
        return std::max<uint64_t>(c.unpacked_length, c.kernel_memory_footprint);
    }

    std::string link_probe(uint64_t shift) const
    {
        std::string objects;
        std::ifstream f(PROBE_OBJECTS_LIST);
        for (std::string o; std::getline(f, o);)
            if (!o.empty())
                objects += " " + o;
        std::string elf = scratch_ / ("relinked_" + std::to_string(shift) + ".elf");
        auto r = run(std::string(LINKER) + " " + PROBE_LINK_FLAGS + " --defsym=PROBE_VIRT_SHIFT=" +
                     std::to_string(shift) + " -o " + elf + objects);
        EXPECT_EQ(r.status, 0) << r.output;
        return elf;
    }

private:
    const test_support::scratch_dir scratch_;
};

TEST_F(relink_test, unpacking_at_each_offset_gives_the_kernel_linked_there)
{
    const auto c = sim::image().constants; // a copy: start_machine clears the image facts
    // Largest n that decompressor main accepts: virt + needed within the
    // 1 GiB kernel mapping area.
    uint64_t needed = (buffer_bytes() + STEP - 1) & ~(STEP - 1);
    uint64_t largest = (KERNEL_MAPPING_AREA - PHYS_BASE - needed) / STEP;
    for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(7), uint64_t(100), largest}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::string path = link_probe(n * STEP);
        bytes relinked = read_file(path);
        start_machine();
        sim::image().constants = c;
        sim::image().payload = read_file(PAYLOAD_PATH);
        sim::map_region(OUTPUT, buffer_bytes());
        EXPECT_EQ(unpack_kernel_image(OUTPUT, PHYS_BASE + n * STEP, never_reported),
                  le<uint64_t>(relinked, 0x18) - PHYS_BASE);
        int loads = 0;
        for (auto& s : segments(relinked)) {
            if (s.type != 1)
                continue;
            ++loads;
            const unsigned char* placed = sim::host(OUTPUT + s.paddr - PHYS_BASE, s.filesz);
            uint64_t differing = 0, first = ~uint64_t(0);
            for (uint64_t i = 0; i < s.filesz; ++i)
                if (placed[i] != relinked[s.offset + i]) {
                    ++differing;
                    first = std::min(first, i);
                }
            EXPECT_EQ(differing, 0u) << "segment at " << std::hex << s.paddr << ", first difference at +" << first;
        }
        EXPECT_EQ(loads, 3);
        sim::reset();
    }
}

TEST_F(relink_test, in_place_decode_matches_a_separate_buffer)
{
    const bytes boot = read_file(BOOTIMAGE_PATH);
    const uint64_t buffer = le<uint32_t>(boot, 0x260), payload_start = le<uint32_t>(boot, 0x248);
    const uint64_t image_end = image_test::protected_image::get().symbol("image_end");
    const uint64_t moved = buffer - image_end;
    const auto c = sim::image().constants; // a copy: start_machine clears the image facts
    const bytes payload = sim::image().payload;

    // Separate buffer: the payload stays where the host keeps it.
    sim::map_region(OUTPUT, buffer);
    ASSERT_EQ(unpack_kernel_image(OUTPUT, PHYS_BASE, never_reported), 0u);
    bytes separate(sim::host(OUTPUT, c.unpacked_length), sim::host(OUTPUT, c.unpacked_length) + c.unpacked_length);

    // In place: the payload inside the buffer, where the moved image holds it.
    start_machine();
    sim::image().constants = c;
    sim::map_region(OUTPUT, buffer);
    unsigned char* in_buffer = sim::host(OUTPUT + moved + payload_start, payload.size());
    std::memcpy(in_buffer, payload.data(), payload.size());
    sim::image().payload_at = in_buffer;
    ASSERT_LT(moved + payload_start, c.unpacked_length) << "the decoded image overlaps the payload";
    ASSERT_EQ(unpack_kernel_image(OUTPUT, PHYS_BASE, never_reported), 0u);
    EXPECT_EQ(0, std::memcmp(sim::host(OUTPUT, c.unpacked_length), separate.data(), c.unpacked_length));
}

} // namespace
} // namespace payload_testing
