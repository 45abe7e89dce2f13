// Streams made by the xz command decode byte for byte, with input_pos just
// past the first Stream Footer and output_pos at the original length: in
// single-call mode and, for the small dictionaries, in the growing-window
// mode with input and output offered in pieces.
#include "xz_test_support.h"

#include "decompressor/heap.h"

namespace xzt {
namespace {

// Runs once for each line of the manifest. The inherited SetUp gives the run a fresh boot heap,
// and TearDown fails it if an allocation is still outstanding.
class xz_made_stream : public heap_test, public ::testing::WithParamInterface<manifest_entry> {};

TEST_P(xz_made_stream, decodes_in_one_call_into_an_exact_output)
{
    const bytes in = read_file(fixture(GetParam().name + ".xz"));
    const bytes expected = read_file(fixture(GetParam().name + ".in"));
    // No spare byte: the decoder has to report XZ_END with the output already full, without asking
    // for more room first.
    bytes out(expected.size());
    outcome r = decode_single(in, out);
    EXPECT_EQ(r.status, boot::XZ_END);
    // Compared with the manifest's length and not with in.size(), so a fixture may carry further
    // bytes after its first stream.
    EXPECT_EQ(r.input_pos, GetParam().stream_bytes);
    EXPECT_EQ(r.output_pos, expected.size());
    EXPECT_TRUE(out == expected) << "decoded bytes differ";
    // decode_single has released the decoder by now. This is stricter than TearDown, which checks
    // the allocation count but not where the cursor stands.
    EXPECT_EQ(boot::alloc_cursor, boot::heap_start) << "heap not rewound";
}

TEST_P(xz_made_stream, a_second_step_decodes_again_from_the_stream_header)
{
    const bytes in = read_file(fixture(GetParam().name + ".xz"));
    const bytes expected = read_file(fixture(GetParam().name + ".in"));
    // The 64 extra bytes hold a marker value, so a write past the decoded content shows up in the
    // loop at the end.
    bytes out(expected.size() + 64, 0xA5);
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    ASSERT_NE(d, nullptr);
    // Both rounds use the same decoder with no reset call between them; only the io positions go
    // back to 0. State left over from round 0 would spoil round 1.
    for (int round = 0; round < 2; ++round) {
        boot::xz_io_buffer io{in.data(), 0, in.size(), out.data(), 0, out.size()};
        EXPECT_EQ(boot::xz_decoder_step(d, &io), boot::XZ_END) << "round " << round;
        EXPECT_EQ(io.input_pos, GetParam().stream_bytes);
        EXPECT_EQ(io.output_pos, expected.size());
    }
    boot::xz_decoder_release(d);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    for (u64 i = expected.size(); i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xA5) << "written past the stream's content at " << i;
}

TEST_P(xz_made_stream, decodes_at_an_output_offset)
{
    // The window starts where output_pos stands, not at the buffer's start.
    const bytes in = read_file(fixture(GetParam().name + ".xz"));
    const bytes expected = read_file(fixture(GetParam().name + ".in"));
    bytes out(expected.size() + 13, 0x5A);
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    // Positions count from the start of the buffer, so starting at 13 with output_len at the full
    // size leaves room for exactly expected.size() bytes.
    boot::xz_io_buffer io{in.data(), 0, in.size(), out.data(), 13, out.size()};
    EXPECT_EQ(boot::xz_decoder_step(d, &io), boot::XZ_END);
    boot::xz_decoder_release(d);
    EXPECT_EQ(io.output_pos, 13 + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 13));
    // The last byte before the window must keep its fill value.
    EXPECT_EQ(out[12], 0x5A);
}

// gtest appends this to the test name, so manifest names must be unique and made of letters,
// digits and underscores.
std::string fixture_name(const ::testing::TestParamInfo<manifest_entry>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(matrix, xz_made_stream, ::testing::ValuesIn(good_fixtures()), fixture_name);

// Multi-call decoding: the window is a heap buffer of the block's
// dictionary size, so only the small-dictionary streams fit the boot heap.
struct chopped_case {
    // Names the test, while fixture names the files; several cases share one fixture and differ
    // only in the chop.
    const char* name;
    const char* fixture;
    chop_pattern chop;
};

void PrintTo(const chopped_case& c, std::ostream* os) { *os << c.name; }

class chopped_stream : public heap_test, public ::testing::WithParamInterface<chopped_case> {};

TEST_P(chopped_stream, decodes_in_pieces_like_in_one_call)
{
    const chopped_case& c = GetParam();
    const bytes in = read_file(fixture(std::string(c.fixture) + ".xz"));
    const bytes expected = read_file(fixture(std::string(c.fixture) + ".in"));
    bytes out(expected.size());
    outcome r = decode_chopped(in, out, c.chop, 16 * 1024);
    EXPECT_EQ(r.status, boot::XZ_END);
    // Here the whole input must be consumed, so a fixture used for these cases must end with its
    // first stream.
    EXPECT_EQ(r.input_pos, in.size());
    EXPECT_EQ(r.output_pos, expected.size());
    EXPECT_TRUE(out == expected) << "decoded bytes differ";
}

// decode_chopped caps a piece at what is left of the buffer, so 1u << 30 offers a smaller buffer
// whole. Input and output lists cycle separately: in the mixed case, with 4 and 3 entries, step 0
// pairs 999 with 4097 and step 4 pairs 999 with 3.
const chopped_case chopped_cases[] = {
    {"text_whole_buffers", "text_dict_4k", {{1u << 30}, {1u << 30}}},
    {"text_byte_by_byte_input", "text_dict_4k", {{1}, {1u << 30}}},
    {"text_byte_by_byte_output", "text_dict_4k", {{1u << 30}, {1}}},
    {"text_odd_pieces", "text_dict_4k", {{7, 1, 300, 21, 4096}, {13, 1, 1000, 65536, 2}}},
    {"x86_whole_buffers", "x86_dict_4k", {{1u << 30}, {1u << 30}}},
    {"x86_byte_by_byte_output", "x86_dict_4k", {{1u << 30}, {1}}},
    {"x86_odd_pieces", "x86_dict_4k", {{5, 1, 64, 3, 1000}, {3, 17, 1, 5000, 4}}},
    {"mixed_stored_chunks_in_pieces", "mixed_dict_8k", {{999, 1, 64, 20000}, {4097, 3, 70000}}},
};

INSTANTIATE_TEST_SUITE_P(growing_window, chopped_stream, ::testing::ValuesIn(chopped_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace xzt
