// The minimal kernel of docs/kernel_entry.md (docs/minimal_kernel.ld and
// docs/minimal_kernel.S), linked with the flags the docs name: it follows
// every rule of the image at literal ELF64 offsets, its virtual-base field
// is a relocation that readelf lists, and bootpack packs it. Each piece of
// the script and of the link that the docs call necessary is shown to be:
// without it bootpack refuses the kernel with its message.
#include "support/payload_support.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace payload_testing {
namespace {

using test_support::scratch_dir;

constexpr uint64_t E_TYPE = 0x10, E_MACHINE = 0x12, E_ENTRY = 0x18, E_SHOFF = 0x28, E_SHENTSIZE = 0x3A,
                   E_SHNUM = 0x3C;
constexpr uint16_t ET_EXEC = 2, EM_X86_64 = 62;
constexpr uint32_t PT_LOAD = 1;

// The image's rules, as the README states them.
constexpr uint64_t SEGMENT_ALIGN = 0x200000;
constexpr uint64_t PHYSICAL_FLOOR = 0x1000000;
constexpr uint64_t LINK_OFFSET = 0xFFFFFFFF80000000;
constexpr uint64_t VIRTUAL_BASE = 0xFFFFFFFF81000000;

std::vector<segment_view> loads(const bytes& elf)
{
    std::vector<segment_view> out;
    for (const segment_view& s : segments(elf))
        if (s.type == PT_LOAD)
            out.push_back(s);
    return out;
}

// The minimal kernel's object linked with script and flags into elf, returned.
std::string link(const std::string& script, const std::string& flags, const std::string& elf)
{
    command_result r = run(std::string(LINKER) + " -T " + script + " " + flags + " -o " + elf + " " +
                           MINIMAL_KERNEL_OBJECT);
    EXPECT_EQ(r.status, 0) << r.output;
    return elf;
}

// The payload and facts go to output_stem + ".payload" and ".facts".
command_result pack(const std::string& elf, const std::string& output_stem)
{
    return run(std::string(BOOTPACK_PATH) + " --kernel " + elf + " --payload " + output_stem + ".payload --facts " +
               output_stem + ".facts");
}

std::string read_text(const std::string& path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

TEST(kernel_contract, minimal_kernel_follows_every_rule_of_the_image)
{
    const bytes elf = read_file(MINIMAL_KERNEL_ELF);
    EXPECT_EQ(le<uint16_t>(elf, E_TYPE), ET_EXEC);
    EXPECT_EQ(le<uint16_t>(elf, E_MACHINE), EM_X86_64);
    const auto segs = loads(elf);
    ASSERT_EQ(segs.size(), 2u) << "text and data";
    EXPECT_EQ(segs[0].vaddr, VIRTUAL_BASE);
    for (const segment_view& s : segs) {
        EXPECT_EQ(s.align, SEGMENT_ALIGN);
        EXPECT_GE(s.paddr, PHYSICAL_FLOOR);
        EXPECT_EQ(s.vaddr - s.paddr, LINK_OFFSET);
    }
    const uint64_t entry = le<uint64_t>(elf, E_ENTRY);
    EXPECT_TRUE(std::any_of(segs.begin(), segs.end(),
                            [&](const segment_view& s) { return entry >= s.paddr && entry - s.paddr < s.filesz; }))
        << "entry " << std::hex << entry << " is not a physical address inside a loaded segment";
    // In table order each segment moves down to paddr - 16 MiB, over no
    // file data that a later one still reads.
    for (std::size_t n = 0; n < segs.size(); ++n) {
        const uint64_t destination = segs[n].paddr - PHYSICAL_FLOOR;
        EXPECT_LE(destination, segs[n].offset);
        for (std::size_t m = n + 1; m < segs.size(); ++m)
            EXPECT_LE(destination + segs[n].filesz, segs[m].offset);
    }
    const auto all = sections(elf);
    EXPECT_NE(find_section(all, ".rela.text"), nullptr);
    EXPECT_NE(find_section(all, ".rela.data"), nullptr);
    // The section headers are the last table, and nothing follows them.
    EXPECT_EQ(le<uint64_t>(elf, E_SHOFF) + uint64_t(le<uint16_t>(elf, E_SHNUM)) * le<uint16_t>(elf, E_SHENTSIZE),
              elf.size());
}

// The docs find the virtual base in a 64-bit field that holds the address
// of the kernel's first byte: the image moves it only if it is in list C.
TEST(kernel_contract, minimal_kernel_virtual_base_field_is_a_64_bit_relocation)
{
    const bytes elf = read_file(MINIMAL_KERNEL_ELF);
    const uint64_t field = nm_symbol(MINIMAL_KERNEL_ELF, "kernel_start_virtual");
    ASSERT_NE(field, ~uint64_t(0));
    const lists l = lists_from_readelf(MINIMAL_KERNEL_ELF);
    EXPECT_EQ(l.c, std::vector<uint32_t>{uint32_t(field)});
    EXPECT_TRUE(l.a.empty());
    EXPECT_TRUE(l.b.empty());
    EXPECT_EQ(nm_symbol(MINIMAL_KERNEL_ELF, "kernel_start"), VIRTUAL_BASE);
    // As linked, the field holds the link-time address of the first byte.
    const auto segs = loads(elf);
    auto holder = std::find_if(segs.begin(), segs.end(), [&](const segment_view& s) {
        return field >= s.vaddr && field + 8 <= s.vaddr + s.filesz;
    });
    ASSERT_NE(holder, segs.end()) << "the field is not file data";
    EXPECT_EQ(le<uint64_t>(elf, holder->offset + (field - holder->vaddr)), VIRTUAL_BASE);
}

TEST(kernel_contract, bootpack_packs_the_minimal_kernel_with_the_footprint_of_its_segments)
{
    const scratch_dir scratch;
    command_result r = pack(MINIMAL_KERNEL_ELF, scratch / "documented");
    ASSERT_EQ(r.status, 0) << r.output;
    uint64_t end = 0;
    for (const segment_view& s : loads(read_file(MINIMAL_KERNEL_ELF)))
        end = std::max(end, s.paddr + s.memsz - PHYSICAL_FLOOR);
    const auto facts = read_facts(scratch / "documented.facts");
    EXPECT_EQ(fact(facts, "kernel_memory_footprint"), (end + 0xFFF) & ~uint64_t(0xFFF));
    EXPECT_EQ(fact(facts, "relocations_c"), 1u);
}

// One change each to the documented script or link; the docs name every
// one as necessary, and bootpack's message names the broken rule.
struct broken_variant {
    const char* name;
    const char* script_pattern; // replaced in the script, must match
    const char* script_replacement;
    const char* dropped_flag; // removed from the documented flags, must be there
    const char* message;
};

const broken_variant broken_variants[] = {
    {"without_at", R"( AT\(ADDR\(\.[a-z]+\) - KERNEL_LINK_OFFSET\))", "", "",
     "kernel is linked at virtual-minus-physical offset 0;"},
    {"entry_at_virtual_address", R"(ENTRY\(kernel_entry_physical\))", "ENTRY(kernel_entry)", "",
     "is not a physical address inside a loadable segment"},
    {"without_max_page_size", "", "", "-z max-page-size=0x200000", "p_align 0x1000 is not a multiple of 2 MiB"},
    {"without_emit_relocs", "", "", "--emit-relocs", "link it with --emit-relocs"},
};

TEST(kernel_contract, bootpack_refuses_each_broken_variant_of_the_minimal_kernel)
{
    const std::string documented = read_text(MINIMAL_KERNEL_LD);
    const scratch_dir scratch;
    for (const broken_variant& v : broken_variants) {
        SCOPED_TRACE(v.name);
        std::string script = documented;
        if (*v.script_pattern) {
            const std::regex pattern(v.script_pattern);
            ASSERT_TRUE(std::regex_search(script, pattern)) << "the documented script has no " << v.script_pattern;
            script = std::regex_replace(script, pattern, v.script_replacement);
        }
        std::string flags = MINIMAL_KERNEL_LINK_FLAGS;
        if (*v.dropped_flag) {
            auto at = flags.find(v.dropped_flag);
            ASSERT_NE(at, std::string::npos) << "the documented flags have no " << v.dropped_flag;
            flags.erase(at, std::string(v.dropped_flag).size());
        }
        const std::string script_path = scratch / (std::string(v.name) + ".ld");
        write_file(script_path, bytes(script.begin(), script.end()));
        command_result r = pack(link(script_path, flags, scratch / (std::string(v.name) + ".elf")), scratch / v.name);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(v.message), std::string::npos) << r.output;
    }
}

} // namespace
} // namespace payload_testing
