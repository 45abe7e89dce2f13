// The x86 branch conversion in its decoding direction. The oracle is the
// xz command's own encoder: xz turns the original into the bytes that
// LZMA2 carries (`--x86 --lzma2`, then decoded with `--lzma2` alone), and
// the conversion must turn those back into the original.
#include "xz_test_support.h"
#include "support/scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace xzt {
namespace {

// What xz's x86 encoder makes of original (start offset 0).
bytes xz_x86_encode(const bytes& original)
{
    const test_support::scratch_dir scratch;
    const std::string path = scratch / "original";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, original.data(), original.size()), ssize_t(original.size()));
    close(fd);
    std::string cmd = "xz -c --format=raw --x86 --lzma2=preset=0 " + path + " | xz -dc --format=raw --lzma2=preset=0";
    FILE* p = popen(cmd.c_str(), "r");
    bytes out;
    for (int c; (c = std::fgetc(p)) != EOF;)
        out.push_back(u8(c));
    EXPECT_EQ(pclose(p), 0);
    return out;
}

class x86_filter : public heap_test {
protected:
    boot::branch_filter_state f{};
    void SetUp() override
    {
        heap_test::SetUp();
        ASSERT_EQ(boot::branch_filter_reset(&f, 0x04), boot::XZ_CONTINUE);
    }
    bytes convert(bytes b)
    {
        boot::x86_branch_convert(&f, b.data(), b.size());
        return b;
    }
};

TEST_F(x86_filter, only_id_4_is_accepted)
{
    f.block_offset = 77;
    EXPECT_EQ(boot::branch_filter_reset(&f, 0x05), boot::XZ_UNSUPPORTED);
    EXPECT_EQ(f.block_offset, 77u) << "a refused id leaves the state alone";
    EXPECT_EQ(boot::branch_filter_reset(&f, 0x04), boot::XZ_CONTINUE);
    EXPECT_EQ(f.block_offset, 0u);
}

TEST_F(x86_filter, hand_worked_cases)
{
    const struct {
        const char* name;
        u32 block_offset;
        bytes in;
        bytes out;
        u64 returned;
    } cases[] = {
        {"four_bytes_are_left_alone", 0, {0xE8, 0x00, 0x00, 0x00}, {0xE8, 0x00, 0x00, 0x00}, 0},
        {"e8_in_the_last_four_bytes_is_not_converted", 0, {0x90, 0x90, 0x90, 0x90, 0xE8, 0x00, 0x00, 0x00},
         {0x90, 0x90, 0x90, 0x90, 0xE8, 0x00, 0x00, 0x00}, 4},
        // 5 - (0x10 + 5) = -0x10, bits 25-31 copied from bit 24.
        {"call_at_offset_0x10", 0x10, {0xE8, 0x05, 0x00, 0x00, 0x00}, {0xE8, 0xF0, 0xFF, 0xFF, 0xFF}, 5},
        {"jmp_is_converted_too", 0x10, {0xE9, 0x05, 0x00, 0x00, 0x00}, {0xE9, 0xF0, 0xFF, 0xFF, 0xFF}, 5},
        // The operand of the first E8 holds another E8: skipped, not examined.
        {"converted_operand_is_skipped", 0, {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90},
         {0xE8, 0xE3, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90}, 6},
        // The first E8's fifth byte is 0x12: left alone; the next E8, one
        // byte later, is judged with mask 1 (its test byte is that 0x12).
        {"unconverted_e8_then_neighbour_with_mask_1", 0,
         {0xE8, 0xE8, 0x00, 0x00, 0x12, 0x00, 0x90, 0x90, 0x90, 0x90},
         {0xE8, 0xE8, 0xFA, 0xFF, 0x11, 0x00, 0x90, 0x90, 0x90, 0x90}, 6},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(boot::branch_filter_reset(&f, 0x04), boot::XZ_CONTINUE);
        f.block_offset = c.block_offset;
        bytes b = c.in;
        EXPECT_EQ(boot::x86_branch_convert(&f, b.data(), b.size()), c.returned) << c.name;
        EXPECT_EQ(b, c.out) << c.name;
        if (c.block_offset == 0) {
            EXPECT_EQ(xz_x86_encode(c.out), c.in) << c.name << ": xz's encoder disagrees";
        }
    }
}

TEST_F(x86_filter, apply_advances_position_and_block_offset)
{
    bytes b{0x90, 0x90, 0xE8, 0x05, 0x00, 0x00, 0x00, 0x90, 0x90};
    u64 pos = 0;
    boot::branch_filter_apply(&f, b.data(), &pos, b.size());
    EXPECT_EQ(pos, 7u) << "stops within the last four bytes, past the operand";
    EXPECT_EQ(f.block_offset, 7u);
    EXPECT_EQ(b, (bytes{0x90, 0x90, 0xE8, 0xFE, 0xFF, 0xFF, 0xFF, 0x90, 0x90})) << "5 - (2 + 5)";
}

// Buffers dense in E8/E9 and in 00/FF bytes reach every mask case.
bytes branch_dense_bytes(u64 n, u32 seed)
{
    static const u8 alphabet[] = {0xE8, 0xE9, 0x00, 0xFF, 0x12, 0x90, 0xE8, 0x00};
    std::mt19937 r(seed);
    bytes b(n);
    for (u8& x : b)
        x = alphabet[r() % sizeof alphabet];
    return b;
}

TEST_F(x86_filter, undoes_xz_on_branch_dense_bytes_in_one_pass)
{
    for (u32 seed = 1; seed <= 8; ++seed) {
        ASSERT_EQ(boot::branch_filter_reset(&f, 0x04), boot::XZ_CONTINUE);
        const bytes original = branch_dense_bytes(4096, seed);
        EXPECT_EQ(convert(xz_x86_encode(original)), original) << "seed " << seed;
    }
}

TEST_F(x86_filter, undoes_xz_when_applied_in_pieces)
{
    const bytes original = branch_dense_bytes(20000, 99);
    bytes b = xz_x86_encode(original);
    std::mt19937 r(5);
    u64 pos = 0;
    for (u64 end = 0; end < b.size();) {
        end = std::min<u64>(b.size(), end + 1 + r() % 40);
        boot::branch_filter_apply(&f, b.data(), &pos, end);
    }
    EXPECT_EQ(b, original);
}

TEST_F(x86_filter, undoes_xz_on_machine_code_fixtures)
{
    for (const char* name : {"x86_p6", "mixed_over_2mib"}) {
        ASSERT_EQ(boot::branch_filter_reset(&f, 0x04), boot::XZ_CONTINUE);
        const bytes converted = read_file(fixture(std::string(name) + ".x86conv"));
        const bytes original = read_file(fixture(std::string(name) + ".in"));
        ASSERT_NE(converted, original) << "the fixture has branches to convert";
        EXPECT_TRUE(convert(converted) == original) << name;
    }
}

} // namespace
} // namespace xzt
