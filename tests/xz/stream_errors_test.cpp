// Every refused field of the container gives its status, in single-call
// mode with both positions back at their entry values; flipped bits and
// cut-off streams never pass as a decoded stream; the output bound holds.
#include "xz_test_support.h"

#include <functional>

namespace xzt {
namespace {

using boot::XZ_CORRUPT;
using boot::XZ_END;
using boot::XZ_NOT_XZ;
using boot::XZ_STALLED;
using boot::XZ_UNSUPPORTED;

// Feeds streams with one thing wrong to a single-call decoder and checks the status, the restored
// positions and the memory around the buffers. A mutation_case edits a default stream_spec, which
// build_stream turns into bytes; other tests take fixtures and cut them, flip their bits or
// shorten the output. The prefix and bit-flip sweeps reuse one decoder for many steps, which works
// because a single-call step starts afresh even after a failure.
struct mutation_case {
    const char* name;
    std::function<void(stream_spec&)> mutate;
    boot::xz_status expected;
};
// GoogleTest finds this by argument lookup and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const mutation_case& c, std::ostream* os) { *os << c.name; }

bytes repeated(u8 b, size_t n) { return bytes(n, b); }

// Sizes in the cases rest on the default Block: 5 content bytes in one stored chunk make 3 + 5 + 1
// = 9 compressed bytes. With a 12-byte header and a 4-byte check the unpadded size is 12 + 9 + 4 =
// 25. Changing the default spec would turn "one more" and "one less" into something else. The
// XZ_END entries show that a nearby valid value still passes.
const mutation_case mutation_cases[] = {
    // Stream Header
    {"valid_stream_decodes", [](stream_spec&) {}, XZ_END},
    {"wrong_magic", [](stream_spec& s) { s.header_magic[1] = '8'; }, XZ_NOT_XZ},
    {"wrong_magic_is_seen_before_a_wrong_header_crc",
     [](stream_spec& s) { s.header_magic[5] = 1; s.bad_header_crc = true; }, XZ_NOT_XZ},
    {"wrong_header_crc", [](stream_spec& s) { s.bad_header_crc = true; }, XZ_CORRUPT},
    {"check_crc64", [](stream_spec& s) { s.check = 4; }, XZ_UNSUPPORTED},
    {"check_sha256", [](stream_spec& s) { s.check = 10; }, XZ_UNSUPPORTED},
    {"check_reserved_id_2", [](stream_spec& s) { s.check = 2; }, XZ_UNSUPPORTED},
    {"check_type_above_15", [](stream_spec& s) { s.check = 16; }, XZ_UNSUPPORTED},
    {"nonzero_first_stream_flags_byte", [](stream_spec& s) { s.flags0 = 1; }, XZ_UNSUPPORTED},
    {"check_none_decodes", [](stream_spec& s) { s.check = 0; }, XZ_END},
    {"no_blocks_decodes_to_nothing", [](stream_spec& s) { s.blocks.clear(); }, XZ_END},
    {"no_blocks_without_check_decodes", [](stream_spec& s) { s.blocks.clear(); s.check = 0; }, XZ_END},
    {"two_blocks_x86_then_plain",
     [](stream_spec& s) { s.blocks = {block_spec{}, block_spec{}}; s.blocks[0].x86 = true; }, XZ_END},
    // Block Header
    {"three_filters", [](stream_spec& s) { s.blocks[0].block_flags_or = 0x02; }, XZ_UNSUPPORTED},
    {"four_filters", [](stream_spec& s) { s.blocks[0].block_flags_or = 0x03; }, XZ_UNSUPPORTED},
    {"reserved_block_flag", [](stream_spec& s) { s.blocks[0].block_flags_or = 0x20; }, XZ_UNSUPPORTED},
    {"first_filter_not_x86",
     [](stream_spec& s) { s.blocks[0].x86 = true; s.blocks[0].filter_flags = bytes{0x05, 0x00, 0x21, 0x01, 0x16}; },
     XZ_UNSUPPORTED},
    {"x86_start_offset",
     [](stream_spec& s) {
         s.blocks[0].x86 = true;
         // Filter 0x04 with four property bytes, a little-endian start offset of 16, followed by a
         // normal LZMA2 entry.
         s.blocks[0].filter_flags = bytes{0x04, 0x04, 0x10, 0, 0, 0, 0x21, 0x01, 0x16};
     },
     XZ_UNSUPPORTED},
    {"last_filter_not_lzma2", [](stream_spec& s) { s.blocks[0].filter_flags = bytes{0x03, 0x01, 0x16}; },
     XZ_UNSUPPORTED},
    {"lzma2_properties_size_2", [](stream_spec& s) { s.blocks[0].filter_flags = bytes{0x21, 0x02, 0x16, 0x00}; },
     XZ_UNSUPPORTED},
    {"dictionary_property_40", [](stream_spec& s) { s.blocks[0].filter_flags = bytes{0x21, 0x01, 40}; },
     XZ_UNSUPPORTED},
    {"dictionary_property_39_decodes", [](stream_spec& s) { s.blocks[0].filter_flags = bytes{0x21, 0x01, 39}; },
     XZ_END},
    {"nonzero_header_padding",
     [](stream_spec& s) { s.blocks[0].header_padding_byte = 1; s.blocks[0].extra_header_padding = 4; },
     XZ_UNSUPPORTED},
    {"zero_header_padding_decodes", [](stream_spec& s) { s.blocks[0].extra_header_padding = 8; }, XZ_END},
    {"wrong_block_header_crc", [](stream_spec& s) { s.blocks[0].bad_header_crc = true; }, XZ_CORRUPT},
    {"x86_filter_entry_too_short",
     [](stream_spec& s) {
         s.blocks[0].x86 = true;
         // Without the unpacked size, the header is a size byte, a flags byte, the packed size and
         // 0x04. That is already a multiple of four, so no zero padding follows that could be read
         // as the missing properties size.
         s.blocks[0].write_unpacked = false;
         s.blocks[0].filter_flags = bytes{0x04};
     },
     XZ_UNSUPPORTED},
    {"lzma2_filter_entry_too_short",
     [](stream_spec& s) { s.blocks[0].write_unpacked = false; s.blocks[0].filter_flags = bytes{0x21}; }, XZ_CORRUPT},
    {"lzma2_dictionary_byte_missing",
     [](stream_spec& s) {
         // Dropping both sizes leaves size byte, flags byte, 0x21 and 0x01, again four bytes
         // without padding, so the dictionary byte is really absent.
         s.blocks[0].write_packed = s.blocks[0].write_unpacked = false;
         s.blocks[0].filter_flags = bytes{0x21, 0x01};
     },
     XZ_CORRUPT},
    {"ten_byte_multibyte_integer",
     [](stream_spec& s) {
         // Nine bytes with the continuation bit set push the integer to a tenth byte, one more
         // than the format allows.
         bytes f = repeated(0x80, 9);
         f.push_back(0x01);
         s.blocks[0].packed_field = f;
     },
     XZ_CORRUPT},
    {"multibyte_integer_ending_in_a_zero_byte", [](stream_spec& s) { s.blocks[0].packed_field = bytes{0x8D, 0x00}; },
     XZ_CORRUPT},
    {"declared_compressed_size_one_more", [](stream_spec& s) { s.blocks[0].packed_value = 10; }, XZ_CORRUPT},
    {"declared_compressed_size_one_less", [](stream_spec& s) { s.blocks[0].packed_value = 8; }, XZ_CORRUPT},
    {"declared_uncompressed_size_one_more", [](stream_spec& s) { s.blocks[0].unpacked_value = 6; }, XZ_CORRUPT},
    {"declared_uncompressed_size_one_less", [](stream_spec& s) { s.blocks[0].unpacked_value = 4; }, XZ_CORRUPT},
    {"absent_sizes_are_not_compared",
     [](stream_spec& s) { s.blocks[0].write_packed = s.blocks[0].write_unpacked = false; }, XZ_END},
    // Block Padding and Check
    {"nonzero_block_padding", [](stream_spec& s) { s.blocks[0].block_padding_byte = 0x01; }, XZ_CORRUPT},
    {"wrong_block_check", [](stream_spec& s) { s.blocks[0].bad_check = true; }, XZ_CORRUPT},
    // Index
    {"record_count_above_block_count", [](stream_spec& s) { s.record_count_field = varint(2); }, XZ_CORRUPT},
    {"record_count_zero_with_one_block", [](stream_spec& s) { s.record_count_field = varint(0); }, XZ_CORRUPT},
    {"index_unpadded_size_differs",
     [](stream_spec& s) {
         s.blocks = {block_spec{}, block_spec{}};
         // The first record stays as built; the second claims an unpadded size of 26 where the
         // Block has 25.
         s.record_overrides = {std::nullopt, std::pair<u64, u64>{26, 5}};
     },
     XZ_CORRUPT},
    {"index_uncompressed_size_differs",
     [](stream_spec& s) { s.record_overrides = {std::pair<u64, u64>{25, 6}}; }, XZ_CORRUPT},
    {"index_records_swapped_between_blocks",
     [](stream_spec& s) {
         s.blocks = {block_spec{}, block_spec{}};
         s.blocks[1].content = bytes(300, 'x');
         // Totals agree, the order does not.
         s.record_overrides = {std::pair<u64, u64>{25, 300}, std::pair<u64, u64>{25, 5}};
     },
     XZ_CORRUPT},
    {"nonzero_index_padding",
     [](stream_spec& s) { s.blocks[0].content = bytes(200, 'p'); s.index_padding_byte = 1; }, XZ_CORRUPT},
    {"wrong_index_crc", [](stream_spec& s) { s.bad_index_crc = true; }, XZ_CORRUPT},
    // Stream Footer
    {"footer_magic_not_yz", [](stream_spec& s) { s.footer_magic = {'Y', 'Y'}; }, XZ_CORRUPT},
    {"wrong_footer_crc", [](stream_spec& s) { s.bad_footer_crc = true; }, XZ_CORRUPT},
    {"backward_size_off_by_one", [](stream_spec& s) { s.backward_size = 2; }, XZ_CORRUPT},
    {"footer_check_type_differs", [](stream_spec& s) { s.footer_check = 0; }, XZ_CORRUPT},
    {"footer_first_flags_byte_nonzero", [](stream_spec& s) { s.footer_flags0 = 1; }, XZ_CORRUPT},
};

class built_stream : public heap_test, public ::testing::WithParamInterface<mutation_case> {};

TEST_P(built_stream, gives_its_status_with_positions_restored)
{
    stream_spec spec;
    GetParam().mutate(spec);
    const bytes in = build_stream(spec);
    const bytes content = built_content(spec);
    // Sixteen spare bytes make sure that a lack of output room never decides the status.
    bytes out(content.size() + 16);
    outcome r = decode_single(in, out);
    EXPECT_EQ(r.status, GetParam().expected);
    if (GetParam().expected == XZ_END) {
        // Success means that the Index and Stream Footer were consumed as well, not just the
        // Blocks.
        EXPECT_EQ(r.input_pos, in.size());
        EXPECT_EQ(r.output_pos, content.size());
        EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin()));
    } else {
        EXPECT_EQ(r.input_pos, 0u);
        EXPECT_EQ(r.output_pos, 0u);
    }
}

// Case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(fields, built_stream, ::testing::ValuesIn(mutation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Streams that xz writes with settings outside the supported subset.
class refused_xz_stream : public heap_test,
                          public ::testing::WithParamInterface<std::pair<std::string, boot::xz_status>> {};

TEST_P(refused_xz_stream, is_refused_with_its_status)
{
    const bytes in = read_file(fixture(GetParam().first + ".xz"));
    bytes out(4096);
    outcome r = decode_single(in, out);
    EXPECT_EQ(r.status, GetParam().second);
    EXPECT_EQ(r.input_pos, 0u);
    EXPECT_EQ(r.output_pos, 0u);
}

INSTANTIATE_TEST_SUITE_P(xz_made, refused_xz_stream, ::testing::ValuesIn(negative_fixtures()),
                         [](const auto& info) { return info.param.first; });

class input_end : public heap_test {};

TEST_F(input_end, empty_input_is_corrupt)
{
    bytes out(16);
    outcome r = decode_single({}, out);
    // A single call can get no further input, so running out is reported as corruption rather than
    // as XZ_CONTINUE.
    EXPECT_EQ(r.status, XZ_CORRUPT);
    EXPECT_EQ(r.input_pos, 0u);
}

// Every prefix of a stream ends early: XZ_CORRUPT, positions back at their
// entry values, and no read past the prefix (it ends at a guard page).
TEST_F(input_end, every_prefix_of_a_stream_is_corrupt)
{
    stream_spec two_blocks;
    two_blocks.blocks = {block_spec{}, block_spec{}};
    two_blocks.blocks[1].content = bytes(70000, 'q'); // two stored chunks
    // The x86 filter on the second Block also takes the cuts through a filtered Block.
    two_blocks.blocks[1].x86 = true;
    const std::pair<const char*, bytes> streams[] = {
        {"small_text", read_file(fixture("small_text.xz"))},
        {"small_x86", read_file(fixture("small_x86.xz"))},
        {"built_two_blocks", build_stream(two_blocks)},
    };
    for (const auto& [name, whole] : streams) {
        guarded_buffer input(whole.size());
        bytes out(80000);
        boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
        // The full length is left out, since the whole stream would decode.
        for (u64 n = 0; n < whole.size(); ++n) {
            // The built stream is mostly stored bytes: all cuts near its
            // fields, a sample of those inside the data.
            if (whole.size() > 10000 && n > 256 && n + 256 < whole.size() && n % 61 != 0)
                continue;
            // Puts the prefix at the end of the buffer, against the guard page: for a 100-byte
            // stream and n = 30 it starts at offset 70. Reading one byte too many then faults.
            u8* start = input.data() + whole.size() - n;
            std::copy(whole.begin(), whole.begin() + n, start);
            boot::xz_io_buffer io{start, 0, n, out.data(), 0, out.size()};
            ASSERT_EQ(boot::xz_decoder_step(d, &io), XZ_CORRUPT) << name << " cut at " << n;
            ASSERT_EQ(io.input_pos, 0u);
            ASSERT_EQ(io.output_pos, 0u);
        }
        boot::xz_decoder_release(d);
    }
}

// Positions of the first range-decoder byte of each LZMA chunk, found by
// walking the chunk sequence of each block (test-side parse of the format).
std::vector<u64> first_range_bytes(const bytes& s)
{
    // Needs a complete valid stream with CRC32 checks, because the walk trusts every size field it
    // meets.
    std::vector<u64> out;
    // The Stream Header is 12 bytes long, so the first Block starts here.
    u64 p = 12;
    while (s[p] != 0) { // a Block Header, not the Index Indicator
        // The size byte counts four-byte units minus one: 2 means (2 + 1) * 4 = 12 bytes, CRC
        // included.
        p += (u64(s[p]) + 1) * 4;
        const u64 data_start = p;
        for (u8 c; (c = s[p]) != 0;) {
            if (c >= 0x80) {
                u64 packed = (u64(s[p + 3]) << 8) + s[p + 4] + 1;
                // Chunks from 0xC0 up carry a properties byte and so have six header bytes, the
                // others five. After this step p is at the first range-decoder byte.
                p += c >= 0xC0 ? 6 : 5;
                out.push_back(p);
                p += packed;
            } else {
                // A stored chunk is three header bytes and the data, whose size is again stored
                // minus one.
                p += 3 + (u64(s[p + 1]) << 8) + s[p + 2] + 1;
            }
        }
        ++p;
        // Block Padding brings the compressed data to a multiple of four: 9 bytes of chunks are
        // followed by 3 of padding.
        while ((p - data_start) % 4)
            ++p;
        p += 4; // CRC32 check
    }
    return out;
}

class damaged_stream : public heap_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(damaged_stream, no_single_bit_flip_decodes)
{
    const bytes original = read_file(fixture(std::string(GetParam()) + ".xz"));
    const u64 size = read_file(fixture(std::string(GetParam()) + ".in")).size();
    const std::vector<u64> ignored = first_range_bytes(original);
    // An empty list would mean that the fixture has no LZMA chunk and the exception below is never
    // exercised.
    ASSERT_FALSE(ignored.empty());
    guarded_buffer input(original.size());
    std::copy(original.begin(), original.end(), input.data());
    // Exactly as large as the content, so a damaged stream that makes the decoder write further
    // hits the guard page.
    guarded_buffer output(size);
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    for (u64 byte = 0; byte < original.size(); ++byte) {
        const bool is_ignored = std::find(ignored.begin(), ignored.end(), byte) != ignored.end();
        for (int bit = 0; bit < 8; ++bit) {
            input.data()[byte] ^= u8(1 << bit);
            boot::xz_io_buffer io{input.data(), 0, original.size(), output.data(), 0, size};
            boot::xz_status s = boot::xz_decoder_step(d, &io);
            // The same XOR restores the byte before any check or continue, so each round differs
            // from the original in one bit only.
            input.data()[byte] ^= u8(1 << bit);
            if (is_ignored) {
                // These flips must still decode, which also shows that earlier failures leave
                // nothing behind in the shared decoder.
                ASSERT_EQ(s, XZ_END) << "the first range-decoder byte is not looked at, byte " << byte;
                continue;
            }
            ASSERT_NE(s, XZ_END) << "flip of bit " << bit << " in byte " << byte << " went unnoticed";
            ASSERT_EQ(io.input_pos, 0u);
            ASSERT_EQ(io.output_pos, 0u);
        }
    }
    boot::xz_decoder_release(d);
}

INSTANTIATE_TEST_SUITE_P(sweep, damaged_stream, ::testing::Values("small_text", "small_x86"));

// Output bound: a too-small output gives XZ_STALLED while input remains,
// and nothing is written at or beyond output_len.
struct bound_case {
    const char* name;
    const char* fixture;
    u64 short_by; // output_len = content size - short_by (all of it when larger)
};
void PrintTo(const bound_case& c, std::ostream* os) { *os << c.name; }

class output_bound : public heap_test, public ::testing::WithParamInterface<bound_case> {};

TEST_P(output_bound, stalls_without_writing_past_output_len)
{
    const bytes in = read_file(fixture(std::string(GetParam().fixture) + ".xz"));
    const u64 size = read_file(fixture(std::string(GetParam().fixture) + ".in")).size();
    // The comparison comes first because the unsigned subtraction would wrap; ~u64(0) therefore
    // gives an output length of 0.
    const u64 len = GetParam().short_by >= size ? 0 : size - GetParam().short_by;
    // The marker bytes reach 64 past the content, so writes in the withheld part and beyond the
    // full size both show.
    bytes out(size + 64, 0xC3);
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    boot::xz_io_buffer io{in.data(), 0, in.size(), out.data(), 0, len};
    EXPECT_EQ(boot::xz_decoder_step(d, &io), XZ_STALLED);
    boot::xz_decoder_release(d);
    // Bytes before len may have been written by now, but the position still goes back to its entry
    // value.
    EXPECT_EQ(io.input_pos, 0u);
    EXPECT_EQ(io.output_pos, 0u);
    for (u64 i = len; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xC3) << "byte " << i << " written past output_len " << len;
}

// The cases reach the bound by different ways of writing output: LZMA symbols, stored copies, long
// matches and the x86 filter. Five bytes is the length of one CALL or JMP with its displacement.
const bound_case bound_cases[] = {
    {"lzma_one_byte_short", "text_p6", 1},
    {"lzma_half", "text_p6", 150000},
    {"lzma_no_room", "text_p6", ~u64(0)},
    {"stored_chunks_one_byte_short", "random_stored", 1},
    {"x86_filtered_one_byte_short", "x86_p6", 1},
    {"x86_filtered_five_bytes_short", "x86_p6", 5},
    {"long_matches_one_byte_short", "zeros_multi_chunk", 1},
    {"later_block_short", "mixed_blocks_with_sizes", 1000},
};

INSTANTIATE_TEST_SUITE_P(single_call, output_bound, ::testing::ValuesIn(bound_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace xzt
