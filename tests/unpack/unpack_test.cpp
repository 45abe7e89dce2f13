// unpack_kernel_image with the real decoder on payloads made by the xz
// command from small kernels built byte by byte: placement of the
// segments, the three relocation lists and their bounds, the ELF checks,
// and the decoder failures with the bounded output.
#include "support/test_kernel.h"

#include "decompressor/heap.h"
#include "decompressor/unpack.h"
#include "sim/layout.h"

namespace unpack_testing {
namespace {

constexpr u64 OUTPUT = 0x8000000;
constexpr u8 UNTOUCHED = 0xA5;
constexpr u64 TAIL = 0x1000; // bytes behind the unpacked length that must stay untouched

std::vector<std::string> reports;
void record_report(const char* message) { reports.emplace_back(message); }

// The relocation kernel: one segment of 0x100 bytes with a field of each
// width; the span ends at its last 4 bytes.
constexpr u64 FIELD_A = 0x10, FIELD_B = 0x20, FIELD_C = 0x30, FIELD_LAST = 0xFC, SPAN = 0xFC;
constexpr u32 A_VALUE = 0x81000040, B_VALUE = 0x7F000010, LAST_VALUE = 0x81000080;
constexpr u64 C_VALUE = 0xFFFFFFFF81000040;

test_kernel relocation_kernel()
{
    bytes data(0x100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = u8(i * 7 + 1);
    put<u32>(data, FIELD_A, A_VALUE);
    put<u32>(data, FIELD_B, B_VALUE);
    put<u64>(data, FIELD_C, C_VALUE);
    put<u32>(data, FIELD_LAST, LAST_VALUE);
    test_kernel k;
    k.segments.push_back({PT_LOAD_TYPE, PHYS_BASE, 0x200000, data});
    return k;
}

class unpack_test : public machine_test {
protected:
    void SetUp() override
    {
        machine_test::SetUp();
        reports.clear();
    }

    // Packs the kernel, maps the buffer (the unpacked length plus a tail
    // that must stay untouched) and sets the build constants.
    void load(const test_kernel& k, u64 span = SPAN, const std::string& xz_option = "")
    {
        image = k.build();
        sim::image().payload = payload_of(image, xz_option);
        set_constants(u32(image.size()), span);
        buffer_size = std::max<u64>(image.size(), span + 8) + TAIL;
        sim::map_region(OUTPUT, buffer_size);
        std::memset(sim::host(OUTPUT, buffer_size), UNTOUCHED, buffer_size);
    }

    void set_constants(u32 unpacked_length, u64 span)
    {
        auto& c = sim::image().constants;
        c.packed_length = u32(sim::image().payload.size());
        c.unpacked_length = unpacked_length;
        c.relocation_span = span;
        c.kernel_memory_footprint = 0x200000;
    }

    // The payload and the constants again after a change to image.
    void repack()
    {
        sim::image().payload = payload_of(image);
        set_constants(u32(image.size()), SPAN);
    }

    u64 run(u64 virt) { return unpack_kernel_image(OUTPUT, virt, record_report); }

    u8* out(u64 offset = 0) { return sim::host(OUTPUT + offset); }
    template <class T> T at(u64 offset) { return get<T>(out(offset)); }

    bool tail_untouched(u64 from)
    {
        for (u64 i = from; i < buffer_size; ++i)
            if (*out(i) != UNTOUCHED)
                return false;
        return true;
    }

    bytes image;
    u64 buffer_size = 0;
};

// ---- relocation -----------------------------------------------------------

struct relocation_case {
    const char* name;
    u64 virt;
    std::vector<s32> a, b, c;
    u32 want_a, want_b;
    u64 want_c;
    u32 want_last;
};

TEST_F(unpack_test, relocation_lists_patch_their_fields)
{
    const u64 step = 0x200000;
    const relocation_case cases[] = {
        {"one 2 MiB step: A and C grow, B shrinks", PHYS_BASE + step, {entry_for(FIELD_A)}, {entry_for(FIELD_B)},
         {entry_for(FIELD_C)}, A_VALUE + u32(step), B_VALUE - u32(step), C_VALUE + step, LAST_VALUE},
        {"many steps: 32-bit patches wrap modulo 2^32, the 64-bit one carries", PHYS_BASE + 0x7F000000,
         {entry_for(FIELD_A)}, {entry_for(FIELD_B)}, {entry_for(FIELD_C)}, A_VALUE + 0x7F000000u,
         B_VALUE - 0x7F000000u, C_VALUE + 0x7F000000, LAST_VALUE},
        {"a target exactly at the span is applied", PHYS_BASE + step, {entry_for(FIELD_A), entry_for(FIELD_LAST)},
         {}, {}, A_VALUE + u32(step), B_VALUE, C_VALUE, LAST_VALUE + u32(step)},
        {"empty list A: list B starts right behind its terminator", PHYS_BASE + step, {}, {entry_for(FIELD_B)},
         {entry_for(FIELD_C)}, A_VALUE, B_VALUE - u32(step), C_VALUE + step, LAST_VALUE},
        {"empty list B: list C follows", PHYS_BASE + step, {entry_for(FIELD_A)}, {}, {entry_for(FIELD_C)},
         A_VALUE + u32(step), B_VALUE, C_VALUE + step, LAST_VALUE},
        {"all lists empty", PHYS_BASE + step, {}, {}, {}, A_VALUE, B_VALUE, C_VALUE, LAST_VALUE},
        {"several entries in one list", PHYS_BASE + step, {entry_for(FIELD_A), entry_for(FIELD_B)}, {}, {},
         A_VALUE + u32(step), B_VALUE + u32(step), C_VALUE, LAST_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        test_kernel k = relocation_kernel();
        k.list_a = c.a;
        k.list_b = c.b;
        k.list_c = c.c;
        load(k);
        EXPECT_EQ(run(c.virt), 0u);
        EXPECT_EQ(at<u32>(FIELD_A), c.want_a);
        EXPECT_EQ(at<u32>(FIELD_B), c.want_b);
        EXPECT_EQ(at<u64>(FIELD_C), c.want_c);
        EXPECT_EQ(at<u32>(FIELD_LAST), c.want_last);
        EXPECT_TRUE(reports.empty());
        sim::reset();
    }
}

TEST_F(unpack_test, default_virtual_address_reads_no_relocation_word)
{
    // Lists that would be fatal if read: no terminators and wild entries.
    test_kernel k = relocation_kernel();
    k.raw_area = {0x7FFFFFFF, 0x12345678, 0x7FFFFFFF};
    load(k);
    EXPECT_EQ(run(PHYS_BASE), 0u);
    EXPECT_EQ(at<u32>(FIELD_A), A_VALUE);
    EXPECT_EQ(at<u64>(FIELD_C), C_VALUE);
}

struct bound_case {
    const char* name;
    int list; // 0 A, 1 B, 2 C
    s64 k;
    const char* message;
};

TEST_F(unpack_test, targets_outside_the_span_are_fatal)
{
    const bound_case cases[] = {
        {"list A one byte past the span", 0, SPAN + 1, "32-bit relocation outside of kernel!\n"},
        {"list B one byte past the span", 1, SPAN + 1, "inverse 32-bit relocation outside of kernel!\n"},
        {"list C one byte past the span", 2, SPAN + 1, "64-bit relocation outside of kernel!\n"},
        {"list A one byte below the output", 0, -1, "32-bit relocation outside of kernel!\n"},
        {"list C far below (wraps below the output)", 2, -0x1000000, "64-bit relocation outside of kernel!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        test_kernel k = relocation_kernel();
        (c.list == 0 ? k.list_a : c.list == 1 ? k.list_b : k.list_c).push_back(entry_for(c.k));
        load(k);
        EXPECT_TRUE(halts_with([&] { run(PHYS_BASE + 0x200000); }, c.message));
        sim::reset();
    }
}

TEST_F(unpack_test, patches_before_a_bad_entry_stay_applied)
{
    // Ascending in the file, read from the end: the good entry comes first.
    test_kernel k = relocation_kernel();
    k.list_a = {entry_for(-1), entry_for(FIELD_A)};
    load(k);
    EXPECT_TRUE(halts_with([&] { run(PHYS_BASE + 0x200000); }, "32-bit relocation outside of kernel!\n"));
    EXPECT_EQ(at<u32>(FIELD_A), A_VALUE + 0x200000u);
}

TEST_F(unpack_test, relocation_walk_stops_at_the_start_of_its_area)
{
    // Nonzero words only: without the bound the walk would run on into the
    // segment data (and the ELF header).
    test_kernel k = relocation_kernel();
    k.raw_area = {entry_for(FIELD_A), entry_for(FIELD_A)};
    load(k);
    EXPECT_TRUE(halts_with([&] { run(PHYS_BASE + 0x200000); }, "Kernel relocation lists run past their start"));
    EXPECT_EQ(at<u32>(FIELD_A), A_VALUE + 2 * 0x200000u) << "both real words were applied";
}

// ---- segments and the ELF header ----------------------------------------------

bytes pattern(std::size_t n, u8 seed)
{
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = u8(seed + i * 13 + (i >> 8));
    return b;
}

TEST_F(unpack_test, segments_move_in_table_order_and_notes_stay)
{
    // The first move overlaps its own source (offset 0x1000 -> 0); the note
    // names the same destination and would spoil it if it were moved.
    bytes text = pattern(0x3000, 1), data = pattern(0x800, 2), note = pattern(0x40, 3);
    test_kernel k;
    k.entry = PHYS_BASE + 0x40;
    k.segments = {{PT_LOAD_TYPE, PHYS_BASE, 0x200000, text, 0x1000},
                  {PT_NOTE_TYPE, PHYS_BASE, 4, note, 0x4000},
                  {PT_LOAD_TYPE, PHYS_BASE + 0x3000, 0x400000, data, 0x5000}};
    load(k);
    EXPECT_EQ(run(PHYS_BASE), 0x40u) << "entry offset from the output";
    EXPECT_EQ(0, std::memcmp(out(0), text.data(), text.size()));
    EXPECT_EQ(0, std::memcmp(out(0x3000), data.data(), data.size()));
    // Nothing is zero-filled: behind the last move the decoded bytes remain.
    EXPECT_EQ(0, std::memcmp(out(0x3800), image.data() + 0x3800, 0x800));
    EXPECT_TRUE(tail_untouched(image.size()));
    EXPECT_EQ(bump_alloc_count, 0) << "program-header copy given back";
}

TEST_F(unpack_test, load_segment_with_4k_alignment_is_fatal)
{
    test_kernel k = relocation_kernel();
    k.segments[0].align = 0x1000;
    load(k);
    EXPECT_TRUE(halts_with([&] { run(PHYS_BASE); }, "Alignment of LOAD segment isn't multiple of 2MB"));
}

struct file_range_case {
    const char* name;
    u64 offset, filesz; // of the first program header; ~0 keeps the built value
    bool fatal;
};

TEST_F(unpack_test, load_segment_file_range_must_lie_inside_the_unpacked_kernel)
{
    // The first program header, at its literal ELF64 offsets.
    constexpr u64 PHDR = 64, P_OFFSET = PHDR + 0x08, P_FILESZ = PHDR + 0x20, KEEP = ~u64(0);
    const u64 length = relocation_kernel().build().size(), offset = 0x1000; // the builder's first 4 KiB boundary
    const file_range_case cases[] = {
        {"file data up to the last byte of the relocation area is moved", KEEP, length - offset, false},
        {"one byte past the unpacked length", KEEP, length - offset + 1, true},
        {"offset past the unpacked length, nothing to move", length + 1, 0, true},
        {"offset + filesz wraps around to inside the kernel", KEEP, 0 - offset + 0x100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        load(relocation_kernel());
        ASSERT_EQ(get<u64>(image.data() + P_OFFSET), offset);
        if (c.offset != KEEP)
            put<u64>(image, P_OFFSET, c.offset);
        put<u64>(image, P_FILESZ, c.filesz);
        repack();
        if (c.fatal) {
            EXPECT_TRUE(halts_with([&] { run(PHYS_BASE); }, "Kernel is not a valid ELF file"));
        } else {
            EXPECT_EQ(run(PHYS_BASE), 0u);
            EXPECT_EQ(0, std::memcmp(out(0), image.data() + offset, length - offset));
        }
        sim::reset();
    }
}

TEST_F(unpack_test, output_without_elf_magic_is_fatal_even_with_a_returning_reporter)
{
    test_kernel k = relocation_kernel();
    load(k);
    image[1] = 'X';
    repack();
    EXPECT_TRUE(halts_with([&] { run(PHYS_BASE); }, "Kernel is not a valid ELF file"));
    EXPECT_TRUE(reports.empty());
}

TEST_F(unpack_test, heap_is_set_up_when_nobody_did_and_left_as_found)
{
    load(relocation_kernel());
    ASSERT_EQ(heap_start, 0u);
    run(PHYS_BASE);
    EXPECT_EQ(heap_start, reinterpret_cast<u64>(heap_area));
    EXPECT_EQ(heap_end, heap_start + HEAP_SIZE);
    EXPECT_EQ(bump_alloc_count, 0);
    EXPECT_EQ(alloc_cursor, heap_start);
}

// ---- decoder failures -------------------------------------------------------

TEST_F(unpack_test, changed_first_payload_byte_reports_wrong_magic)
{
    load(relocation_kernel());
    sim::image().payload[0] ^= 0x01;
    EXPECT_EQ(run(PHYS_BASE), UNPACK_FAILED);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Input is not in the XZ format (wrong magic bytes)");
    EXPECT_EQ(bump_alloc_count, 0) << "decoder released";
}

TEST_F(unpack_test, unsupported_check_type_reports_unsupported_settings)
{
    load(relocation_kernel(), SPAN, "--check=crc64");
    EXPECT_EQ(run(PHYS_BASE), UNPACK_FAILED);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Input was encoded with settings that are not supported by this XZ decoder");
}

TEST_F(unpack_test, heap_too_full_for_the_decoder_reports_out_of_memory)
{
    load(relocation_kernel());
    heap_setup(reinterpret_cast<u64>(heap_area));
    void* hog = bump_alloc(s32(HEAP_SIZE - 0x100));
    ASSERT_NE(hog, nullptr);
    EXPECT_EQ(run(PHYS_BASE), UNPACK_FAILED);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "XZ decompressor ran out of memory");
    bump_release(hog);
}

// Incompressible data, so that a change anywhere in the stream's middle
// lands in data the decoder must use.
test_kernel noisy_kernel()
{
    bytes data(0x20000);
    u64 s = 0x2545F4914F6CDD1D;
    for (auto& b : data) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        b = u8(s);
    }
    test_kernel k;
    k.segments.push_back({PT_LOAD_TYPE, PHYS_BASE, 0x200000, data});
    return k;
}

TEST_F(unpack_test, damaged_payload_reports_corrupt_data_and_writes_nothing_past_the_bound)
{
    for (u64 where : {u64(0x1000), u64(0x8000), u64(0x10000)}) {
        SCOPED_TRACE(where);
        start_machine();
        reports.clear();
        load(noisy_kernel());
        sim::image().payload[where] ^= 0x40;
        EXPECT_EQ(run(PHYS_BASE), UNPACK_FAILED);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], "XZ-compressed data is corrupt");
        EXPECT_TRUE(tail_untouched(image.size()));
        sim::reset();
    }
}

TEST_F(unpack_test, unpacked_length_is_the_decoders_output_bound)
{
    // The build constant says less than the stream holds: the decoder stops
    // at the bound instead of writing over what follows the buffer.
    load(noisy_kernel());
    u32 short_length = u32(image.size() - 0x800);
    set_constants(short_length, SPAN);
    EXPECT_EQ(run(PHYS_BASE), UNPACK_FAILED);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "XZ-compressed data is corrupt");
    EXPECT_TRUE(tail_untouched(short_length));
}

TEST_F(unpack_test, stream_shorter_than_the_unpacked_length_is_corrupt)
{
    load(relocation_kernel());
    set_constants(u32(image.size() + 4), SPAN);
    EXPECT_EQ(run(PHYS_BASE), UNPACK_FAILED);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "XZ-compressed data is corrupt");
}

TEST_F(unpack_test, boot_fatal_as_the_reporter_halts_with_the_decoder_message)
{
    load(relocation_kernel());
    sim::image().payload[0] ^= 0x01;
    EXPECT_TRUE(halts_with([&] { unpack_kernel_image(OUTPUT, PHYS_BASE, boot_fatal); },
                           "Input is not in the XZ format (wrong magic bytes)"));
}

} // namespace
} // namespace unpack_testing
