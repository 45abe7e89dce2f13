// bootimage read as a loader reads it: every value at its literal file
// offset. Symbol positions come from the linked part's symbol table (read
// at its literal offsets), the CRC from zlib.
#include "support/payload_support.h"
#include "support/protected_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the built boot image byte by byte against the Linux boot protocol, the PE format and the
// linker's symbols. The file is loaded once and shared by all tests, and le() turns its bytes into
// integers. Symbols count from the start of the protected part, so a check that needs a file
// position adds PROTECTED_START. Literals pin the values fixed by the format, symbols those that
// move with each link, and the last test compares the header with what llvm-readobj reports.
const std::vector<unsigned char>& image()
{
    static const auto bytes = payload_testing::read_file(BOOTIMAGE_PATH);
    return bytes;
}

// Builds the value from the highest byte down, so bytes 55 AA at 0x1FE read as 0xAA55. The at()
// call throws past the end, so a truncated file fails the test instead of yielding stray memory.
// Width must not exceed 8.
std::uint64_t le(std::size_t offset, int width)
{
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | image().at(offset + i);
    return v;
}

// Values are offsets within the protected part, where entry32 is 0, not file offsets.
std::uint64_t symbol(const std::string& name) { return image_test::protected_image::get().symbol(name); }

std::uint32_t crc32_of(const std::vector<unsigned char>& b)
{
    return std::uint32_t(crc32(0, b.data(), uInt(b.size())));
}

// The setup part is the boot sector plus 0x27 further sectors: 0x28 * 512 = 0x5000.
constexpr std::size_t PROTECTED_START = 0x5000;

TEST(bootimage_format, whole_file_crc_is_all_ones_and_every_byte_counts)
{
    auto bytes = image();
    // The indexes below reach PROTECTED_START and count back from the end, so a short file has to
    // stop the test here.
    ASSERT_GT(bytes.size(), PROTECTED_START);
    // zlib inverts its register at the end, so all ones means the register finished at zero. That
    // happens when the last four bytes are the uninverted CRC of everything before them, stored
    // little-endian.
    EXPECT_EQ(crc32_of(bytes), 0xFFFFFFFFu);
    // A CRC catches every single-byte change; check that the trailer really
    // covers the file by changing bytes at the start, the header, the
    // protected part and the trailer itself.
    for (std::size_t at : {std::size_t(0), std::size_t(0x1F1), std::size_t(0x202), PROTECTED_START,
                           bytes.size() / 2, bytes.size() - 5, bytes.size() - 1}) {
        // A new copy each round keeps the changes from adding up and leaves the shared image
        // intact.
        auto changed = bytes;
        changed[at] ^= 0x01;
        EXPECT_NE(crc32_of(changed), 0xFFFFFFFFu) << "byte " << at;
    }
}

// One expected integer: width bytes at a file offset, read little-endian, must equal value. The
// name only labels a failure.
struct field_case {
    const char* name;
    std::size_t offset;
    int width;
    std::uint64_t value;
};

TEST(bootimage_format, setup_header_fixed_fields)
{
    // Some fields depend on one another. The jump's bytes are EB 6A, so it goes from 0x202 to
    // 0x26C, just past the last field at 0x268. The alignment 0x200000 is 1 << 0x15, matching
    // alignment_floor_log2. A change to one needs the other changed too.
    const field_case cases[] = {
        {"setup_sector_count", 0x1F1, 1, 0x27},
        {"root_readonly", 0x1F2, 2, 1},
        {"legacy_ramdisk_word", 0x1F8, 2, 0},
        {"requested_video_mode", 0x1FA, 2, 0xFFFF},
        {"root_device_number", 0x1FC, 2, 0},
        {"boot_sector_magic", 0x1FE, 2, 0xAA55},
        {"setup_jump", 0x200, 2, 0x6AEB},
        {"header_magic", 0x202, 4, 0x53726448}, // "HdrS"
        {"protocol_version", 0x206, 2, 0x020F},
        {"realmode_hook", 0x208, 4, 0},
        {"legacy_load_segment", 0x20C, 2, 0x1000},
        {"version_string_offset", 0x20E, 2, 0x42C0},
        {"loader_id", 0x210, 1, 0},
        {"loader_flags", 0x211, 1, 0x01},
        {"legacy_move_size", 0x212, 2, 0x8000},
        {"entry32_address", 0x214, 4, 0x100000},
        {"ramdisk_address_low", 0x218, 4, 0},
        {"ramdisk_length_low", 0x21C, 4, 0},
        {"legacy_bootsect_hook", 0x220, 4, 0},
        {"setup_heap_end", 0x224, 2, 0x5BE0},
        {"loader_version_ext", 0x226, 1, 0},
        {"loader_id_ext", 0x227, 1, 0},
        {"cmdline_address_low", 0x228, 4, 0},
        {"ramdisk_max_address", 0x22C, 4, 0x7FFFFFFF},
        {"image_alignment", 0x230, 4, 0x200000},
        {"is_relocatable", 0x234, 1, 1},
        {"alignment_floor_log2", 0x235, 1, 0x15},
        {"loader_flags_ext", 0x236, 2, 0x7F},
        {"cmdline_max_length", 0x238, 4, 0x7FF},
        {"platform_kind", 0x23C, 4, 0},
        {"platform_kind_data", 0x240, 8, 0},
        {"boot_data_head", 0x250, 8, 0},
        {"preferred_load_address", 0x258, 8, 0x1000000},
    };
    for (auto& c : cases)
        EXPECT_EQ(le(c.offset, c.width), c.value) << c.name;
}

TEST(bootimage_format, build_derived_header_fields)
{
    std::size_t size = image().size();
    // The protected-mode part is what follows the setup part, in 16-byte units.
    EXPECT_EQ(PROTECTED_START + le(0x1F4, 4) * 16, size);
    EXPECT_EQ(size % 16, 0u);
    // The payload offset counts from the protected part, as the symbol does, so no PROTECTED_START
    // is added.
    EXPECT_EQ(le(0x248, 4), symbol("payload_start"));
    EXPECT_EQ(le(0x24C, 4), symbol("payload_end") - symbol("payload_start"));
    EXPECT_EQ(le(0x268, 4), symbol("info_record"));
    // The header names the 32-bit handover entry; the 64-bit one follows 0x200 later by the boot
    // protocol.
    EXPECT_EQ(le(0x264, 4), symbol("handover_entry_32")) << "handover_entry_offset";
    // The image needs at least its own loaded size from its load address.
    EXPECT_GE(le(0x260, 4), symbol("image_end"));
    EXPECT_EQ(le(0x260, 4) % 0x1000, 0u);
}

TEST(bootimage_format, fill_before_the_header_puts_0xff_at_the_clear_sentinel)
{
    // The fill runs from the end of the PE section table at 0x198 up to the first setup header
    // field at 0x1F1. A loader that copies the whole sector, not just the header, brings along the
    // nonzero byte at 0x1EF, which tells the kernel that the fields around the header were not
    // cleared.
    for (std::size_t at = 0x198; at < 0x1F1; ++at)
        EXPECT_EQ(image()[at], 0xFF) << at;
    EXPECT_EQ(image()[0x1EF], 0xFF);
}

TEST(bootimage_format, version_text_where_the_header_says)
{
    // The header counts this offset from 0x200, so 0x42C0 becomes file offset 0x44C0.
    std::size_t at = 0x200 + le(0x20E, 2);
    EXPECT_EQ(at, 0x44C0u);
    auto text = reinterpret_cast<const char*>(image().data() + at);
    // The search stops at the setup signature, 0x4658 - 0x44C0 = 0x198 bytes on. A length equal to
    // that limit means no terminator was found.
    std::size_t length = strnlen(text, 0x4658 - at);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, 0x4658 - at) << "version text is not terminated before the setup signature";
}

TEST(bootimage_format, end_of_setup_signature)
{
    const unsigned char expected[] = {0x55, 0xAA, 0x5A, 0x5A};
    EXPECT_EQ(0, std::memcmp(image().data() + 0x4658, expected, 4));
}

TEST(bootimage_format, info_record_where_the_header_says)
{
    // Finds the protected part as a loader does, from the sector count: (0x27 + 1) * 512 = 0x5000,
    // plus the record's offset.
    std::size_t at = le(0x268, 4) + (le(0x1F1, 1) + 1) * 512;
    EXPECT_EQ(0, std::memcmp(image().data() + at, "KyBa", 4));
    EXPECT_EQ(le(at + 4, 4), 0x10u);
    EXPECT_EQ(le(at + 8, 4), 0x10u);
    EXPECT_EQ(le(at + 12, 4), 0x80000009u);
}

TEST(bootimage_format, entry_gdt_and_its_descriptor)
{
    std::size_t gdt = PROTECTED_START + symbol("head_code_gdt");
    std::size_t descriptor = PROTECTED_START + symbol("head_gdt_descriptor");
    // The descriptor occupies the 16 bytes before the table, and the base checked below relies on
    // that distance.
    EXPECT_EQ(gdt, descriptor + 16);
    const unsigned char expected[48] = {
        0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9A, 0xCF, 0x00,
        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9A, 0xAF, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0xCF, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x89, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(0, std::memcmp(image().data() + gdt, expected, sizeof expected));
    // The limit is the table's size less one: 48 - 1 = 0x2F.
    EXPECT_EQ(le(descriptor, 2), 0x2Fu);
    // The stored base is only the distance from descriptor to table, not an address. It has to be
    // combined with the descriptor's run-time address before the table can be loaded.
    EXPECT_EQ(le(descriptor + 2, 8), 0x10u);
}

TEST(bootimage_format, char_class_table)
{
    // The classes by code range, transcribed independently of the image's
    // own generator.
    struct range {
        unsigned first, last, value;
    };
    // Both ends of a range are included, so {0x20, 0x20} covers one code.
    const range ranges[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0}, {0x21, 0x2F, 0x10},
        {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10},
        {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02}, {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00},
        {0xA0, 0xA0, 0xA0}, {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
        {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
    };
    // The table has one byte per character code, so the class of code c is at table + c.
    std::size_t table = PROTECTED_START + symbol("_ZN4boot16char_class_tableE");
    unsigned covered = 0;
    for (auto& r : ranges)
        for (unsigned c = r.first; c <= r.last; ++c, ++covered)
            EXPECT_EQ(image()[table + c], r.value) << "code " << c;
    // Guards the list above: a dropped or mistyped range would leave some codes unchecked and the
    // count off 256.
    EXPECT_EQ(covered, 256u);
}

TEST(bootimage_format, zero_initialised_layout)
{
    std::uint64_t zero = symbol("zero_init_area");
    EXPECT_EQ(symbol("boot_stack_top"), zero + 0x4000) << "16 KiB boot stack at the start";
    std::uint64_t heap = symbol("_ZN4boot9heap_areaE");
    EXPECT_EQ(symbol("_ZN4boot11crc32_tableE"), heap + 0x10000) << "CRC table right behind the 64 KiB heap";
    // The page-table area takes 0x20000 bytes, and the final top-level table fills the one page
    // between it and image_end.
    EXPECT_EQ(symbol("final_top_table"), symbol("page_table_area") + 0x20000);
    EXPECT_EQ(symbol("image_end"), symbol("final_top_table") + 0x1000);
    // Page tables must start on 4 KiB boundaries. Since 0x20000 is a multiple of 0x1000, this
    // aligns final_top_table as well.
    EXPECT_EQ(symbol("page_table_area") % 0x1000, 0u);
}

TEST(bootimage_format, entries_at_the_protocol_offsets)
{
    EXPECT_EQ(symbol("entry32"), 0u);
    EXPECT_EQ(symbol("entry64"), 0x200u);
    // The same 0x200 step separates entry32 from entry64, so moving either 32-bit entry means
    // moving its 64-bit partner.
    EXPECT_EQ(symbol("handover_entry_64"), symbol("handover_entry_32") + 0x200);
}

// The PE32+ header field by field at its file offset. RVAs equal file
// offsets, so image offset x is RVA 0x5000 + x; the sizes that follow from
// this build's link come from its symbols.
TEST(bootimage_format, pe_header_fields)
{
    const std::uint64_t data_start = symbol("data_start"), image_end = symbol("image_end");
    // The optional header starts at 0x58 with 0x70 fixed bytes, followed by six data directories
    // of 8 bytes: 0x70 + 0x30 = 0xA0. It ends at 0xF8, where the section table begins. Changing
    // the number of directories shifts that table and the size field.
    const field_case cases[] = {
        {"DOS signature", 0x00, 2, 0x5A4D},
        {"e_lfanew", 0x3C, 4, 0x40},
        {"PE signature", 0x40, 4, 0x00004550},
        {"Machine", 0x44, 2, 0x8664},
        {"NumberOfSections", 0x46, 2, 4},
        {"TimeDateStamp", 0x48, 4, 0},
        {"PointerToSymbolTable", 0x4C, 4, 0},
        {"NumberOfSymbols", 0x50, 4, 1},
        {"SizeOfOptionalHeader", 0x54, 2, 0xA0},
        {"Characteristics", 0x56, 2, 0x0206},
        {"Magic", 0x58, 2, 0x020B},
        {"MajorLinkerVersion", 0x5A, 1, 2},
        {"MinorLinkerVersion", 0x5B, 1, 0x14},
        {"SizeOfCode", 0x5C, 4, data_start},
        {"SizeOfInitializedData", 0x60, 4, image_end - data_start},
        {"SizeOfUninitializedData", 0x64, 4, 0},
        {"AddressOfEntryPoint", 0x68, 4, PROTECTED_START + symbol("pe_image_entry")},
        {"BaseOfCode", 0x6C, 4, 0x5000},
        {"ImageBase", 0x70, 8, 0},
        {"SectionAlignment", 0x78, 4, 0x1000},
        {"FileAlignment", 0x7C, 4, 0x200},
        {"operating-system version", 0x80, 4, 0},
        {"image version", 0x84, 4, 0x00000001},
        {"subsystem version", 0x88, 4, 0},
        {"Win32VersionValue", 0x8C, 4, 0},
        {"SizeOfImage", 0x90, 4, PROTECTED_START + image_end},
        {"SizeOfHeaders", 0x94, 4, 0x1000},
        {"CheckSum", 0x98, 4, 0},
        {"Subsystem", 0x9C, 2, 10},
        {"DllCharacteristics", 0x9E, 2, 0x0100},
        {"SizeOfStackReserve", 0xA0, 8, 0},
        {"SizeOfStackCommit", 0xA8, 8, 0},
        {"SizeOfHeapReserve", 0xB0, 8, 0},
        {"SizeOfHeapCommit", 0xB8, 8, 0},
        {"LoaderFlags", 0xC0, 4, 0},
        {"NumberOfRvaAndSizes", 0xC4, 4, 6},
    };
    for (auto& c : cases)
        EXPECT_EQ(le(c.offset, c.width), c.value) << c.name;
    // Apart from the signature and e_lfanew, the DOS header is zero, and the PE signature follows
    // directly at 0x40 with no DOS program between.
    for (std::size_t at = 0x02; at < 0x3C; ++at)
        EXPECT_EQ(image()[at], 0) << "DOS header byte " << at;
    for (std::size_t at = 0xC8; at < 0xF8; ++at)
        EXPECT_EQ(image()[at], 0) << "data directory byte " << at;
    // With this bit clear, the firmware may load the image at any address, although the relocation
    // directory checked above is empty.
    EXPECT_EQ(le(0x56, 2) & 0x0001, 0u) << "relocations stripped";
    // SizeOfImage covers the zero-initialised area and the page tables.
    EXPECT_GE(le(0x90, 4), PROTECTED_START + symbol("final_top_table") + 0x1000);
    EXPECT_GE(le(0x90, 4), PROTECTED_START + symbol("zero_init_end"));
}

TEST(bootimage_format, pe_section_table)
{
    const std::uint64_t data_start = symbol("data_start"), image_end = symbol("image_end");
    const std::uint64_t data_rva = PROTECTED_START + data_start;
    struct section_case {
        const char* name;
        std::uint64_t virtual_size, rva, raw_size, characteristics;
    } const cases[] = {
        {".setup", 0x3000, 0x1000, 0x3000, 0x42000040},
        {".compat", 0x1000, 0x4000, 0x1000, 0x42000040},
        {".text", data_start, 0x5000, data_start, 0x60000020},
        {".data", image_end - data_start, data_rva, image().size() - data_rva, 0xC0000040},
    };
    std::size_t at = 0xF8;
    for (auto& c : cases) {
        // An eight-character name fills its field without a terminator, so the ninth byte stays
        // zero to end the string.
        char name[9] = {};
        std::memcpy(name, image().data() + at, 8);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(le(at + 8, 4), c.virtual_size) << c.name;
        EXPECT_EQ(le(at + 12, 4), c.rva) << c.name;
        EXPECT_EQ(le(at + 16, 4), c.raw_size) << c.name;
        EXPECT_EQ(le(at + 20, 4), c.rva) << c.name << ": file offset equals RVA";
        for (std::size_t z = 24; z < 36; ++z)
            EXPECT_EQ(image()[at + z], 0) << c.name << " relocation/line-number byte " << z;
        EXPECT_EQ(le(at + 36, 4), c.characteristics) << c.name;
        at += 40;
    }
    // Four headers of 40 bytes from 0xF8 end at 0x198, exactly where the 0xFF fill starts. A fifth
    // section would run into that fill.
    EXPECT_EQ(at, 0x198u);
    EXPECT_EQ(image().size() % 0x200, 0u) << "file alignment";
    EXPECT_GE(image().size(), PROTECTED_START + symbol("data_end") + 4) << "the initialised data and the trailer";
}

TEST(bootimage_format, compat_entry_table)
{
    // The PE header names x86-64 as its machine, so 32-bit firmware finds its own entry point
    // here. An entry is 8 bytes long, and a zero type byte after it closes the list.
    EXPECT_EQ(le(0x4000, 1), 1u) << "type";
    EXPECT_EQ(le(0x4001, 1), 8u) << "size";
    EXPECT_EQ(le(0x4002, 2), 0x014Cu) << "machine";
    EXPECT_EQ(le(0x4004, 4), PROTECTED_START + symbol("pe_image_entry_32"));
    EXPECT_EQ(le(0x4008, 1), 0u) << "end of the list";
}

// An independent PE reader sees the same header.
TEST(bootimage_format, llvm_readobj_agrees)
{
    const auto readobj = payload_testing::run("llvm-readobj-14 --file-headers --sections " BOOTIMAGE_PATH);
    ASSERT_EQ(readobj.status, 0) << readobj.output;
    const std::string& out = readobj.output;
    // Reads the number after the first "key: " at or after from. Base 0 accepts both decimal and
    // 0x-prefixed output. A missing key yields all ones, which matches none of the expected
    // values, so the check fails rather than throws.
    auto value_of = [&](const std::string& key, std::size_t from = 0) {
        auto at = out.find(key + ": ", from);
        return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + key.size() + 2), nullptr, 0);
    };
    EXPECT_NE(out.find("Format: COFF-x86-64"), std::string::npos) << out;
    EXPECT_NE(out.find("Machine: IMAGE_FILE_MACHINE_AMD64"), std::string::npos);
    EXPECT_EQ(value_of("SectionCount"), 4u);
    EXPECT_EQ(value_of("Magic"), 0x20Bu);
    EXPECT_EQ(value_of("AddressOfEntryPoint"), PROTECTED_START + symbol("pe_image_entry"));
    EXPECT_EQ(value_of("SizeOfImage"), PROTECTED_START + symbol("image_end"));
    EXPECT_EQ(value_of("SizeOfCode"), symbol("data_start"));
    EXPECT_EQ(value_of("ImageBase"), 0u);
    EXPECT_EQ(value_of("NumberOfRvaAndSize"), 6u);
    EXPECT_NE(out.find("IMAGE_SUBSYSTEM_EFI_APPLICATION"), std::string::npos);
    // npos is the wanted result here: the flag must be absent from the listing.
    EXPECT_EQ(out.find("IMAGE_FILE_RELOCS_STRIPPED"), std::string::npos);
    EXPECT_EQ(value_of("BaseRelocationTableSize"), 0u);
    // Section fields repeat for each section, so the searches below start at the section's name to
    // get its own values and not an earlier section's.
    auto data = out.find("Name: .data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(value_of("VirtualAddress", data), PROTECTED_START + symbol("data_start"));
    EXPECT_EQ(value_of("VirtualSize", data), symbol("image_end") - symbol("data_start"));
    auto text = out.find("Name: .text");
    ASSERT_NE(text, std::string::npos);
    EXPECT_EQ(value_of("VirtualAddress", text), 0x5000u);
}

} // namespace
