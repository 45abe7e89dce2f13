// The LZMA2 chunk layer alone, over bare chunk sequences (`xz --format=raw`)
// and chunks built around them; the LZMA window operations it relies on.
#include "xz_test_support.h"

namespace xzt {
namespace {

using boot::XZ_CONTINUE;
using boot::XZ_CORRUPT;
using boot::XZ_END;
using boot::XZ_UNSUPPORTED;

// Drives lzma2_decode_chunks without any Stream or Block Header, then the window and model
// functions beneath it. run_chunks makes a fresh decoder, resets it and returns the status with
// both positions; raw_chunks passes it whole fixtures, chunk_layer mostly edited copies of one
// real chunk. The window fixture calls the lower functions directly and sets write_pos, filled,
// stop and rc by hand, so its tests also depend on what those fields mean.
constexpr u8 DICT_8MIB = 22;

struct chunk_outcome {
    boot::xz_status status;
    u64 input_pos;
    u64 output_pos;
};

// One call of the chunk layer over in (against a guard page) after a
// Block Header's reset, in single-call mode.
chunk_outcome run_chunks(const bytes& in, bytes& out)
{
    guarded_buffer input(in.size());
    std::copy(in.begin(), in.end(), input.data());
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    EXPECT_EQ(boot::lzma2_block_reset(d->chunk_decoder, DICT_8MIB), XZ_CONTINUE);
    boot::xz_io_buffer io{input.data(), 0, in.size(), out.data(), 0, out.size()};
    boot::xz_status s = boot::lzma2_decode_chunks(d->chunk_decoder, &io);
    // Several tests call this in a loop, so each run gives its heap memory back before the next
    // one creates a decoder.
    boot::xz_decoder_release(d);
    return {s, io.input_pos, io.output_pos};
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class raw_chunks : public heap_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(raw_chunks, xz_made_sequence_decodes_to_its_end_marker)
{
    const bytes in = read_file(fixture(std::string(GetParam()) + ".lzma2"));
    const bytes expected = read_file(fixture(std::string(GetParam()) + ".in"));
    bytes out(expected.size());
    chunk_outcome r = run_chunks(in, out);
    EXPECT_EQ(r.status, XZ_END);
    // The end marker counts as consumed input, so the position must reach the very end.
    EXPECT_EQ(r.input_pos, in.size());
    EXPECT_EQ(r.output_pos, expected.size());
    EXPECT_TRUE(out == expected);
}

INSTANTIATE_TEST_SUITE_P(xz_made, raw_chunks,
                         ::testing::Values("text_p6", "random_stored", "zeros_multi_chunk", "mixed_lzma2",
                                           "small_text_lc0"));

// Chunks around one real LZMA chunk: small_text_lc0.lzma2 is a single
// 0xE0 chunk with lc = lp = pb = 0, so its symbols do not depend on the
// window position or the previous byte and it decodes after other data.
class chunk_layer : public heap_test {
protected:
    const bytes lzma = read_file(fixture("small_text_lc0.lzma2"));
    const bytes text = read_file(fixture("small_text.in"));

    bytes with_control(u8 control) const
    {
        bytes c = lzma;
        // The low five bits hold the top bits of the unpacked size and must survive; only the
        // chunk type in the upper three changes.
        c[0] = u8(control | (c[0] & 0x1F));
        return c;
    }
    bytes without_properties(u8 control) const // for 0x80-0xBF chunks
    {
        bytes c = with_control(control);
        // Chunks below 0xC0 have a five-byte header, so the properties byte at index 5 is taken
        // out and the data moves up.
        c.erase(c.begin() + 5);
        return c;
    }
    // The field is big-endian and holds the size minus one: bytes 0x01 0x2C mean 256 + 44 + 1 =
    // 301.
    u64 packed_size() const { return (u64(lzma[3]) << 8) + lzma[4] + 1; }
};

TEST_F(chunk_layer, sample_chunk_is_one_full_lzma_chunk)
{
    ASSERT_GE(lzma[0], 0xE0);
    EXPECT_EQ(lzma[5], 0x00) << "lc 0, lp 0, pb 0";
    EXPECT_EQ(6 + packed_size() + 1, lzma.size()) << "one chunk, then the end marker";
    // The byte is (pb * 5 + lp) * 9 + lc, so 0x5D = 93 = (2 * 5 + 0) * 9 + 3.
    EXPECT_EQ(read_file(fixture("text_p6.lzma2"))[5], 0x5D) << "lc 3, lp 0, pb 2 is the usual choice";
}

TEST_F(chunk_layer, control_bytes_and_resets)
{
    // Control 0x01 is a stored chunk that resets the window; the next two bytes are the size minus
    // one, so 0x00 0x00 announces one byte.
    const bytes stored_a{0x01, 0x00, 0x00, 'A'};
    // The cases follow two rules: the first chunk must reset the window (0x01 or 0xE0 and up), and
    // the first LZMA chunk must bring properties (0xC0 and up). A stored chunk satisfies the first
    // rule but not the second.
    const struct {
        const char* name;
        bytes in;
        boot::xz_status expected;
        bytes output;
    } cases[] = {
        {"end_marker_first_ends_with_nothing", {0x00}, XZ_END, {}},
        {"stored_without_window_reset_first", {0x02, 0x00, 0x00, 'A', 0x00}, XZ_CORRUPT, {}},
        {"lzma_0x80_first", concat({with_control(0x80)}), XZ_CORRUPT, {}},
        {"lzma_0xA0_first", concat({with_control(0xA0)}), XZ_CORRUPT, {}},
        {"lzma_0xC0_first", concat({with_control(0xC0)}), XZ_CORRUPT, {}},
        {"invalid_control_0x03", {0x01, 0x00, 0x00, 'A', 0x03}, XZ_CORRUPT, {}},
        {"invalid_control_0x7F", {0x01, 0x00, 0x00, 'A', 0x7F}, XZ_CORRUPT, {}},
        {"stored_then_lzma_without_properties", concat({stored_a, without_properties(0x80)}), XZ_CORRUPT, {}},
        {"stored_then_state_reset_without_properties", concat({stored_a, without_properties(0xA0)}), XZ_CORRUPT, {}},
        {"stored_then_new_properties_keeps_the_window", concat({stored_a, with_control(0xC0)}), XZ_END,
         concat({{'A'}, text})},
        {"stored_then_window_reset", concat({stored_a, lzma}), XZ_END, concat({{'A'}, text})},
        {"two_stored_chunks", {0x01, 0x00, 0x01, 'A', 'B', 0x02, 0x00, 0x00, 'C', 0x00}, XZ_END, {'A', 'B', 'C'}},
        {"lzma_then_state_continuing_chunk_needs_no_properties",
         concat({bytes(lzma.begin(), lzma.end() - 1), {0x01, 0x00, 0x00, 'Z', 0x00}}), XZ_END,
         concat({text, {'Z'}})},
    };
    for (const auto& c : cases) {
        // Eight spare bytes keep a full output from being the reason a case stops.
        bytes out(c.output.size() + 8);
        chunk_outcome r = run_chunks(c.in, out);
        EXPECT_EQ(r.status, c.expected) << c.name;
        if (c.expected == XZ_END) {
            EXPECT_EQ(r.input_pos, c.in.size()) << c.name;
            EXPECT_EQ(r.output_pos, c.output.size()) << c.name;
            EXPECT_TRUE(std::equal(c.output.begin(), c.output.end(), out.begin())) << c.name;
        }
    }
}

TEST_F(chunk_layer, properties_byte_limits)
{
    // Each value breaks one limit of (pb * 5 + lp) * 9 + lc. 225 would need pb 5, one above the
    // maximum; 13 is lp 1 with lc 4, and 37 is lp 4 with lc 1, both with lc + lp = 5 where 4 is
    // the most allowed.
    const struct {
        const char* name;
        u8 properties;
    } refused[] = {{"above_224", 225}, {"lc4_lp1", 13}, {"lc0_lp4_plus_lc1", 4 * 9 + 1}, {"all_ones", 0xFF}};
    for (const auto& c : refused) {
        bytes in = lzma;
        in[5] = c.properties;
        bytes out(text.size());
        EXPECT_EQ(run_chunks(in, out).status, XZ_CORRUPT) << c.name;
    }
}

TEST_F(chunk_layer, packed_size_below_five_is_refused_before_the_data)
{
    for (u8 packed = 1; packed <= 4; ++packed) {
        // The header announces 0x00FF + 1 = 256 unpacked bytes and the given packed size. The
        // range decoder alone takes five bytes to start, so fewer can never be valid.
        bytes in{0xE0, 0x00, 0xFF, 0x00, u8(packed - 1), 0x5D};
        in.resize(64, 0x00);
        bytes out(256);
        chunk_outcome r = run_chunks(in, out);
        EXPECT_EQ(r.status, XZ_CORRUPT) << "packed size " << int(packed);
        EXPECT_EQ(r.input_pos, 6u) << "no byte of the data is read";
    }
}

TEST_F(chunk_layer, declared_packed_size_must_match_the_coded_data)
{
    for (int delta : {+1, -1}) {
        bytes in = lzma;
        // The field stores the size minus one, so the sample's own value is packed_size() - 1 and
        // delta moves it by one byte either way.
        u64 packed = packed_size() - 1 + delta;
        in[3] = u8(packed >> 8);
        in[4] = u8(packed);
        in.push_back(0x00); // the larger size may take the end marker as data
        bytes out(text.size());
        EXPECT_EQ(run_chunks(in, out).status, XZ_CORRUPT) << "packed size off by " << delta;
    }
}

TEST_F(chunk_layer, chunk_ending_inside_a_match_is_corrupt)
{
    bytes in = read_file(fixture("zeros_multi_chunk.lzma2"));
    // The first chunk of all-zero data is one literal followed by long
    // repeated matches; one byte less ends it inside one.
    u64 unpacked = ((u64(in[0] & 0x1F) << 16) | (u64(in[1]) << 8) | in[2]);
    ASSERT_GT(unpacked, 1000u);
    // The header holds the size minus one, and lowering that by one shortens the chunk by one
    // byte. All three parts are written back because a borrow can cross them, as from 0x010000 to
    // 0x00FFFF.
    --unpacked;
    in[0] = u8((in[0] & 0xE0) | (unpacked >> 16));
    in[1] = u8(unpacked >> 8);
    in[2] = u8(unpacked);
    bytes out(3000000);
    EXPECT_EQ(run_chunks(in, out).status, XZ_CORRUPT);
}

TEST_F(chunk_layer, first_range_decoder_byte_is_not_looked_at)
{
    for (u8 v : {0x00, 0x01, 0x80, 0xFF}) {
        bytes in = lzma;
        // Index 6 follows the six-byte header. Five bytes are shifted into a 32-bit code, so the
        // first one drops out again and its value cannot matter.
        in[6] = v;
        bytes out(text.size());
        chunk_outcome r = run_chunks(in, out);
        EXPECT_EQ(r.status, XZ_END) << int(v);
        EXPECT_TRUE(out == text);
    }
}

TEST_F(chunk_layer, first_symbol_a_match_is_corrupt)
{
    // A code value of all ones decodes a 1 for every bit at probability
    // one half: is_match is 1 before any byte is in the window.
    bytes in{0xE0, 0x00, 0xFF, 0x00, 0x1F, 0x5D, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    in.resize(6 + 32 + 8, 0xFF);
    bytes out(256);
    EXPECT_EQ(run_chunks(in, out).status, XZ_CORRUPT);
}

TEST_F(chunk_layer, input_cut_inside_a_chunk_asks_for_more)
{
    // The cuts fall inside the header, right after it, within the five starting bytes and in the
    // data; size - 2 drops the end marker and the last data byte. This layer reports missing input
    // as XZ_CONTINUE, and the single-call caller turns it into a failure.
    for (u64 cut : {u64(1), u64(3), u64(5), u64(6), u64(9), u64(40), lzma.size() / 2, lzma.size() - 2}) {
        bytes in(lzma.begin(), lzma.begin() + cut);
        bytes out(text.size());
        EXPECT_EQ(run_chunks(in, out).status, XZ_CONTINUE) << "cut at " << cut;
    }
}

TEST_F(chunk_layer, dictionary_sizes_from_the_property_byte)
{
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    const struct {
        u8 property;
        u32 size;
    } sizes[] = {{0, 4096}, {1, 6144}, {2, 8192}, {0x16, 8u << 20}, {0x1A, 32u << 20}, {39, 3u << 30}};
    for (const auto& c : sizes) {
        // An even property p means 2 << (p / 2 + 11) and an odd one 3 << (p / 2 + 11): 1 gives 3
        // << 11 = 6144 and 39 gives 3 << 30. Single-call mode uses the output as its window, so
        // even 3 GiB allocates nothing.
        EXPECT_EQ(boot::lzma2_block_reset(d->chunk_decoder, c.property), XZ_CONTINUE);
        EXPECT_EQ(d->chunk_decoder->window.dict_size, c.size) << int(c.property);
    }
    EXPECT_EQ(boot::lzma2_block_reset(d->chunk_decoder, 40), XZ_UNSUPPORTED);
    boot::xz_decoder_release(d);
}

// ---- window operations -----------------------------------------------------

class window : public heap_test {
protected:
    void SetUp() override
    {
        heap_test::SetUp();
        d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
        s = d->chunk_decoder;
        boot::lzma2_block_reset(s, 0); // 4 KiB dictionary
        io = {nullptr, 0, 0, buffer, 0, sizeof buffer};
        // Ties the window to the output buffer, so everything the window functions write can be
        // read straight from buffer.
        boot::lz_window_reset(&s->window, &io);
    }
    void TearDown() override
    {
        boot::xz_decoder_release(d);
        heap_test::TearDown();
    }
    void put(const char* text)
    {
        for (; *text; ++text)
            buffer[s->window.write_pos++] = u8(*text);
        // filled limits how far back a match may reach; without this update the bytes just placed
        // could not be referenced.
        s->window.filled = s->window.write_pos;
    }
    std::string written() const { return std::string(reinterpret_cast<const char*>(buffer), s->window.write_pos); }

    boot::xz_decoder* d;
    boot::lzma2_decoder_state* s;
    boot::xz_io_buffer io;
    u8 buffer[8192] = {};
};

TEST_F(window, distance_zero_repeats_the_last_byte)
{
    put("aX");
    s->window.stop = 100;
    // Distances are stored minus one: 0 is the byte just written. Each copied X becomes the source
    // of the next.
    u32 len = 5;
    EXPECT_TRUE(boot::lz_window_repeat(&s->window, &len, 0));
    EXPECT_EQ(written(), "aXXXXXX");
    EXPECT_EQ(len, 0u);
}

TEST_F(window, overlapping_match_repeats_its_period)
{
    put("abc");
    s->window.stop = 100;
    // Distance 2 reaches three bytes back, and the length exceeds that, so the copy must go on
    // reading bytes it has just written: "abc" gains "abcabca".
    u32 len = 7;
    EXPECT_TRUE(boot::lz_window_repeat(&s->window, &len, 2));
    EXPECT_EQ(written(), "abcabcabca");
}

TEST_F(window, distance_must_stay_below_filled_and_dict_size)
{
    // Fills exactly one dictionary, so distance 4095 names the oldest byte still allowed.
    std::string fill(4096, 'k');
    put(fill.c_str());
    s->window.stop = 5000;
    u32 len = 2;
    EXPECT_FALSE(boot::lz_window_repeat(&s->window, &len, 4096)) << "distance = dict_size";
    EXPECT_EQ(len, 2u) << "nothing copied";
    EXPECT_TRUE(boot::lz_window_repeat(&s->window, &len, 4095)) << "distance = dict_size - 1";
    // Starts over with an empty window: now the two bytes present set the limit, far below the
    // dictionary size.
    boot::lz_window_reset(&s->window, &io);
    put("ab");
    len = 1;
    EXPECT_FALSE(boot::lz_window_repeat(&s->window, &len, 2)) << "reaches before the first byte";
}

TEST_F(window, match_past_stop_stays_pending_and_is_finished_first)
{
    put("xyz");
    // Only 5 - 3 = 2 of the 6 bytes fit before stop, which leaves 4 pending.
    s->window.stop = 5;
    s->model.pending_len = 6;
    // The pending match is resumed with rep[0] as its distance, so it must equal the distance of
    // the first call.
    s->model.rep[0] = 2;
    EXPECT_TRUE(boot::lz_window_repeat(&s->window, &s->model.pending_len, 2));
    EXPECT_EQ(written(), "xyzxy");
    EXPECT_EQ(s->model.pending_len, 4u);

    // The next symbol loop finishes it before decoding anything: here no
    // symbol may start (feed_limit below feed_pos).
    const u8 feed[32] = {};
    s->rc = {~u32(0), 0, 0, feed, 1, 0};
    s->window.stop = 20;
    EXPECT_TRUE(boot::lzma_decode_symbols(s));
    EXPECT_EQ(written(), "xyzxyzxyz");
    EXPECT_EQ(s->model.pending_len, 0u);
}

TEST_F(window, model_reset_sets_every_probability_to_one_half)
{
    // Every field gets a value the reset has to replace, so one it leaves alone shows up below.
    for (auto& p : s->model.probs)
        p = 7;
    s->model.rep[2] = 9;
    s->model.state = 11;
    s->rc.code = 5;
    boot::lzma_model_reset(s);
    for (u16 p : s->model.probs)
        ASSERT_EQ(p, 0x400);
    EXPECT_EQ(s->model.rep[2], 0u);
    EXPECT_EQ(s->model.state, 0u);
    EXPECT_EQ(s->rc.range, 0xFFFFFFFFu);
    EXPECT_EQ(s->rc.code, 0u);
    // Five bytes must be read again before the next chunk's first bit can be decoded.
    EXPECT_EQ(s->rc.init_left, 5u);
}

} // namespace
} // namespace xzt
