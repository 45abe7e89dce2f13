// Creation, release and the boot heap; the modes; multi-call stalls and
// final statuses.
#include "xz_test_support.h"

#include "decompressor/heap.h"

namespace xzt {
namespace {

using boot::XZ_CONTINUE;
using boot::XZ_CORRUPT;
using boot::XZ_END;

// Checks how a decoder uses the boot heap and how it behaves when xz_decoder_step is called
// repeatedly. The decoder_heap tests watch bump_alloc_count and alloc_cursor around creation and
// release. The multi_call tests keep their decoder in d, which TearDown releases, and move
// input_len to hand over input bit by bit. Unlike in single-call mode, positions stay where a
// failing step left them.
class decoder_heap : public heap_test {};

TEST_F(decoder_heap, state_fits_well_inside_the_boot_heap)
{
    EXPECT_LE(boot::XZ_HEAP_FOOTPRINT, boot::HEAP_SIZE / 2);
    // 14134 probabilities of two bytes each take 28268 bytes, a lower bound for the state that
    // holds them.
    EXPECT_GE(sizeof(boot::lzma2_decoder_state), 14134u * 2) << "the probabilities alone";
}

TEST_F(decoder_heap, create_takes_three_allocations_and_release_rewinds)
{
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(boot::bump_alloc_count, 3);
    EXPECT_EQ(boot::alloc_cursor - boot::heap_start, boot::XZ_HEAP_FOOTPRINT);
    boot::xz_decoder_release(d);
    EXPECT_EQ(boot::bump_alloc_count, 0);
    EXPECT_EQ(boot::alloc_cursor, boot::heap_start);
}

TEST_F(decoder_heap, running_out_at_any_allocation_gives_null_and_keeps_nothing)
{
    // Rounds the size up to a multiple of 8, as in (20 + 7) & ~7 = 24, so the limits below fall
    // between allocations.
    const u64 record = (sizeof(boot::xz_decoder) + 7) & ~u64(7);
    const u64 filter = (sizeof(boot::branch_filter_state) + 7) & ~u64(7);
    // The limits grow so that creation runs out at successive allocations; the last is the whole
    // footprint, which would fit if an exact fit were allowed.
    for (u64 room : {u64(16), record + 8, record + filter + 64, boot::XZ_HEAP_FOOTPRINT}) {
        // Each round starts from a fresh heap, and heap_start must be set before the shortened end
        // is measured from it.
        boot::heap_setup(reinterpret_cast<u64>(boot::heap_area));
        boot::heap_end = boot::heap_start + room; // the allocation ending exactly here fails too
        EXPECT_EQ(boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0), nullptr) << room;
        EXPECT_EQ(boot::bump_alloc_count, 0) << room;
    }
}

TEST_F(decoder_heap, modes_without_a_window_source_are_refused)
{
    EXPECT_EQ(boot::xz_decoder_create(boot::XZ_FIXED_WINDOW, 1u << 20), nullptr);
    EXPECT_EQ(boot::xz_decoder_create(boot::xz_call_mode(3), 1u << 20), nullptr);
    EXPECT_EQ(boot::xz_decoder_create(boot::xz_call_mode(0xFFFFFFFF), 0), nullptr);
    EXPECT_EQ(boot::bump_alloc_count, 0);
}

class multi_call : public heap_test {
protected:
    boot::xz_decoder* d = nullptr;
    void TearDown() override
    {
        // The decoder lives in the boot heap, so it goes before the base class tears down. d is
        // null when a test made no decoder or released it itself.
        if (d)
            boot::xz_decoder_release(d);
        heap_test::TearDown();
    }
};

TEST_F(multi_call, dictionary_above_the_limit)
{
    const bytes in = read_file(fixture("text_p6.xz")); // 8 MiB dictionary
    bytes out(1000);
    // Creation accepts the 1 MiB limit; the 8 MiB dictionary is only discovered when a step reads
    // the Block Header.
    d = boot::xz_decoder_create(boot::XZ_GROWING_WINDOW, 1u << 20);
    boot::xz_io_buffer io{in.data(), 0, in.size(), out.data(), 0, out.size()};
    EXPECT_EQ(boot::xz_decoder_step(d, &io), boot::XZ_OVER_LIMIT);
}

TEST_F(multi_call, window_larger_than_the_heap)
{
    const bytes in = read_file(fixture("text_p6.xz"));
    bytes out(1000);
    // The highest possible limit lets the dictionary through, so the failure comes from the
    // allocation and not from the limit check.
    d = boot::xz_decoder_create(boot::XZ_GROWING_WINDOW, ~u32(0));
    boot::xz_io_buffer io{in.data(), 0, in.size(), out.data(), 0, out.size()};
    EXPECT_EQ(boot::xz_decoder_step(d, &io), boot::XZ_NO_MEMORY);
    EXPECT_EQ(boot::bump_alloc_count, 3) << "the failed window is not counted";
}

// The second Block's dictionary is twice the first one's, so the window made for the first is too
// small for it.
TEST_F(multi_call, window_grows_for_a_later_block)
{
    stream_spec spec;
    spec.blocks = {block_spec{}, block_spec{}};
    spec.blocks[0].content = bytes(10000, 'a');
    spec.blocks[0].filter_flags = bytes{0x21, 0x01, 0x00}; // 4 KiB
    spec.blocks[1].content = bytes(20000, 'b');
    spec.blocks[1].filter_flags = bytes{0x21, 0x01, 0x02}; // 8 KiB
    const bytes in = build_stream(spec);
    bytes out(30000);
    outcome r = decode_chopped(in, out, {{333}, {1000}}, 8192);
    EXPECT_EQ(r.status, XZ_END);
    EXPECT_EQ(r.output_pos, 30000u);
    EXPECT_TRUE(out == built_content(spec));
}

TEST_F(multi_call, two_steps_without_progress_stall_and_more_input_resumes)
{
    const bytes in = read_file(fixture("text_dict_4k.xz"));
    const bytes expected = read_file(fixture("text_dict_4k.in"));
    bytes out(expected.size());
    d = boot::xz_decoder_create(boot::XZ_GROWING_WINDOW, 1u << 14);
    // Only the first 100 bytes are offered, although the whole stream is in memory; raising
    // input_len later delivers the rest.
    boot::xz_io_buffer io{in.data(), 0, 100, out.data(), 0, out.size()};
    EXPECT_EQ(boot::xz_decoder_step(d, &io), XZ_CONTINUE);
    EXPECT_EQ(io.input_pos, 100u);
    EXPECT_EQ(boot::xz_decoder_step(d, &io), XZ_CONTINUE) << "the first step without progress";
    EXPECT_EQ(boot::xz_decoder_step(d, &io), boot::XZ_STALLED);
    io.input_len = in.size();
    EXPECT_EQ(boot::xz_decoder_step(d, &io), XZ_END) << "a stall is not final";
    EXPECT_TRUE(out == expected);
}

TEST_F(multi_call, end_is_final)
{
    const bytes in = read_file(fixture("text_dict_4k.xz"));
    bytes out(300000);
    d = boot::xz_decoder_create(boot::XZ_GROWING_WINDOW, 1u << 14);
    boot::xz_io_buffer io{in.data(), 0, in.size(), out.data(), 0, out.size()};
    ASSERT_EQ(boot::xz_decoder_step(d, &io), XZ_END);
    boot::xz_io_buffer again = io;
    again.input_len = in.size();
    // A finished decoder repeats XZ_END without consuming or producing anything.
    EXPECT_EQ(boot::xz_decoder_step(d, &again), XZ_END);
    EXPECT_EQ(again.input_pos, io.input_pos);
    EXPECT_EQ(again.output_pos, io.output_pos);
}

struct sticky_case {
    const char* name;
    std::function<void(stream_spec&)> mutate;
    boot::xz_status expected;
};

TEST_F(multi_call, failures_are_final_and_positions_are_not_restored)
{
    const sticky_case cases[] = {
        {"bad_check", [](stream_spec& s) { s.blocks[0].bad_check = true; }, XZ_CORRUPT},
        {"bad_chunk", [](stream_spec& s) { s.blocks[0].lzma2 = bytes{0x02, 0x00, 0x00, 'a', 0x00}; }, XZ_CORRUPT},
        {"unsupported_filter", [](stream_spec& s) { s.blocks[0].filter_flags = bytes{0x03, 0x01, 0x16}; },
         boot::XZ_UNSUPPORTED},
    };
    for (const sticky_case& c : cases) {
        stream_spec spec;
        spec.blocks[0].content = bytes(3000, 'm');
        spec.blocks[0].filter_flags = bytes{0x21, 0x01, 0x00};
        c.mutate(spec);
        const bytes in = build_stream(spec);
        bytes out(4000);
        d = boot::xz_decoder_create(boot::XZ_GROWING_WINDOW, 1u << 14);
        boot::xz_io_buffer io{in.data(), 0, 0, out.data(), 0, out.size()};
        boot::xz_status s = XZ_CONTINUE;
        // Input arrives one byte per step, so the failure shows at the first byte that reveals it.
        // A stream that never fails leaves XZ_CONTINUE or XZ_END in s and misses the expectation.
        while (s == XZ_CONTINUE && io.input_len < in.size()) {
            io.input_len += 1;
            s = boot::xz_decoder_step(d, &io);
        }
        EXPECT_EQ(s, c.expected) << c.name;
        EXPECT_GT(io.input_pos, 0u) << c.name;
        const boot::xz_io_buffer failed = io;
        // Offering the remaining input shows that the stored failure is returned without reading
        // on.
        io.input_len = in.size();
        EXPECT_EQ(boot::xz_decoder_step(d, &io), c.expected) << c.name << ": the failure repeats";
        EXPECT_EQ(io.input_pos, failed.input_pos) << c.name;
        EXPECT_EQ(io.output_pos, failed.output_pos) << c.name;
        boot::xz_decoder_release(d);
        // Cleared so that TearDown does not release the same decoder a second time.
        d = nullptr;
    }
}

} // namespace
} // namespace xzt
