// The payload that bootimage carries, read as a loader and the kernel's
// build would see it: the .xz magic where the header says, the trailing
// length, the decoded image (decoded by the xz command) as the kernel file
// followed by the relocation lists that readelf reports, and the
// kernel-derived values in the header and the build constants.
#include "support/payload_support.h"
#include "support/protected_image.h"
#include "support/scratch_dir.h"
#include "probe_abi.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace payload_testing {
namespace {

// Added to a value counted from the start of the protected-mode part, such as a symbol of that
// part, it gives the offset in the image file.
constexpr uint64_t SETUP_PART = 0x5000; // (setup_sector_count + 1) * 512
// Subtracted from a segment's physical address, so that the ends computed below compare with sizes
// and offsets counted from the kernel's start.
constexpr uint64_t PHYS_BASE = 0x1000000;

// Read once and kept, so iterators taken from separate calls belong to the same vector, as
// payload() needs.
const bytes& image()
{
    static const bytes b = read_file(BOOTIMAGE_PATH);
    return b;
}

// Copies width bytes into the low end of a zeroed word, which reads a little-endian field on a
// little-endian host. The width may be at most 8, and the offset counts from the start of the
// file.
uint64_t header(uint64_t offset, int width)
{
    uint64_t v = 0;
    std::memcpy(&v, image().data() + offset, width);
    return v;
}

// The field at 0x248 counts from the protected-mode part, hence SETUP_PART; the count at 0x24C
// includes the 4-byte length word behind the stream.
bytes payload()
{
    uint64_t start = SETUP_PART + header(0x248, 4), count = header(0x24C, 4);
    return bytes(image().begin() + long(start), image().begin() + long(start + count));
}

// The payload's stream decoded by the xz command.
const bytes& decoded()
{
    // Decoded on the first call only. The output is read back before scratch goes out of scope,
    // and a throw leaves the static unset, so the next caller tries again.
    static const bytes b = [] {
        bytes p = payload();
        p.resize(p.size() - 4);
        const test_support::scratch_dir scratch;
        const std::string stream = scratch / "payload.xz";
        write_file(stream, p);
        auto r = run("xz --decompress --stdout " + stream + " > " + stream + ".out");
        if (r.status != 0)
            throw std::runtime_error("xz -d failed: " + r.output);
        return read_file(stream + ".out");
    }();
    return b;
}

// Filled field by field from offsets 0, 8, 16, 20, 24 and 32 behind image_build_constants, so the
// padding of this struct plays no part.
struct build_constants {
    uint64_t footprint, text_length;
    uint32_t packed_length, unpacked_length;
    uint64_t relocation_span;
    uint32_t image_buffer_size;
};

build_constants constants()
{
    uint64_t at = SETUP_PART + image_test::protected_image::get().symbol("image_build_constants");
    return {header(at, 8), header(at + 8, 8), uint32_t(header(at + 16, 4)), uint32_t(header(at + 20, 4)),
            header(at + 24, 8), uint32_t(header(at + 32, 4))};
}

TEST(payload_image, starts_with_the_xz_magic_and_ends_with_the_unpacked_length)
{
    bytes p = payload();
    const unsigned char magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    ASSERT_GT(p.size(), 16u);
    EXPECT_EQ(0, std::memcmp(p.data(), magic, 6));
    EXPECT_EQ(le<uint32_t>(p, p.size() - 4), decoded().size());
    auto c = constants();
    EXPECT_EQ(c.unpacked_length, decoded().size());
    EXPECT_EQ(c.packed_length, p.size());
    EXPECT_EQ(header(0x24C, 4), c.packed_length) << "payload_byte_count equals packed_length";
}

TEST(payload_image, stream_is_one_block_with_crc32_and_the_x86_filter)
{
    // xz takes the trailing length word for garbage: list the stream alone.
    bytes p = payload();
    p.resize(p.size() - 4);
    const test_support::scratch_dir scratch;
    const std::string stream = scratch / "payload_list.xz";
    write_file(stream, p);
    // The second --verbose makes xz print the filter chain that the last check looks for. The
    // checks match its table literally, column spaces included.
    auto r = run("xz --list --verbose --verbose " + stream);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Blocks:            1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("CRC32"), std::string::npos);
    EXPECT_NE(r.output.find("--x86 --lzma2=dict=32MiB"), std::string::npos) << r.output;
}

TEST(payload_image, decoded_image_is_the_kernel_followed_by_the_readelf_lists)
{
    bytes kernel = read_file(KERNEL_ELF_PATH);
    const bytes& d = decoded();
    // More than the three 4-byte zero words that open the lists; it also keeps the std::equal
    // below inside the decoded bytes.
    ASSERT_GT(d.size(), kernel.size() + 12);
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), d.begin())) << "the ELF travels unchanged";

    // Relocation area: 0, C..., 0, B..., 0, A... up to the end.
    std::vector<uint32_t> words;
    for (uint64_t at = kernel.size(); at < d.size(); at += 4)
        words.push_back(le<uint32_t>(d, at));
    ASSERT_EQ((d.size() - kernel.size()) % 4, 0u);
    lists got;
    std::vector<uint32_t>* order[] = {&got.c, &got.b, &got.a};
    int list = -1;
    for (uint32_t w : words) {
        // The first three zeros each open the next list: 0, c1, 0, b1, b2, 0, a1 gives C one
        // entry, B two and A one. A zero after that is stored in A and shows up as a mismatch.
        if (w == 0 && list < 2) {
            ++list;
            continue;
        }
        ASSERT_GE(list, 0) << "the area starts with a 0 word";
        order[list]->push_back(w);
    }
    lists want = lists_from_readelf(KERNEL_ELF_PATH);
    EXPECT_EQ(got.a, want.a);
    EXPECT_EQ(got.b, want.b);
    EXPECT_EQ(got.c, want.c);
    // Without this, lists empty on both sides would compare equal and prove nothing.
    EXPECT_FALSE(want.a.empty() || want.b.empty() || want.c.empty()) << "the probe has fixtures in every list";
}

TEST(payload_image, kernel_derived_values_follow_the_segment_table)
{
    bytes kernel = read_file(KERNEL_ELF_PATH);
    uint64_t file_end = 0, memory_end = 0, text_end = 0;
    for (auto& s : segments(kernel)) {
        // Type 1 is PT_LOAD, and flag bit 1 below is PF_X, so text_end follows the executable
        // segments alone.
        if (s.type != 1)
            continue;
        file_end = std::max(file_end, s.paddr + s.filesz - PHYS_BASE);
        memory_end = std::max(memory_end, s.paddr + s.memsz - PHYS_BASE);
        if (s.flags & 1)
            text_end = std::max(text_end, s.paddr + s.memsz - PHYS_BASE);
    }
    auto c = constants();
    // Rounds up to a page: 0x60E001 becomes 0x60F000, while 0x60F000 stays as it is.
    EXPECT_EQ(c.footprint, (memory_end + 0xFFF) & ~uint64_t(0xFFF));
    EXPECT_EQ(c.text_length, (text_end + 0xFFF) & ~uint64_t(0xFFF));
    EXPECT_EQ(c.relocation_span, file_end - 4) << "the last 32-bit field of file data";
}

TEST(payload_image, buffer_keeps_the_kernel_and_the_in_place_decode_below_the_moved_image)
{
    auto c = constants();
    uint64_t buffer = header(0x260, 4), image_end = image_test::protected_image::get().symbol("image_end");
    // Has to hold before the unsigned subtraction below, which would otherwise wrap to a huge
    // offset and satisfy the checks after it.
    ASSERT_GE(buffer, image_end);
    // The moved image ends where the buffer ends: a buffer of 0x94F000 with image_end 0x340000
    // puts it at 0x60F000.
    uint64_t moved = buffer - image_end;
    EXPECT_GE(moved, c.footprint) << "the kernel's memory lies below the moved image";
    EXPECT_EQ(buffer % 0x1000, 0u);
    // The decoded image ends before the payload does: the decode never
    // reaches the code behind the payload.
    EXPECT_LT(c.unpacked_length, moved + header(0x248, 4) + c.packed_length);
    // The entry code raises a loader's smaller value to this copy.
    EXPECT_EQ(c.image_buffer_size, buffer) << "the build constant repeats the header's value";
}

TEST(payload_image, probe_fixture_sits_at_the_end_of_the_relocation_span)
{
    if (std::string(KERNEL_ELF_PATH) != PROBE_ELF_PATH)
        GTEST_SKIP() << "bootimage carries another kernel";
    lists want = lists_from_readelf(KERNEL_ELF_PATH);
    uint64_t target = nm_symbol(KERNEL_ELF_PATH, "probe_fixture_span_end");
    // The lists keep the low 32 bits of an address: a target of 0xFFFFFFFF8160A000 is listed as
    // 0x8160A000, and its offset in the span is 0x60A000.
    EXPECT_EQ(want.a.back(), uint32_t(target));
    EXPECT_EQ(target - 0xFFFFFFFF81000000, constants().relocation_span);
}

TEST(payload_image, version_text_comes_from_the_kernel)
{
    if (std::string(KERNEL_ELF_PATH) != PROBE_ELF_PATH)
        GTEST_SKIP() << "bootimage carries another kernel";
    // Compares up to the first NUL, so the text in the image must end with one right after the
    // expected characters.
    EXPECT_STREQ(reinterpret_cast<const char*>(image().data() + 0x44C0), PROBE_VERSION_TEXT);
}

} // namespace
} // namespace payload_testing
