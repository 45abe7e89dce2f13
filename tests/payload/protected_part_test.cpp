// The layout step on a patched copy of the linked protected-mode part (a
// symbol's st_value or a section's sh_addr changed at its literal ELF64
// offset), and on facts that ask for a buffer no 32-bit field holds. Each
// is refused with one line of bootpack's: no store out of bounds, no
// uncaught exception, no crash.
#include "support/payload_support.h"
#include "support/protected_image.h"
#include "support/scratch_dir.h"

#include "hex.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

namespace payload_testing {
namespace {

using test_support::scratch_dir;

using tools::hex;

// The file offset of the named symbol's st_value in the symbol table.
uint64_t symbol_value_at(const bytes& elf, const std::string& name)
{
    for (const auto& s : symbols(elf))
        if (s.name == name)
            return s.entry_at + ST_VALUE;
    throw std::runtime_error("the protected-mode part has no symbol " + name);
}

section_view section_named(const bytes& elf, const std::string& name, uint64_t& index)
{
    const auto all = sections(elf);
    const section_view* s = find_section(all, name);
    if (!s)
        throw std::runtime_error("the protected-mode part has no section " + name);
    index = (s->header_at - le<uint64_t>(elf, E_SHOFF)) / SECTION_HEADER_SIZE;
    return *s;
}

struct part_case {
    const char* name;
    std::function<void(bytes&)> part;          // null: the part as linked
    std::function<std::string(std::string)> facts; // null: the facts as packed
    std::string message;                           // empty: laid out
};

TEST(protected_part, patched_places_are_refused_with_one_line)
{
    const std::string path = image_test::protected_image::path();
    const bytes part = read_file(path);
    std::string facts;
    {
        bytes b = read_file(KERNEL_FACTS_PATH);
        facts.assign(b.begin(), b.end());
    }
    const uint64_t data_start = nm_symbol(path, "data_start"), data_end = nm_symbol(path, "data_end"),
                   image_end = nm_symbol(path, "image_end"), payload_end = nm_symbol(path, "payload_end");
    ASSERT_LT(data_end, image_end);
    ASSERT_LT(image_end, part.size());
    auto set_symbol = [](const char* name, uint64_t value) {
        return [=](bytes& e) { set_le<uint64_t>(e, symbol_value_at(e, name), value); };
    };
    uint64_t rodata_index = 0, data_index = 0;
    const uint64_t rodata_size = section_named(part, ".rodata", rodata_index).size;
    const section_view data = section_named(part, ".data", data_index);
    ASSERT_EQ(data.addr + data.size, data_end) << "the initialised data ends with .data";
    ASSERT_GT(data.size, 0x10u);
    // The first page boundary above data_end: data_start stays page-aligned.
    const uint64_t page_above_data_end = (data_end + 0x1000) & ~uint64_t(0xFFF);
    const std::string packed_length = std::to_string(fact(read_facts(KERNEL_FACTS_PATH), "packed_length"));
    const std::string beyond = ") does not lie inside its initialised data, which ends at data_end " + hex(data_end);

    const part_case cases[] = {
        // A buffer of 2^63 bytes: std::length_error or std::bad_alloc.
        {"data_end far beyond the file", set_symbol("data_end", 0x8000000000000000), nullptr,
         "protected-mode part: data_end 0x8000000000000000 lies beyond the end of its file at " + hex(part.size())},
        {"data_end past image_end", set_symbol("data_end", image_end + 0x1000), nullptr,
         "protected-mode part: data_start " + hex(data_start) + ", data_end " + hex(image_end + 0x1000) +
             " and image_end " + hex(image_end) + " are not in ascending order"},
        // The PE .text would run into the data it does not carry.
        {"data_start above data_end", set_symbol("data_start", page_above_data_end), nullptr,
         "protected-mode part: data_start " + hex(page_above_data_end) + ", data_end " + hex(data_end) +
             " and image_end " + hex(image_end) + " are not in ascending order"},
        // SizeOfImage is 0x5000 (the setup part, 0x28 sectors) + image_end:
        // 0x5000 + 0xffffb000 = 2^32 would read as 0.
        {"image_end whose PE image size wraps to 0", set_symbol("image_end", 0xFFFFB000), nullptr,
         "protected-mode part: image_end 0xffffb000 does not fit the 32-bit PE image size"},
        // The payload's byte count would wrap to nearly 2^64.
        {"payload_start above payload_end", set_symbol("payload_start", payload_end + 1), nullptr,
         "protected-mode part: the payload [" + hex(payload_end + 1) + ", " + hex(payload_end) +
             ") does not lie inside its initialised data, which ends at data_end " + hex(data_end)},
        // Stores through std::vector::at: std::out_of_range.
        {"image_build_constants 2 GiB out", set_symbol("image_build_constants", 0x7FFFFFF0), nullptr,
         "protected-mode part: image_build_constants (0x28 bytes at 0x7ffffff0" + beyond},
        // Into the file's padding behind the initialised data, silently.
        {"info_record across data_end", set_symbol("info_record", data_end - 8), nullptr,
         "protected-mode part: info_record (0x10 bytes at " + hex(data_end - 8) + beyond},
        // A memcpy 1 GiB past the buffer.
        {"char_class_table 1 GiB out", set_symbol("_ZN4boot16char_class_tableE", 0x40000000), nullptr,
         "protected-mode part: char_class_table (0x100 bytes at 0x40000000" + beyond},
        // The image offset wraps to the setup part, which the GDT overwrote.
        {"head_code_gdt wrapping round to the setup part", set_symbol("head_code_gdt", 0xFFFFFFFFFFFFFFF0), nullptr,
         "protected-mode part: head_code_gdt (0x30 bytes at 0xfffffffffffffff0" + beyond},
        // A 16-bit limit and a 64-bit base: 10 bytes, 2 of them past data_end.
        {"head_gdt_descriptor 8 bytes before data_end", set_symbol("head_gdt_descriptor", data_end - 8), nullptr,
         "protected-mode part: head_gdt_descriptor (0xa bytes at " + hex(data_end - 8) + beyond},
        {"pe_image_entry at data_start", set_symbol("pe_image_entry", data_start), nullptr,
         "protected-mode part: pe_image_entry " + hex(data_start) +
             " does not lie in its text, which ends at data_start " + hex(data_start)},
        // Truncated to the 32-bit PE entry field.
        {"pe_image_entry past 4 GiB", set_symbol("pe_image_entry", 0x100000000), nullptr,
         "protected-mode part: pe_image_entry 0x100000000 does not lie in its text, which ends at data_start " +
             hex(data_start)},
        // sh_addr + sh_size wraps to below data_end: a copy in front of
        // the flattened buffer.
        {".rodata wrapping round 2^64",
         [&](bytes& e) { set_le<uint64_t>(e, sections(e)[rodata_index].header_at + SH_ADDR, 0xFFFFFFFFFFFFF000); },
         nullptr,
         "protected-mode part: section " + std::to_string(rodata_index) + " (" + hex(rodata_size) +
             " bytes at 0xfffffffffffff000) runs past the top of the address space (data_end " + hex(data_end) + ")"},
        // Ends at 2^64 exactly, wholly behind the initialised data: left out.
        {".rodata ending at 2^64",
         [&](bytes& e) { set_le<uint64_t>(e, sections(e)[rodata_index].header_at + SH_ADDR, 0 - rodata_size); },
         nullptr, ""},
        // Wholly behind the initialised data: left out.
        {".data starting at data_end", [&](bytes& e) { set_le<uint64_t>(e, data.header_at + SH_ADDR, data_end); },
         nullptr, ""},
        // Left out of the image silently. Moved by less than its size, it
        // straddles data_end whatever the linker made of the layout.
        {".data across data_end",
         [&](bytes& e) { set_le<uint64_t>(e, data.header_at + SH_ADDR, data.addr + 0x10); }, nullptr,
         "protected-mode part: section " + std::to_string(data_index) + " (" + hex(data.size) + " bytes at " +
             hex(data.addr + 0x10) + ") runs across the end of the initialised data (data_end " + hex(data_end) +
             ")"},
        // Rounded up to a page, it wraps to 0: a buffer for no kernel.
        {"footprint whose page rounding wraps", nullptr,
         [](std::string f) {
             return with_fact(with_fact(f, "kernel_memory_footprint", "0xfffffffffffff001"), "output_lead", "0");
         },
         "kernel facts: kernel_memory_footprint 0xfffffffffffff001 does not fit the 32-bit image_buffer_size"},
        // Past the 32-bit field check: the page-rounded footprint, 2^32,
        // puts the moved image past 4 GiB.
        {"footprint of 0xffffffff", nullptr,
         [](std::string f) { return with_fact(f, "kernel_memory_footprint", "0xffffffff"); },
         "image_buffer_size does not fit in 32 bits"},
        // Past the 32-bit field check: the decode needs more than 4 GiB below the moved image.
        {"output lead of 0xffffffff", nullptr, [](std::string f) { return with_fact(f, "output_lead", "0xffffffff"); },
         "image_buffer_size does not fit in 32 bits"},
        // Past the 32-bit field check: the part carries another payload.
        {"packed_length of 0xffffffff", nullptr,
         [](std::string f) { return with_fact(f, "packed_length", "0xffffffff"); },
         "the protected-mode part carries a payload of " + packed_length +
             " bytes, the kernel facts describe one of 4294967295"},
        // The signed margin overflows.
        {"output lead near 2^63", nullptr,
         [](std::string f) { return with_fact(f, "output_lead", "0x7fffffffffffffff"); },
         "kernel facts: output_lead 0x7fffffffffffffff does not fit the 32-bit image_buffer_size"},
    };
    const scratch_dir scratch;
    const std::string patched = scratch / "protected_part.elf", facts_path = scratch / "protected_part.facts",
                      output = scratch / "protected_part.img";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes elf = part;
        if (c.part)
            c.part(elf);
        write_file(patched, elf);
        std::string f = c.facts ? c.facts(facts) : facts;
        write_file(facts_path, bytes(f.begin(), f.end()));
        auto r = run(std::string(BOOTPACK_PATH) + " --protected " + patched + " --kernel-facts " + facts_path +
                     " --output " + output);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output, "");
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, "bootpack: " + c.message + "\n");
    }
}

// The same part and facts unpatched: laid out as the build lays them out.
TEST(protected_part, the_part_as_linked_is_laid_out)
{
    const scratch_dir scratch;
    const std::string output = scratch / "protected_part_as_linked.img";
    auto r = run(std::string(BOOTPACK_PATH) + " --protected " + image_test::protected_image::path() +
                 " --kernel-facts " + KERNEL_FACTS_PATH + " --output " + output);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

} // namespace
} // namespace payload_testing
