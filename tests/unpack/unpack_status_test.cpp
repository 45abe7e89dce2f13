// unpack_kernel_image against a scripted decoder: every status gives its
// message through the reporter, after the decoder was released, and the
// step sees the payload, the packed length and the unpacked length as its
// output bound.
#include "support/unpack_support.h"

#include "decompressor/unpack.h"
#include "sim/layout.h"
#include "xz/xz.h"

namespace unpack_testing {
namespace {

constexpr u64 OUTPUT = 0x8000000;
// Serves as the build constant, the size of the mapped output and the default scripted output
// position, so the three agree unless a test changes one.
constexpr u32 UNPACKED_LENGTH = 0x1234;

// The defaults describe a decoder that succeeds: it is created, ends the stream and fills the
// output exactly. Each test changes just the field that should make unpacking fail. The object is
// global because the free functions below have no other way to reach it.
struct scripted_decoder {
    bool create_fails = false;
    u32 status = XZ_END;
    u64 output_pos = UNPACKED_LENGTH;
    // Decoder calls and reports share one list, which is what lets a test check their order
    // relative to each other.
    std::vector<std::string> events;
    xz_io_buffer seen{};
} script;

void record_report(const char* message) { script.events.push_back(std::string("report ") + message); }

} // namespace
} // namespace unpack_testing

// The decoder's interface, answered by the script.
namespace boot {
struct xz_decoder {
    int unused;
};
u32 crc32_table[256];
void crc32_table_fill() { unpack_testing::script.events.push_back("fill"); }
xz_decoder* xz_decoder_create(xz_call_mode mode, u32 dict_max)
{
    auto& s = unpack_testing::script;
    s.events.push_back("create " + std::to_string(mode) + " " + std::to_string(dict_max));
    static xz_decoder decoder;
    return s.create_fails ? nullptr : &decoder;
}
xz_status xz_decoder_step(xz_decoder*, xz_io_buffer* io)
{
    auto& s = unpack_testing::script;
    s.events.push_back("step");
    // The copy must come before output_pos is overwritten; otherwise the test would see the
    // scripted position instead of the 0 the caller passed in.
    s.seen = *io;
    io->output_pos = s.output_pos;
    // The cast lets numbers without an enumerator, such as 9, reach the caller's status handling.
    return xz_status(s.status);
}
void xz_decoder_release(xz_decoder*) { unpack_testing::script.events.push_back("release"); }
} // namespace boot

namespace unpack_testing {
namespace {

class unpack_status_test : public machine_test {
protected:
    void SetUp() override
    {
        machine_test::SetUp();
        // The script outlives a test, so old events and overrides have to be dropped here.
        script = {};
        // The bytes are filler, since the scripted decoder never reads them; only their address
        // and their length of 100 are checked.
        sim::image().payload = bytes(100, 0x5A);
        sim::image().constants.packed_length = 100;
        sim::image().constants.unpacked_length = UNPACKED_LENGTH;
        sim::map_region(OUTPUT, UNPACKED_LENGTH);
    }
};

struct status_case {
    u32 status;
    const char* message;
};

TEST_F(unpack_status_test, every_status_reports_its_message_after_the_release)
{
    // The last two rows are not named statuses; they must fall into the same message as an
    // internal bug.
    const status_case cases[] = {
        {XZ_CONTINUE, "Bug in the XZ decompressor"},
        {XZ_CHECK_UNSUPPORTED, "Bug in the XZ decompressor"},
        {XZ_NO_MEMORY, "XZ decompressor ran out of memory"},
        {XZ_OVER_LIMIT, "Bug in the XZ decompressor"},
        {XZ_NOT_XZ, "Input is not in the XZ format (wrong magic bytes)"},
        {XZ_UNSUPPORTED, "Input was encoded with settings that are not supported by this XZ decoder"},
        {XZ_CORRUPT, "XZ-compressed data is corrupt"},
        {XZ_STALLED, "XZ-compressed data is corrupt"},
        {9, "Bug in the XZ decompressor"},
        {0xFFFFFFFF, "Bug in the XZ decompressor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        script = {};
        script.status = c.status;
        EXPECT_EQ(unpack_kernel_image(OUTPUT, KERNEL_DEFAULT_BASE, record_report), UNPACK_FAILED);
        // Comparing the whole list also rules out a second step or a repeated report. Release has
        // to precede the report because a reporter such as boot_fatal does not return, so nothing
        // placed after it would run.
        const std::vector<std::string> expected = {"fill", "create 0 0", "step", "release",
                                                   std::string("report ") + c.message};
        EXPECT_EQ(script.events, expected);
    }
}

TEST_F(unpack_status_test, step_gets_the_payload_and_the_unpacked_length_as_bound)
{
    // A failing status ends the unpacking after the step, so the output needs no kernel in it.
    script.status = XZ_CORRUPT;
    unpack_kernel_image(OUTPUT, KERNEL_DEFAULT_BASE, record_report);
    EXPECT_EQ(script.seen.input, sim::image().payload.data());
    EXPECT_EQ(script.seen.input_pos, 0u);
    EXPECT_EQ(script.seen.input_len, 100u);
    EXPECT_EQ(script.seen.output, sim::host(OUTPUT));
    EXPECT_EQ(script.seen.output_pos, 0u);
    EXPECT_EQ(script.seen.output_len, UNPACKED_LENGTH);
}

TEST_F(unpack_status_test, end_short_of_the_unpacked_length_is_corrupt_data)
{
    script.status = XZ_END;
    // One byte short, 0x1233 of 0x1234: the end status alone is not enough for success.
    script.output_pos = UNPACKED_LENGTH - 1;
    EXPECT_EQ(unpack_kernel_image(OUTPUT, KERNEL_DEFAULT_BASE, record_report), UNPACK_FAILED);
    EXPECT_EQ(script.events.back(), "report XZ-compressed data is corrupt");
}

TEST_F(unpack_status_test, decoder_that_cannot_be_created_reports_out_of_memory_without_a_step)
{
    script.create_fails = true;
    EXPECT_EQ(unpack_kernel_image(OUTPUT, KERNEL_DEFAULT_BASE, record_report), UNPACK_FAILED);
    // No release is expected, because there is no decoder to give back.
    const std::vector<std::string> expected = {"fill", "create 0 0", "report XZ decompressor ran out of memory"};
    EXPECT_EQ(script.events, expected);
}

TEST_F(unpack_status_test, decoder_failure_through_boot_fatal_halts)
{
    // Here the reporter halts the machine instead of returning, so the test checks the console
    // rather than a return value.
    script.status = XZ_UNSUPPORTED;
    EXPECT_TRUE(halts_with([] { unpack_kernel_image(OUTPUT, KERNEL_DEFAULT_BASE, boot_fatal); },
                           "Input was encoded with settings that are not supported by this XZ decoder"));
}

} // namespace
} // namespace unpack_testing
