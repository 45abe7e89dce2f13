// entry32's 4 GiB identity map as the image's own bytes build it, run in
// 32-bit protected mode up to the load of CR3: on a plain processor and in
// an SEV guest whose encryption bit is 51, every entry of the six tables
// against its value written out from the map's format; where the tables
// go for a loader's buffer below the header's own; and the halt for one
// that ends past 4 GiB.
#include "support/image_cpu.h"
#include "support/protected_image.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>

namespace {

using namespace image_test;

constexpr u64 IMAGE_BASE = 0x1000000;
constexpr u64 PAGE = 0x90000;
constexpr u64 PAGE_IMAGE_ALIGNMENT = 0x230, PAGE_IMAGE_BUFFER_SIZE = 0x260;
constexpr u64 MiB2 = 0x200000;
constexpr u64 ENTRY32_TABLES = 0x6000; // level 4, level 3, four directories

constexpr u32 SEV_STATUS = 0xC0010131;
constexpr u64 BIT_51 = 0x0008000000000000; // upper half 0x00080000

struct map_case {
    const char* name;
    bool sev_guest;
    u64 mask; // the upper-half bits every entry carries
};

void PrintTo(const map_case& c, std::ostream* os) { *os << c.name; }

class Entry32Map : public testing::TestWithParam<map_case> {};

using file_bytes = std::vector<unsigned char>;

file_bytes bootimage_file()
{
    std::ifstream in(BOOTIMAGE_PATH, std::ios::binary);
    file_bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_GT(file.size(), 0x264u);
    file.resize(std::max<size_t>(file.size(), 0x264));
    return file;
}

u32 le32(const file_bytes& file, size_t at)
{
    return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | u32(file[at + 3]) << 24;
}

// The protected-mode part as bootimage carries it, with the records the
// image builder writes after the link (the entry GDT among them): it
// starts behind the setup sectors (count at 0x1F1, plus the boot sector)
// and is 16 x the 32-bit word at 0x1F4 long.
file_bytes protected_part(const file_bytes& file)
{
    const size_t start = (size_t(file[0x1F1]) + 1) * 512;
    const size_t length = 16 * size_t(le32(file, 0x1F4));
    EXPECT_LE(start + length, file.size());
    return {file.begin() + long(std::min(start, file.size())), file.begin() + long(std::min(start + length, file.size()))};
}

// A processor that can run the kernel (AMD, so no MSR is read by the
// check); the SEV guest adds the encryption leaf and the status MSR.
void describe(image_cpu& cpu, bool sev_guest)
{
    cpu.cpuid_leaves[{0, 0}] = {0xD, 0x68747541, 0x444D4163, 0x69746E65}; // "AuthenticAMD"
    cpu.cpuid_leaves[{1, 0}] = {0, 0, 0, 0x07008161};
    cpu.cpuid_leaves[{0x80000000, 0}] = {sev_guest ? 0x8000001Fu : 0x80000008u, 0, 0, 0};
    cpu.cpuid_leaves[{0x80000001, 0}] = {0, 0, 0, 1u << 29};
    if (sev_guest) {
        cpu.cpuid_leaves[{0x8000001F, 0}] = {0x2, 51, 0x1FF, 0x64}; // SEV, bit 51
        cpu.msrs[SEV_STATUS] = 0x1;                                  // SEV active
    }
}

// entry32 on the bytes bootimage carries, at IMAGE_BASE (16 MiB, so the
// output too), with a page asking for 2 MiB alignment and buffer_size; run
// up to the load of CR3.
call_result run_to_cr3(image_cpu& cpu, const file_bytes& file, bool sev_guest, u64 buffer_size)
{
    cpu.write_bytes(IMAGE_BASE, protected_part(file));
    describe(cpu, sev_guest);
    cpu.map(PAGE, 0x1000);
    cpu.write32(PAGE + PAGE_IMAGE_ALIGNMENT, u32(MiB2));
    cpu.write32(PAGE + PAGE_IMAGE_BUFFER_SIZE, u32(buffer_size));
    cpu.entry_registers[UC_X86_REG_ESI] = PAGE;
    cpu.on_control_write = [](image_cpu& x) {
        if (x.control_writes.back().cr == 3)
            x.stop();
    };
    return cpu.call("entry32");
}

TEST_P(Entry32Map, EveryEntryAsTheFormatSays)
{
    const auto& c = GetParam();
    image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
    const file_bytes file = bootimage_file();

    // A buffer larger than the image by a multiple of 2 MiB, and no smaller
    // than the header's own (entry32 raises a smaller one): the target lies
    // above the running image, so tables built where the image runs would
    // be missed.
    const u64 image_size = cpu.symbol("image_end") - IMAGE_BASE;
    const u64 header_buffer = le32(file, PAGE_IMAGE_BUFFER_SIZE); // the header's own, at the page's offset
    const u64 headroom = (std::max(image_size, header_buffer - image_size) + MiB2 - 1) & ~(MiB2 - 1);
    const u64 target = IMAGE_BASE + headroom;
    const u64 tables = target + (cpu.symbol("page_table_area") - IMAGE_BASE);
    cpu.map(target, tables + ENTRY32_TABLES - target);
    for (u64 at = tables; at < tables + ENTRY32_TABLES; at += 8)
        cpu.write64(at, 0xA5A5A5A5A5A5A5A5); // the clearing shows

    const call_result r = run_to_cr3(cpu, file, c.sev_guest, image_size + headroom);
    ASSERT_TRUE(r.stopped) << "halted: " << r.halted << " at 0x" << std::hex << r.halt_address;
    ASSERT_EQ(cpu.cr3, tables);

    // Level 4: one entry, (T + 0x1000) | present, writable, user.
    EXPECT_EQ(cpu.read64(tables), (tables + 0x1000) | 0x7 | c.mask);
    for (u64 i = 1; i < 512; ++i)
        EXPECT_EQ(cpu.read64(tables + 8 * i), 0u) << "level 4, entry " << i;
    // Level 3: four entries, one per directory.
    for (u64 i = 0; i < 512; ++i) {
        const u64 expected = i < 4 ? (tables + 0x2000 + i * 0x1000) | 0x7 | c.mask : 0;
        EXPECT_EQ(cpu.read64(tables + 0x1000 + 8 * i), expected) << "level 3, entry " << i;
    }
    // Level 2: 2048 pages of 2 MiB, present, writable, large, global.
    for (u64 i = 0; i < 2048; ++i)
        EXPECT_EQ(cpu.read64(tables + 0x2000 + 8 * i), (i * MiB2) | 0x183 | c.mask) << "level 2, entry " << i;
}

const map_case map_cases[] = {
    {"plain_processor", false, 0},
    {"sev_guest_bit_51", true, BIT_51},
};

INSTANTIATE_TEST_SUITE_P(Cases, Entry32Map, testing::ValuesIn(map_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A loader's buffer below the header's own: entry32 takes the header's, as
// entry64 does, which copies the image to the end of that buffer. Tables
// at the end of a smaller one would lie where that copy lands.
struct buffer_case {
    const char* name;
    u64 (*loader_buffer)(u64 image_size, u64 header_buffer);
};

void PrintTo(const buffer_case& c, std::ostream* os) { *os << c.name; }

class Entry32Buffer : public testing::TestWithParam<buffer_case> {};

TEST_P(Entry32Buffer, TablesAtTheEndOfTheHeadersBuffer)
{
    image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
    const file_bytes file = bootimage_file();
    const u64 image_size = cpu.symbol("image_end") - IMAGE_BASE;
    const u64 header_buffer = le32(file, PAGE_IMAGE_BUFFER_SIZE);
    const u64 loader_buffer = GetParam().loader_buffer(image_size, header_buffer);
    ASSERT_LT(loader_buffer, header_buffer);
    // The buffer rounded up to 4 KiB, the image at its end.
    const u64 taken = (header_buffer + 0xFFF) & ~u64(0xFFF);
    const u64 tables = IMAGE_BASE + taken - image_size + (cpu.symbol("page_table_area") - IMAGE_BASE);
    // Memory from the image's end to the tables' end: a buffer taken
    // smaller puts them lower, and the CR3 check tells where.
    const u64 image_top = IMAGE_BASE + protected_image::get().span();
    cpu.map(image_top, tables + ENTRY32_TABLES - image_top);

    const call_result r = run_to_cr3(cpu, file, false, loader_buffer);
    ASSERT_TRUE(r.stopped) << "halted: " << r.halted << " at 0x" << std::hex << r.halt_address;
    EXPECT_EQ(cpu.cr3, tables) << std::hex << "loader's buffer 0x" << loader_buffer;
    EXPECT_EQ(cpu.read32(PAGE + PAGE_IMAGE_BUFFER_SIZE), taken) << "written back for the placement";
}

const buffer_case buffer_cases[] = {
    {"one_page", [](u64, u64) -> u64 { return 0x1000; }},
    {"image_size", [](u64 image_size, u64) { return image_size; }},
    {"page_below_the_header", [](u64, u64 header_buffer) { return header_buffer - 0x1000; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Entry32Buffer, testing::ValuesIn(buffer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A loader's buffer that ends past 4 GiB from the target (16 MiB here):
// entry32 halts before it loads CR3. Within 4 KiB of 4 GiB the rounding up
// to 4 KiB carries out of 32 bits itself; the size saturates at
// 0xFFFFF000, which still ends past 4 GiB, where a wrap to 0 would take a
// target below the image for the tables.
struct past_4gib_case {
    const char* name;
    u64 loader_buffer;
    u64 written_back; // image_buffer_size in the page at the halt
};

void PrintTo(const past_4gib_case& c, std::ostream* os) { *os << c.name; }

class Entry32BufferPast4GiB : public testing::TestWithParam<past_4gib_case> {};

TEST_P(Entry32BufferPast4GiB, Halts)
{
    const auto& c = GetParam();
    image_cpu cpu(image_cpu::mode::protected32, IMAGE_BASE);
    const call_result r = run_to_cr3(cpu, bootimage_file(), false, c.loader_buffer);
    ASSERT_TRUE(r.halted) << std::hex << "went on with image_buffer_size 0x" << cpu.read32(PAGE + PAGE_IMAGE_BUFFER_SIZE);
    EXPECT_EQ(r.halt_address, cpu.symbol("halt32"));
    EXPECT_EQ(cpu.read32(PAGE + PAGE_IMAGE_BUFFER_SIZE), c.written_back);
}

const past_4gib_case past_4gib_cases[] = {
    {"mib_below_4gib", 0xFFF00000, 0xFFF00000},
    {"largest_page_multiple", 0xFFFFF000, 0xFFFFF000},
    {"rounding_carries", 0xFFFFF001, 0xFFFFF000},
    {"largest", 0xFFFFFFFF, 0xFFFFF000},
};

INSTANTIATE_TEST_SUITE_P(Cases, Entry32BufferPast4GiB, testing::ValuesIn(past_4gib_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
