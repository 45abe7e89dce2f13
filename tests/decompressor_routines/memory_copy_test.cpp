// The copies against a naive reference over every overlap in a small
// window, the fill, and the equality test.
#include "decompressor/string.h"

#include "sim/machine.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <cstring>

namespace {

using boot::u64;
using boot::u8;

constexpr int BUFFER = 96;
constexpr int OFFSETS = 24; // src and dst start anywhere in [0, 24)
constexpr int LENGTHS = 48; // n in [0, 48]: words, tails and both overlap directions

using buffer = std::array<u8, BUFFER>;

buffer pattern()
{
    buffer b;
    for (int i = 0; i < BUFFER; ++i)
        b[i] = u8(i * 7 + 1);
    return b;
}

// Byte at a time through a scratch copy: what any correct copy must give,
// overlapping or not.
buffer reference_move(buffer b, int dst, int src, int n)
{
    u8 scratch[BUFFER];
    for (int i = 0; i < n; ++i)
        scratch[i] = b[src + i];
    for (int i = 0; i < n; ++i)
        b[dst + i] = scratch[i];
    return b;
}

using copy_routine = void* (*)(void*, const void*, u64);

void check_every_overlap(copy_routine copy, const char* name)
{
    int mismatches = 0;
    for (int n = 0; n <= LENGTHS; ++n)
        for (int src = 0; src < OFFSETS; ++src)
            for (int dst = 0; dst < OFFSETS; ++dst) {
                buffer b = pattern();
                void* r = copy(b.data() + dst, b.data() + src, u64(n));
                EXPECT_EQ(r, b.data() + dst);
                if (b != reference_move(pattern(), dst, src, n) && ++mismatches <= 5)
                    ADD_FAILURE() << name << " dst=" << dst << " src=" << src << " n=" << n;
            }
    EXPECT_EQ(mismatches, 0) << name;
}

TEST(memory_copy, mem_move_matches_reference_for_every_overlap)
{
    check_every_overlap(boot::mem_move, "mem_move");
}

TEST(memory_copy, memcpy_matches_reference_for_every_overlap)
{
    // Backward overlaps are handed to mem_move, forward ones are safe for
    // a forward copy: memcpy gives a correct result in every case.
    check_every_overlap(boot::memcpy, "memcpy");
}

TEST(memory_copy, copies_reach_across_page_boundaries_without_touching_guards)
{
    // The source ends at a guard page and the destination is another
    // region's last bytes: a copy that reads or writes one byte too far
    // faults.
    sim::reset();
    sim::map_region(0x10000, 0x1000);
    sim::map_region(0x20000, 0x1000);
    for (u64 n : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 4095u, 4096u}) {
        u8* src = sim::host(0x11000 - n, n);
        u8* dst = sim::host(0x21000 - n, n);
        for (u64 i = 0; i < n; ++i)
            src[i] = u8(i ^ 0x5A);
        boot::memcpy(dst, src, n);
        EXPECT_EQ(std::memcmp(dst, src, n), 0) << n;
        std::memset(dst, 0, n);
        boot::mem_move(dst, src, n);
        EXPECT_EQ(std::memcmp(dst, src, n), 0) << n;
    }
}

TEST(memory_fill, stores_the_low_byte_exactly_n_times)
{
    for (int n = 0; n <= LENGTHS; ++n)
        for (int at = 0; at < OFFSETS; ++at) {
            buffer b = pattern(), expected = pattern();
            for (int i = 0; i < n; ++i)
                expected[at + i] = 0xAB;
            EXPECT_EQ(boot::mem_fill(b.data() + at, 0x7AB, u64(n)), b.data() + at);
            ASSERT_EQ(b, expected) << "at=" << at << " n=" << n;
        }
}

TEST(bytes_differ, reports_equality_only)
{
    for (int n = 1; n <= 40; ++n) {
        buffer a = pattern(), b = pattern();
        EXPECT_EQ(boot::bytes_differ(a.data(), b.data(), u64(n)), 0) << n;
        for (int at = 0; at < n; ++at) {
            b = pattern();
            b[at] = u8(b[at] + 1); // greater
            EXPECT_EQ(boot::bytes_differ(a.data(), b.data(), u64(n)), 1) << at;
            b[at] = u8(a[at] - 1); // smaller: still 1, no order
            EXPECT_EQ(boot::bytes_differ(a.data(), b.data(), u64(n)), 1) << at;
        }
        b = pattern();
        b[n] ^= 0xFF; // past the compared range
        EXPECT_EQ(boot::bytes_differ(a.data(), b.data(), u64(n)), 0) << n;
    }
    EXPECT_EQ(boot::bytes_differ("a", "b", 0), 0);
}

} // namespace

// ---- the overlap warning, seen on a serial console ------------------------

#include "decompressor/console.h"
#include "sim/uart16550.h"

namespace {

const std::string WARNING = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

class memcpy_warning : public testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        uart = std::make_unique<sim::uart16550>(0x3F8);
        boot::port_access_ops = {boot::port_read8, boot::port_write8, boot::port_write16};
        boot::serial_port_setup(0x3F8, 115200);
    }
    void TearDown() override
    {
        boot::port_access_ops = {};
        boot::serial_port_base = 0;
        uart.reset();
        sim::reset();
    }
    std::unique_ptr<sim::uart16550> uart;
};

struct overlap_case {
    const char* name;
    int dst, src, n;
    bool warns;
};

const overlap_case OVERLAPS[] = {
    {"destination_one_above_source", 1, 0, 2, true},
    {"destination_inside_source_end", 7, 0, 8, true},
    {"destination_just_past_source", 8, 0, 8, false},
    {"destination_below_source_overlapping", 0, 3, 16, false},
    {"same_place", 4, 4, 16, false},
    {"apart", 40, 0, 16, false},
    {"empty_copy", 1, 0, 0, false},
};

TEST_F(memcpy_warning, printed_exactly_for_overlaps_a_forward_copy_would_spoil)
{
    for (const auto& c : OVERLAPS) {
        size_t before = uart->transmitted().size();
        buffer b = pattern();
        boot::memcpy(b.data() + c.dst, b.data() + c.src, u64(c.n));
        EXPECT_EQ(b, reference_move(pattern(), c.dst, c.src, c.n)) << c.name;
        EXPECT_EQ(uart->transmitted().substr(before), c.warns ? WARNING : "") << c.name;
    }
}

TEST_F(memcpy_warning, mem_move_never_warns)
{
    buffer b = pattern();
    boot::mem_move(b.data() + 1, b.data(), 2);
    EXPECT_EQ(b, reference_move(pattern(), 1, 0, 2));
    EXPECT_EQ(uart->transmitted(), "");
}

TEST_F(memcpy_warning, buffer_overflow_report_halts_with_its_message)
{
    EXPECT_TRUE(sim::run_until_halt([] { boot::report_buffer_overflow(); }));
    EXPECT_EQ(uart->transmitted(), "\r\n\r\ndetected buffer overflow\r\n\r\n -- System halted");
}

} // namespace
