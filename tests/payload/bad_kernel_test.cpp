// The builder refuses kernels the image cannot run, each with its message
// and a non-zero exit: the probe kernel with one field changed at its
// literal ELF64 offset or cut short, the probe linked at another virtual
// address, without its relocation sections or stripped of them, and input
// paths it cannot read. A refusal is one line, whatever names the file
// holds, and costs no more for a long section name. The probe changed up
// to the edge of a rule is packed, and the unpacked length's limit is
// shown on its check.
#include "support/payload_support.h"
#include "support/scratch_dir.h"

#include "elf64.h"
#include "hex.h"
#include "kernel_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace payload_testing {
namespace {

using test_support::scratch_dir;

// The kernel's memory must end by physical 1 GiB: the image maps the
// kernel's first GiB of virtual offset, from 16 MiB.
constexpr uint64_t MAPPING_END = 0x40000000, KERNEL_BASE = 0x1000000;

using tools::hex;

struct rela_ref {
    uint64_t at; // file offset of the entry
};

// The entry of .rela.data whose target is the given symbol's address.
rela_ref rela_for(const bytes& elf, uint64_t target)
{
    // The section list is kept in a local because find_section returns a pointer into it, which
    // would dangle if the list were a temporary.
    auto all = sections(elf);
    const section_view* s = find_section(all, ".rela.data");
    if (!s)
        throw std::runtime_error("probe has no .rela.data");
    // An entry starts with its 8-byte target address, followed by the info word and the addend, 24
    // bytes in all. The first match wins, which matters once a case has moved a second entry to
    // the same target.
    for (uint64_t at = s->offset; at < s->offset + s->size; at += 24)
        if (le<uint64_t>(elf, at) == target)
            return {at};
    // Throwing stops the test here. Returning some other entry would change the wrong relocation,
    // and a refusal would then prove nothing about the fixture.
    throw std::runtime_error("no relocation at the fixture");
}

// The first entry of the named relocation section of the given type.
rela_ref first_rela_of_type(const bytes& elf, const std::string& section, uint32_t type)
{
    auto all = sections(elf);
    const section_view* s = find_section(all, section);
    if (!s)
        throw std::runtime_error("probe has no " + section);
    // The info word holds the symbol index in its upper 32 bits and the type in its lower 32, so
    // the cast leaves the type: 0x000000050000000B is type 11 against symbol 5.
    for (uint64_t at = s->offset; at < s->offset + s->size; at += RELA_SIZE)
        if (uint32_t(le<uint64_t>(elf, at + R_INFO)) == type)
            return {at};
    throw std::runtime_error("no relocation of type " + std::to_string(type) + " in " + section);
}

// probe_data, a symbol of .data that no relocation names: its entry and
// its index in the symbol table.
struct symbol_ref {
    uint64_t at, index;
};
// Finds the symbol by name, then turns the file offset of its entry into a table index by dividing
// its distance from the start of .symtab by the entry size: with 24-byte entries, one that lies
// 0x78 bytes in has index 5. Relocations name a symbol by this index, while a change to the symbol
// itself needs the offset, so both are returned.
symbol_ref probe_data_symbol(const bytes& elf)
{
    const auto all = symbols(elf);
    const auto sym = std::find_if(all.begin(), all.end(), [](auto& y) { return y.name == "probe_data"; });
    const auto tables = sections(elf);
    const section_view* symtab = find_section(tables, ".symtab");
    if (sym == all.end() || !symtab)
        throw std::runtime_error("probe has no probe_data in .symtab");
    return {sym->entry_at, (sym->entry_at - symtab->offset) / SYMBOL_SIZE};
}

// The 64-bit relocation at fixture C made to name probe_data, given this
// section index, so that it is the one relocation against that symbol.
void fixture_c_against_probe_data_in(bytes& elf, uint16_t shndx)
{
    // Both lookups run before anything is written, as they read the same tables that the two
    // writes below change.
    const symbol_ref sym = probe_data_symbol(elf);
    const uint64_t at = rela_for(elf, nm_symbol(PROBE_ELF_PATH, "probe_fixture_c")).at + R_INFO;
    // Replaces the symbol in the upper half of the info word and keeps the type in the lower half.
    set_le<uint64_t>(elf, at, (sym.index << 32) | (le<uint64_t>(elf, at) & 0xFFFFFFFF));
    // The section index sits in the symbol's entry and not in the relocation, so it would affect
    // any relocation naming the symbol. With fixture C's as the sole one, the refusal has to come
    // from that relocation.
    set_le<uint16_t>(elf, sym.at + ST_SHNDX, shndx);
}

// One refusal: change damages a copy of the probe, and message is text that bootpack's line has to
// contain. It may be part of the line, so a case can leave out a trailing explanation.
struct bad_case {
    const char* name;
    std::function<void(bytes&)> change;
    std::string message;
};

// The payload and facts go to output_stem + ".payload" and ".facts".
command_result pack(const std::string& kernel_path, const std::string& output_stem)
{
    // Both outputs share the stem, so a caller can read the facts back from the same name after a
    // successful run.
    return run(std::string(BOOTPACK_PATH) + " --kernel " + kernel_path + " --payload " + output_stem +
               ".payload --facts " + output_stem + ".facts");
}

// A refusal is bootpack's own exit status 1 (an abort gives 134 or a
// signal) and one line of its own.
::testing::AssertionResult refused_with_one_line(const command_result& r)
{
    if (r.status != 1)
        return ::testing::AssertionFailure() << "exit status " << r.status << ", output: " << r.output;
    // The prefix test comes first and fails on empty output, so back() is not reached on an empty
    // string. A single newline that is also the last character means one complete line; a newline
    // printed raw from a section name would raise the count.
    if (r.output.rfind("bootpack: ", 0) != 0 || std::count(r.output.begin(), r.output.end(), '\n') != 1 ||
        r.output.back() != '\n')
        return ::testing::AssertionFailure() << "not one line of bootpack's: " << r.output;
    return ::testing::AssertionSuccess();
}

// "WHAT (LENGTH bytes at OFFSET) runs past the end of the file at SIZE"
std::string past_end(const std::string& what, uint64_t offset, uint64_t length, uint64_t size)
{
    return what + " (" + hex(length) + " bytes at " + hex(offset) + ") runs past the end of the file at " + hex(size);
}

// "segment N: memory (LENGTH bytes at physical ADDRESS) ends past ..."
std::string memory_past_mapping(unsigned segment, uint64_t length, uint64_t paddr)
{
    // The end of the area and its size are literals here, 0x40000000 - 0x1000000 = 0x3f000000, so
    // a changed limit in the builder shows up as a different text.
    return "segment " + std::to_string(segment) + ": memory (" + hex(length) + " bytes at physical " + hex(paddr) +
           ") ends past physical 0x40000000, the end of the kernel's mapping area (0x3f000000 bytes from 0x1000000)";
}

// Runs bootpack once for each entry of the table. The expected messages are built from values read
// off the unchanged probe, so they follow whatever layout the linker gave it. A change has to
// leave the rules that are checked before its own satisfied, because a refused kernel yields one
// line and that line must be about the rule under test.
TEST(bad_kernel, builder_refuses_each_with_its_message)
{
    const bytes probe = read_file(PROBE_ELF_PATH);
    const auto seg = segments(probe);
    const auto sec = sections(probe);
    const unsigned names_index = le<uint16_t>(probe, E_SHSTRNDX);
    const section_view& names = sec.at(names_index);
    // find_section returns a pointer into sec, so its distance from the first element is the
    // section header index. The section has to exist: a null result has no meaningful distance.
    auto index_of = [&](const char* name) { return unsigned(find_section(sec, name) - sec.data()); };
    const section_view& symtab = sec.at(index_of(".symtab"));
    // In a symbol table's header the link field is the index of the string table that holds its
    // symbols' names.
    const section_view& strtab = sec.at(le<uint32_t>(probe, symtab.header_at + SH_LINK));
    const section_view& rela_data = sec.at(index_of(".rela.data"));
    const unsigned bss = index_of(".bss");
    // An offset that a section's size neither brings back into the file nor carries past 2^64, so
    // the range is out of bounds without any wrap-around.
    const uint64_t far_past = 0x7FFF000000000000;
    const uint64_t fixture_c = nm_symbol(PROBE_ELF_PATH, "probe_fixture_c");
    const uint64_t fixture_b = nm_symbol(PROBE_ELF_PATH, "probe_fixture_b");
    // Returns a change that swaps the type and keeps the symbol: an info word of
    // 0x0000000500000001 with type 9 becomes 0x0000000500000009. The inner lambda captures by
    // value because target and type are parameters, gone by the time the change runs.
    auto set_type = [&](uint64_t target, uint32_t type) {
        return [=](bytes& e) {
            uint64_t at = rela_for(e, target).at + R_INFO;
            set_le<uint64_t>(e, at, (le<uint64_t>(e, at) & ~uint64_t(0xFFFFFFFF)) | type);
        };
    };
    // Changes the patched address alone. Symbol and type stay valid, so the refusal has to come
    // from the place.
    auto move_target = [&](uint64_t target, uint64_t to) {
        return [=](bytes& e) { set_le<uint64_t>(e, rela_for(e, target).at, to); };
    };
    // The relocation at one fixture made a relocation of this type against
    // the symbol of another, at a new place.
    auto rewrite = [&](uint64_t target, uint64_t to, uint64_t symbol_of, uint32_t type) {
        return [=](bytes& e) {
            // Both entries are found before the first write. When an entry is moved onto fixture
            // C, a later lookup of fixture C could find the moved entry instead and copy the
            // symbol from the wrong one.
            const uint64_t from = rela_for(e, symbol_of).at;
            const uint64_t at = rela_for(e, target).at;
            set_le<uint64_t>(e, at, to);
            set_le<uint64_t>(e, at + R_INFO, (le<uint64_t>(e, from + R_INFO) & ~uint64_t(0xFFFFFFFF)) | type);
        };
    };
    auto against_probe_data_in = [](uint16_t shndx) {
        return [=](bytes& e) { fixture_c_against_probe_data_in(e, shndx); };
    };
    auto names_no_section = [&](uint16_t shndx) {
        // The symbol's index can be taken from the unchanged probe, since the case rewrites the
        // section index inside the entry and leaves the entry where it is.
        return "relocation type 1 (R_X86_64_64) at " + hex(fixture_c) + " (section .rela.data) against symbol " +
               std::to_string(probe_data_symbol(probe).index) + ", whose section index " + hex(shndx) +
               " names no section of the file (a moving symbol is defined in one of its " +
               std::to_string(sec.size()) + " sections, a fixed one is SHN_ABS)";
    };
    // "relocation T1 at A1 (section S1) and relocation T2 at A2 (section S2)
    // patch fields that overlap ..."
    auto overlap = [](const std::string& first, const std::string& next) {
        // The relocation with the lower place comes first in the text. The field lengths decide
        // the overlap: a 64-bit field at X covers X to X + 7, so a field starting at X + 2 or X +
        // 7 collides with it, and a 32-bit field at X is hit up to X + 3.
        return "relocation " + first + " and relocation " + next +
               " patch fields that overlap (the image would patch the shared bytes twice)";
    };
    const uint64_t fixture_a = nm_symbol(PROBE_ELF_PATH, "probe_fixture_a");
    const uint64_t fixture_fixed_c = nm_symbol(PROBE_ELF_PATH, "probe_fixture_fixed_c");
    const uint64_t fixture_local_pc = nm_symbol(PROBE_ELF_PATH, "probe_fixture_local_pc");
    auto rela_data_at = [](uint64_t target) { return " at " + hex(target) + " (section .rela.data)"; };
    // The E_ constants are offsets in the ELF header, while the P_ and SH_ ones are relative to
    // the header_at of one program or section header. A change therefore writes fields in place,
    // and the file keeps its length unless the case resizes it.
    const bad_case cases[] = {
        {"not an executable", [](bytes& e) { set_le<uint16_t>(e, E_TYPE, 3); },
         "kernel is not an x86-64 ELF executable (ET_EXEC)"},
        {"not x86-64", [](bytes& e) { set_le<uint16_t>(e, E_MACHINE, 3); },
         "kernel is not an x86-64 ELF executable (ET_EXEC)"},
        {"p_align 0x1000", [&](bytes& e) { set_le<uint64_t>(e, seg[1].header_at + P_ALIGN, 0x1000); },
         "segment 1: p_align 0x1000 is not a multiple of 2 MiB (link with -z max-page-size=0x200000)"},
        {"mismatched virtual-minus-physical offsets",
         [&](bytes& e) { set_le<uint64_t>(e, seg[2].header_at + P_VADDR, seg[2].vaddr + 0x200000); },
         "segment 2: virtual-minus-physical offset 0xffffffff80200000 differs from that of segment 0"},
        {"physical address below 16 MiB",
         [&](bytes& e) {
             // Both addresses drop by 16 MiB so that their difference, which must equal that of
             // the other segments, stays the same. The segment then starts at 0x1000000 -
             // 0x1000000 = 0, and the lower bound is the rule left to break.
             set_le<uint64_t>(e, seg[0].header_at + P_PADDR, seg[0].paddr - 0x1000000);
             set_le<uint64_t>(e, seg[0].header_at + P_VADDR, seg[0].vaddr - 0x1000000);
         },
         "segment 0: physical address 0 lies below 16 MiB"},
        {"move order broken (first two program headers swapped)",
         [&](bytes& e) {
             // A program header is 56 bytes long. Swapping two of them leaves each segment valid
             // in itself but exchanges the order of the moves: the former segment 1 now moves
             // first, which is why the message calls it segment 0 and shows the addresses of
             // seg[1].
             for (uint64_t i = 0; i < 56; ++i)
                 std::swap(e[seg[0].header_at + i], e[seg[1].header_at + i]);
         },
         "segment 0: moved down to physical " + hex(seg[1].paddr) + " (file offset " + hex(seg[1].paddr - KERNEL_BASE) +
             ", " + hex(seg[1].filesz) +
             " bytes), overwrites the file data of segment 1, which moves later (in-place move order)"},
        {"linked at physical 32 MiB with the usual file layout",
         [&](bytes& e) {
             // Both addresses go up together so that the virtual offset still agrees. The
             // segment's destination becomes 0x2000000 - 0x1000000 = 0x1000000, above the offset
             // its data is read from, and the in-place move can carry data down but not up.
             set_le<uint64_t>(e, seg[0].header_at + P_PADDR, seg[0].paddr + 0x1000000);
             set_le<uint64_t>(e, seg[0].header_at + P_VADDR, seg[0].vaddr + 0x1000000);
         },
         "segment 0: physical address " + hex(seg[0].paddr + 0x1000000) + " lies more than 16 MiB above its file data at " +
             hex(seg[0].offset) + " (segments move down in place: p_paddr - 0x1000000 must not lie above p_offset)"},
        {"virtual entry point", [](bytes& e) { set_le<uint64_t>(e, E_ENTRY, 0xFFFFFFFF81000000); },
         "entry point 0xffffffff81000000 is not a physical address inside a loadable segment's file data"},
        {"entry point at the first zero-initialised byte",
         [&](bytes& e) { set_le<uint64_t>(e, E_ENTRY, seg[2].paddr + seg[2].filesz); },
         "entry point " + hex(seg[2].paddr + seg[2].filesz) +
             " is not a physical address inside a loadable segment's file data"},
        {"unsupported relocation type (GOTPCREL)", set_type(fixture_c, 9),
         "unsupported relocation type 9 (R_X86_64_GOTPCREL) at " + hex(fixture_c) + " (section .rela.data)"},
        {"type past the named ones: its number alone", set_type(fixture_c, 200),
         "unsupported relocation type 200 at " + hex(fixture_c) + " (section .rela.data)"},
        {"first type past the names table", set_type(fixture_c, 43),
         "unsupported relocation type 43 at " + hex(fixture_c) + " (section .rela.data)"},
        {"largest type", set_type(fixture_c, 0xFFFFFFFF),
         "unsupported relocation type 4294967295 at " + hex(fixture_c) + " (section .rela.data)"},
        {"section name with control characters, a backslash and a byte above ASCII",
         [&](bytes& e) {
             // The type is set first because the lookup finds the relocation through the section
             // name .rela.data, which the next step destroys.
             set_type(fixture_c, 9)(e);
             // ".rela.data" becomes ".rela\n<ESC>\\<0xff>a".
             const uint64_t name = names.offset + le<uint32_t>(e, rela_data.header_at + SH_NAME);
             // Offset 5 is behind ".rela", so the four bytes replace ".dat" and the final "a"
             // stays. The backslash has to be escaped like the others, or a name that contains the
             // text of an escape could not be told from an escaped byte.
             for (unsigned i = 0; i < 4; ++i)
                 e[name + 5 + i] = "\n\x1b\\\xff"[i];
         },
         "unsupported relocation type 9 (R_X86_64_GOTPCREL) at " + hex(fixture_c) +
             " (section .rela\\x0a\\x1b\\x5c\\xffa)"},
        {"section name with DEL and a space",
         [&](bytes& e) {
             // As in the case above, the relocation has to be changed while its section can still
             // be found by name.
             set_type(fixture_c, 9)(e);
             // ".rela.data" becomes ".rela<DEL> ata".
             const uint64_t name = names.offset + le<uint32_t>(e, rela_data.header_at + SH_NAME);
             // DEL takes the place of the second dot and the space that of the "d", leaving "ata".
             // The two mark the edges of what is printed as it stands: 0x20 is the lowest such
             // character, and 0x7F lies just past the highest.
             e[name + 5] = 0x7F;
             e[name + 6] = ' ';
         },
         "unsupported relocation type 9 (R_X86_64_GOTPCREL) at " + hex(fixture_c) + " (section .rela\\x7f ata)"},
        {"relocation section linking the zero-initialised section",
         [&](bytes& e) { set_le<uint32_t>(e, rela_data.header_at + SH_LINK, bss); },
         "relocation section .rela.data links section " + std::to_string(bss) +
             ", which is not a symbol table (SHT_SYMTAB)"},
        {"relocation section linking the section one past the table",
         [&](bytes& e) { set_le<uint32_t>(e, rela_data.header_at + SH_LINK, uint32_t(sec.size())); },
         "relocation section .rela.data links section " + std::to_string(sec.size()) +
             ", which is not in the section header table of " + std::to_string(sec.size()) + " entries"},
        {"two 64-bit relocations at one place", rewrite(fixture_fixed_c, fixture_c, fixture_c, 1),
         overlap("type 1 (R_X86_64_64)" + rela_data_at(fixture_c), "type 1 (R_X86_64_64)" + rela_data_at(fixture_c))},
        {"R_X86_64_32S 2 bytes into a 64-bit field", rewrite(fixture_local_pc, fixture_c + 2, fixture_c, 11),
         overlap("type 1 (R_X86_64_64)" + rela_data_at(fixture_c),
                 "type 11 (R_X86_64_32S)" + rela_data_at(fixture_c + 2))},
        {"R_X86_64_32S of .rela.text into the last byte of an inverse field",
         [&](bytes& e) { set_le<uint64_t>(e, first_rela_of_type(e, ".rela.text", 11).at, fixture_b + 3); },
         overlap("type 2 (R_X86_64_PC32)" + rela_data_at(fixture_b),
                 "type 11 (R_X86_64_32S) at " + hex(fixture_b + 3) + " (section .rela.text)")},
        {"R_X86_64_32S into the last byte of a 64-bit field", rewrite(fixture_local_pc, fixture_a - 1, fixture_c, 11),
         overlap("type 1 (R_X86_64_64)" + rela_data_at(fixture_c),
                 "type 11 (R_X86_64_32S)" + rela_data_at(fixture_a - 1))},
        {"relocation against a symbol in SHN_COMMON", against_probe_data_in(0xFFF2), names_no_section(0xFFF2)},
        {"relocation against a symbol at the first reserved index", against_probe_data_in(0xFF00),
         names_no_section(0xFF00)},
        {"relocation against a symbol at the last reserved index", against_probe_data_in(0xFFFF),
         names_no_section(0xFFFF)},
        {"relocation against a symbol of the section one past the table",
         against_probe_data_in(uint16_t(sec.size())), names_no_section(uint16_t(sec.size()))},
        {"relocation naming a symbol past its table",
         [&](bytes& e) {
             // 0x7FFFFFFF in the upper half is symbol 2147483647, far beyond the table at 24 bytes
             // an entry. The type stays a supported one, so the index is what gets refused.
             uint64_t at = rela_for(e, fixture_c).at + R_INFO;
             set_le<uint64_t>(e, at, (uint64_t(0x7FFFFFFF) << 32) | (le<uint64_t>(e, at) & 0xFFFFFFFF));
         },
         "at " + hex(fixture_c) + " (section .rela.data) names symbol 2147483647, past the end of its symbol table"},
        {"PC64 to an absolute symbol: no list expresses it", set_type(fixture_b, 24),
         "relocation type 24 (R_X86_64_PC64) at " + hex(fixture_b) +
             " (section .rela.data) against a fixed symbol cannot be expressed by the relocation lists"},
        {"target past the span", move_target(fixture_c, 0xFFFFFFFF81800000),
         "relocation target 0xffffffff81800000 lies outside the relocation span"},
        {"target between the segments", move_target(fixture_c, 0xFFFFFFFF81100000),
         "relocation target 0xffffffff81100000 is outside the file-backed segments"},
        {"data behind the last table", [](bytes& e) { e.resize(e.size() + 16); },
         "kernel ELF has 16 bytes behind its last table"},
        {"section name table of type SHT_NOBITS far past the file",
         [&](bytes& e) {
             // A section of this type occupies no bytes in the file, so its offset means nothing.
             // With an offset far outside the file as well, the message shows that the type is
             // judged before the range.
             set_le<uint32_t>(e, names.header_at + SH_TYPE, SHT_NOBITS);
             set_le<uint64_t>(e, names.header_at + SH_OFFSET, far_past);
         },
         "the section name table (section " + std::to_string(names_index) + ") is SHT_NOBITS, with no bytes in the file"},
        {"section name table of type SHT_NOBITS at the end of the file",
         [&](bytes& e) {
             // Here the offset is the end of the file, the largest that does not lie past it, and
             // the refusal must still name the type.
             set_le<uint32_t>(e, names.header_at + SH_TYPE, SHT_NOBITS);
             set_le<uint64_t>(e, names.header_at + SH_OFFSET, e.size());
         },
         "the section name table (section " + std::to_string(names_index) + ") is SHT_NOBITS, with no bytes in the file"},
        {"symbol names of type SHT_NOBITS far past the file",
         [&](bytes& e) {
             // The string table is reached through the symbol table's link, so the message names
             // both sections, the one that links and the one linked to.
             set_le<uint32_t>(e, strtab.header_at + SH_TYPE, SHT_NOBITS);
             set_le<uint64_t>(e, strtab.header_at + SH_OFFSET, far_past);
         },
         "the string table of section " + std::to_string(index_of(".symtab")) + " (section " +
             std::to_string(index_of(".strtab")) + ") is SHT_NOBITS, with no bytes in the file"},
        {"section name table index equal to the section count",
         [&](bytes& e) { set_le<uint16_t>(e, E_SHSTRNDX, uint16_t(sec.size())); },
         "the section name table: section index " + std::to_string(sec.size()) +
             " is not in the section header table of " + std::to_string(sec.size()) + " entries"},
        {"symbol table linking the section one past the table",
         [&](bytes& e) { set_le<uint32_t>(e, symtab.header_at + SH_LINK, uint32_t(sec.size())); },
         "the string table of section " + std::to_string(index_of(".symtab")) + ": section index " +
             std::to_string(sec.size()) + " is not in the section header table of " + std::to_string(sec.size()) +
             " entries"},
        {"symbol table linking a section past the table",
         [&](bytes& e) { set_le<uint32_t>(e, symtab.header_at + SH_LINK, 40); },
         "the string table of section " + std::to_string(index_of(".symtab")) +
             ": section index 40 is not in the section header table of " + std::to_string(sec.size()) + " entries"},
        {"section name table without its closing NUL",
         [&](bytes& e) { e[names.offset + names.size - 1] = 'x'; },
         "the section name table (section " + std::to_string(names_index) + ") does not end in a NUL byte"},
        {"section name starting at the end of its table",
         [&](bytes& e) { set_le<uint32_t>(e, sec[bss].header_at + SH_NAME, uint32_t(names.size)); },
         "section " + std::to_string(bss) + ": its name at " + hex(names.size) +
             " lies outside the section name table of " + hex(names.size) + " bytes"},
        {"section 0's name starting at the end of its table",
         [&](bytes& e) { set_le<uint32_t>(e, sec[0].header_at + SH_NAME, uint32_t(names.size)); },
         "section 0: its name at " + hex(names.size) + " lies outside the section name table of " + hex(names.size) +
             " bytes"},
        {"memory end past 2^64 from the load address",
         [&](bytes& e) {
             // The segment's distance from 16 MiB plus this size is 2^64 + 0x1000, which 64-bit
             // arithmetic reduces to 0x1000. An end computed by plain addition would look small
             // and pass, so the case holds the builder to a comparison that survives the wrap.
             set_le<uint64_t>(e, seg[2].header_at + P_MEMSZ, 0 - (seg[2].paddr - KERNEL_BASE) + 0x1000);
         },
         memory_past_mapping(2, 0 - (seg[2].paddr - KERNEL_BASE) + 0x1000, seg[2].paddr)},
        {"memory end just below 2^64",
         [&](bytes& e) { set_le<uint64_t>(e, seg[2].header_at + P_MEMSZ, 0 - seg[2].paddr + 0x1000); },
         memory_past_mapping(2, 0 - seg[2].paddr + 0x1000, seg[2].paddr)},
        {"memory of 2 GiB", [&](bytes& e) { set_le<uint64_t>(e, seg[2].header_at + P_MEMSZ, 0x80000000); },
         memory_past_mapping(2, 0x80000000, seg[2].paddr)},
        {"memory ending one byte past physical 1 GiB",
         [&](bytes& e) { set_le<uint64_t>(e, seg[2].header_at + P_MEMSZ, MAPPING_END - seg[2].paddr + 1); },
         memory_past_mapping(2, MAPPING_END - seg[2].paddr + 1, seg[2].paddr)},
        {"file data reaching into the next segment's memory (p_filesz above p_memsz)",
         [&](bytes& e) { set_le<uint64_t>(e, seg[0].header_at + P_FILESZ, 0x200100); },
         "segment 0: p_filesz 0x200100 is larger than p_memsz " + hex(seg[0].memsz)},
        {"file data one byte more than memory (p_filesz = p_memsz + 1)",
         [&](bytes& e) { set_le<uint64_t>(e, seg[0].header_at + P_FILESZ, seg[0].memsz + 1); },
         "segment 0: p_filesz " + hex(seg[0].memsz + 1) + " is larger than p_memsz " + hex(seg[0].memsz) +
             " (the file data would spill past the segment's memory)"},
        {"note past the end of the file",
         [&](bytes& e) { set_le<uint64_t>(e, seg[3].header_at + P_OFFSET, e.size() + 0x1000); },
         "segment 3: " + past_end("file data", probe.size() + 0x1000, seg[3].filesz, probe.size())},
        {"note's file range wrapping around to inside the file",
         [&](bytes& e) { set_le<uint64_t>(e, seg[3].header_at + P_OFFSET, 0xFFFFFFFFFFFFFFF0); },
         "segment 3: " + past_end("file data", 0xFFFFFFFFFFFFFFF0, seg[3].filesz, probe.size())},
        {"empty section header table past the end of the file",
         [&](bytes& e) {
             // With no sections the table is 0 bytes long, yet its offset is still held to the end
             // of the file, which it passes by 0x40.
             set_le<uint16_t>(e, E_SHNUM, 0);
             set_le<uint64_t>(e, E_SHOFF, e.size() + 0x40);
         },
         past_end("the section header table", probe.size() + 0x40, 0, probe.size())},
        {"segment file data one byte past the end of the file",
         [&](bytes& e) { set_le<uint64_t>(e, seg[2].header_at + P_FILESZ, e.size() - seg[2].offset + 1); },
         "segment 2: " + past_end("file data", seg[2].offset, probe.size() - seg[2].offset + 1, probe.size())},
        {"segment file range wrapping around to inside the file",
         [&](bytes& e) { set_le<uint64_t>(e, seg[1].header_at + P_FILESZ, 0x1000 - seg[1].offset); },
         "segment 1: " + past_end("file data", seg[1].offset, 0x1000 - seg[1].offset, probe.size())},
        {"ELF magic but only 40 bytes", [](bytes& e) { e.resize(40); },
         "truncated ELF file: " + past_end("the ELF header", 0, ELF_HEADER_SIZE, 40)},
        {"cut inside the program header table", [](bytes& e) { e.resize(ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE); },
         "truncated ELF file: " + past_end("the program header table", le<uint64_t>(probe, E_PHOFF),
                                           le<uint16_t>(probe, E_PHNUM) * PROGRAM_HEADER_SIZE,
                                           ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE)},
        {"program header entries of 32 bytes", [](bytes& e) { set_le<uint16_t>(e, E_PHENTSIZE, 32); },
         "program header entry size 32 is not 56"},
        {"last byte cut off (inside the section header table)", [](bytes& e) { e.pop_back(); },
         "truncated ELF file: " + past_end("the section header table", le<uint64_t>(probe, E_SHOFF),
                                           le<uint16_t>(probe, E_SHNUM) * SECTION_HEADER_SIZE, probe.size() - 1)},
    };
    const scratch_dir scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting again from the unchanged probe keeps one case's damage out of the next. The
        // path is the same in each round, so the file of the round before is overwritten.
        bytes kernel = probe;
        c.change(kernel);
        std::string path = scratch / "kernel.elf";
        write_file(path, kernel);
        auto r = pack(path, scratch / "case");
        // Both checks are non-fatal, so a wrong message in one case does not hide the results of
        // the cases after it.
        EXPECT_TRUE(refused_with_one_line(r));
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// The name readelf gives the relocation whose target is the given address.
std::string readelf_type_name(const std::string& elf_path, uint64_t target)
{
    // The wide format keeps readelf from cutting long type names to fit a column, which would make
    // the comparison fail.
    std::istringstream lines(run("readelf -rW " + elf_path).output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string offset, info, type;
        // A relocation row starts with the offset, the info word and the type name. The digits are
        // checked before std::stoull is reached, because a heading such as "Offset" would make it
        // throw.
        if (words >> offset >> info >> type && offset.find_first_not_of("0123456789abcdef") == std::string::npos &&
            std::stoull(offset, nullptr, 16) == target)
            return type;
    }
    // An empty name means that no row has this target. The caller's check for the R_X86_64_ prefix
    // then fails.
    return "";
}

// Every type the two relocation refusals can meet, named as readelf names
// it: against the moving fixture every type but the five the lists take or
// skip there, against the fixed one the PC-relative types no list takes.
TEST(bad_kernel, relocation_refusals_name_the_type_as_readelf_does)
{
    // Type 43 is the first to be printed as a bare number, as the case table above expects, so 42
    // is the last with a name to compare.
    constexpr uint32_t LAST_NAMED_TYPE = 42;
    const bytes probe = read_file(PROBE_ELF_PATH);
    const uint64_t fixture_c = nm_symbol(PROBE_ELF_PATH, "probe_fixture_c");
    const uint64_t fixture_b = nm_symbol(PROBE_ELF_PATH, "probe_fixture_b");
    // Types left out of the loop below, which runs over 0 to 42: 43 types less these 10 leaves 33
    // cases against the moving fixture, and the three against the fixed one make 36.
    const uint32_t taken_against_moving[] = {0, 1, 2, 4, 11, 13, 15, 24, 32, 33};
    struct type_case {
        uint32_t type;
        uint64_t target;
    };
    std::vector<type_case> cases;
    for (uint32_t t = 0; t <= LAST_NAMED_TYPE; ++t)
        if (std::find(std::begin(taken_against_moving), std::end(taken_against_moving), t) ==
            std::end(taken_against_moving))
            cases.push_back({t, fixture_c});
    // These types are left out for fixture C but refused here because fixture B's symbol is fixed:
    // when the kernel moves and the symbol does not, the distance stored in a PC-relative field
    // changes and would need a patch.
    for (uint32_t t : {13u, 15u, 24u})
        cases.push_back({t, fixture_b});
    const scratch_dir scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " at " + hex(c.target));
        bytes kernel = probe;
        // The symbol half of the info word is kept, so whether the relocation counts as moving or
        // fixed still depends on the fixture that was picked.
        uint64_t at = rela_for(kernel, c.target).at + R_INFO;
        set_le<uint64_t>(kernel, at, (le<uint64_t>(kernel, at) & ~uint64_t(0xFFFFFFFF)) | c.type);
        std::string path = scratch / "typed.elf";
        write_file(path, kernel);
        // The name is read from the changed file, so the expectation comes from readelf's own
        // table of names and not from the builder's.
        std::string name = readelf_type_name(path, c.target);
        auto r = pack(path, scratch / "typed");
        // Guards the comparison below: an empty name, or readelf's text for a type it does not
        // know, would otherwise be taken for the expected name.
        ASSERT_EQ(name.rfind("R_X86_64_", 0), 0u) << "readelf names it " << name;
        EXPECT_TRUE(refused_with_one_line(r));
        EXPECT_NE(r.output.find("relocation type " + std::to_string(c.type) + " (" + name + ") at " + hex(c.target)),
                  std::string::npos)
            << r.output;
    }
}

// Each file bootpack reads, named on the command line by the path p.
struct input_option {
    const char* name;
    // Builds the complete command line around the given path, including the other arguments that
    // go with this option.
    std::function<std::string(const std::string&)> command;
};

std::vector<input_option> input_options(const scratch_dir& scratch)
{
    const std::string bootpack = BOOTPACK_PATH, image = " --output " + scratch / "input.img",
                      payload = scratch / "input.payload", facts = scratch / "input.facts";
    // Any readable ELF serves as the protected-mode part: the other inputs
    // are read before the image is laid out.
    const std::string protected_part = " --protected " + bootpack + image;
    // Each lambda holds copies of the strings it uses, since the locals are gone by the time a
    // test calls it.
    return {
        {"--kernel",
         [=](const std::string& p) {
             return bootpack + " --kernel " + p + " --payload " + payload + " --facts " + facts;
         }},
        {"--protected", [=](const std::string& p) { return bootpack + " --protected " + p + image; }},
        {"--kernel-facts", [=](const std::string& p) { return bootpack + protected_part + " --kernel-facts " + p; }},
        {"--setup", [=](const std::string& p) { return bootpack + protected_part + " --setup " + p; }},
    };
}

// Crosses the four options with the three paths, 12 runs in all, so an input that is read by
// different rules from the others shows up. The system's part of a message is taken from
// std::strerror here as well, and the whole output is compared, so extra text fails just as
// missing text does.
TEST(bad_input, paths_bootpack_cannot_use_are_refused_with_one_line)
{
    const scratch_dir scratch;
    const std::string directory = scratch / "input_directory", missing = scratch / "input_missing",
                      empty = scratch / "input_empty";
    // Without the directory this path would be just another missing file, so a failure here ends
    // the test.
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << std::strerror(errno);
    write_file(empty, {});
    struct path_case {
        const char* name;
        std::string path, line;
    } const cases[] = {
        {"a directory", directory, "cannot read " + directory + ": " + std::strerror(EISDIR)},
        {"a missing file", missing, "cannot read " + missing + ": " + std::strerror(ENOENT)},
        {"an empty file", empty, empty + " is empty"},
    };
    for (const auto& option : input_options(scratch))
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(option.name) + " naming " + c.name);
            auto r = run(option.command(c.path));
            EXPECT_TRUE(refused_with_one_line(r));
            EXPECT_EQ(r.output, "bootpack: " + c.line + "\n");
        }
}

TEST(bad_input, file_without_read_permission_is_refused_with_one_line)
{
    const scratch_dir scratch;
    const std::string path = scratch / "input_unreadable";
    write_file(path, {1, 2, 3, 4});
    ASSERT_EQ(chmod(path.c_str(), 0), 0) << std::strerror(errno);
    // A user who may override file modes can still open the file, and bootpack would then read its
    // 4 bytes and report no read error. Asking access covers any such user, not just one with user
    // id 0.
    if (access(path.c_str(), R_OK) == 0)
        GTEST_SKIP() << "this user reads the file despite its mode (root)";
    for (const auto& option : input_options(scratch)) {
        SCOPED_TRACE(option.name);
        auto r = run(option.command(path));
        EXPECT_TRUE(refused_with_one_line(r));
        EXPECT_EQ(r.output, "bootpack: cannot read " + path + ": " + std::strerror(EACCES) + "\n");
    }
}

// The probe's objects linked again with these flags into elf, returned.
std::string link_probe(const std::string& flags, const std::string& elf)
{
    std::string objects;
    {
        // The list file names one object on each line. Each name is added behind a space, so the
        // finished string can directly follow the output path in the command.
        std::ifstream f(PROBE_OBJECTS_LIST);
        for (std::string o; std::getline(f, o);)
            if (!o.empty())
                objects += " " + o;
    }
    auto link = run(std::string(LINKER) + " " + flags + " -o " + elf + objects);
    // ASSERT returns without a value and so does not compile in a function that returns a string.
    // After a failed link the path is returned all the same, with the failure already recorded.
    EXPECT_EQ(link.status, 0) << link.output;
    return elf;
}

// The shift raises the virtual addresses by 0x200000 against the physical ones, so the offset goes
// from 0xffffffff80000000 to 0xffffffff80200000. The segments still agree with one another; what
// refuses the file is the comparison with the one offset the image needs.
TEST(bad_kernel, probe_linked_two_mib_higher_is_refused)
{
    const scratch_dir scratch;
    std::string elf =
        link_probe(std::string(PROBE_LINK_FLAGS) + " --defsym=PROBE_VIRT_SHIFT=0x200000", scratch / "shifted.elf");
    auto r = pack(elf, scratch / "shifted");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("kernel is linked at virtual-minus-physical offset 0xffffffff80200000; the image needs "
                            "0xffffffff80000000"),
              std::string::npos)
        << r.output;
}

// What the refusal of a kernel without its relocation sections says.
const char STRIPPED[] = "kernel has no relocation sections (SHT_RELA) of its loaded sections, as after strip (link it "
                        "with --emit-relocs and keep them)";

TEST(bad_kernel, probe_linked_without_emit_relocs_is_refused)
{
    std::string flags = PROBE_LINK_FLAGS;
    const std::string keep = "--emit-relocs";
    // The premise of the test: if the flags did not contain this option there would be nothing to
    // take out, and erase would throw on the npos it was given.
    ASSERT_NE(flags.find(keep), std::string::npos);
    flags.erase(flags.find(keep), keep.size());
    const scratch_dir scratch;
    // A shift of 0 keeps the kernel at the virtual offset the image needs, so the missing
    // relocations are what gets refused.
    std::string elf = link_probe(flags + " --defsym=PROBE_VIRT_SHIFT=0", scratch / "no_relocs.elf");
    auto r = pack(elf, scratch / "no_relocs");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(STRIPPED), std::string::npos) << r.output;
}

TEST(bad_kernel, stripped_probe_is_refused_as_stripped)
{
    const scratch_dir scratch;
    const std::string elf = scratch / "stripped.elf";
    // Writing to another file leaves the probe itself unchanged for the other tests.
    auto strip = run("strip -o " + elf + " " + PROBE_ELF_PATH);
    ASSERT_EQ(strip.status, 0) << strip.output;
    // Confirms that strip really dropped the relocations. With a kernel that still had them, the
    // checks below would fail for a reason that has nothing to do with the builder.
    ASSERT_EQ(find_section(sections(read_file(elf)), ".rela.text"), nullptr) << "strip kept .rela.text";
    auto r = pack(elf, scratch / "stripped");
    EXPECT_TRUE(refused_with_one_line(r));
    EXPECT_NE(r.output.find(STRIPPED), std::string::npos) << r.output;
}

// The probe changed up to the edge of a rule, packed: with its memory
// footprint, and an unpacked length of the whole file and the three lists
// as readelf gives them, each behind its 0 terminator.
TEST(bad_kernel, builder_packs_each_kernel_at_the_edge_of_a_rule)
{
    const bytes probe = read_file(PROBE_ELF_PATH);
    const auto seg = segments(probe);
    // The footprint runs from 16 MiB to the end of segment 2's memory. Cases that leave that end
    // alone expect the same value.
    const uint64_t footprint = seg[2].paddr + seg[2].memsz - KERNEL_BASE;
    struct packed_case {
        const char* name;
        std::function<void(bytes&)> change;
        uint64_t footprint;
    } const cases[] = {
        {"unchanged", [](bytes&) {}, footprint},
        {"memory ending at physical 1 GiB, the most the image maps",
         [&](bytes& e) { set_le<uint64_t>(e, seg[2].header_at + P_MEMSZ, MAPPING_END - seg[2].paddr); },
         MAPPING_END - KERNEL_BASE},
        {"a segment that does not move (p_paddr - 16 MiB = p_offset)",
         [&](bytes& e) { set_le<uint64_t>(e, seg[2].header_at + P_OFFSET, seg[2].paddr - KERNEL_BASE); }, footprint},
        {"a later segment without file data where earlier copies land",
         [&](bytes& e) {
             // The note made a page of zero-initialised memory behind the
             // text that does not move, read from below the ends of
             // segment 1's and segment 2's copies.
             const uint64_t at = seg[3].header_at;
             // The first page boundary at or behind the end of segment 0's memory: adding 0xFFF
             // and clearing the low 12 bits turns a size of 0x1234 into 0x2000 and leaves 0x2000
             // as it is.
             const uint64_t paddr = seg[0].paddr + ((seg[0].memsz + 0xFFF) & ~uint64_t(0xFFF));
             // The new type brings the former note under the rules for loadable segments, so the
             // fields below have to meet them: the common virtual offset, an alignment that is a
             // multiple of 2 MiB and a place at or above 16 MiB.
             set_le<uint32_t>(e, at + P_TYPE, PT_LOAD);
             set_le<uint64_t>(e, at + P_OFFSET, paddr - KERNEL_BASE);
             set_le<uint64_t>(e, at + P_PADDR, paddr);
             set_le<uint64_t>(e, at + P_VADDR, paddr + 0xFFFFFFFF80000000);
             // With no file data the segment has nothing that an earlier copy could destroy, so
             // the move-order rule must let it pass even though copies land on its file offset.
             set_le<uint64_t>(e, at + P_FILESZ, 0);
             set_le<uint64_t>(e, at + P_MEMSZ, 0x1000);
             set_le<uint64_t>(e, at + P_ALIGN, 0x200000);
         },
         footprint},
        {"a copy that ends where a later segment's file data begins",
         [&](bytes& e) {
             // Segment 1's file data and memory grown up to segment 2's
             // memory, whose file data is read from where that copy ends.
             const uint64_t length = seg[2].paddr - seg[1].paddr;
             // Segment 1's copy starts at its physical address less 16 MiB and is length bytes
             // long, so it ends just where segment 2's data now begins. The ranges touch without
             // sharing a byte; one byte more would overwrite data that has yet to move. Memory
             // grows along with the file data because p_filesz may not exceed p_memsz.
             set_le<uint64_t>(e, seg[1].header_at + P_FILESZ, length);
             set_le<uint64_t>(e, seg[1].header_at + P_MEMSZ, length);
             set_le<uint64_t>(e, seg[2].header_at + P_OFFSET, seg[1].paddr - KERNEL_BASE + length);
         },
         footprint},
        {"p_align 0, which the image takes as well",
         [&](bytes& e) { set_le<uint64_t>(e, seg[1].header_at + P_ALIGN, 0); }, footprint},
        {"nothing to patch: every relocation R_X86_64_NONE",
         [](bytes& e) {
             // An info word of 0 is type 0 against symbol 0. With all three lists empty, the
             // unpacked length is the file plus three terminators, 12 bytes.
             for (const section_view& s : sections(e))
                 if (s.name.rfind(".rela.", 0) == 0)
                     for (uint64_t at = s.offset; at < s.offset + s.size; at += RELA_SIZE)
                         set_le<uint64_t>(e, at + R_INFO, 0);
         },
         footprint},
        {"a relocation against a symbol of the last section",
         [](bytes& e) { fixture_c_against_probe_data_in(e, uint16_t(sections(e).size() - 1)); }, footprint},
    };
    const scratch_dir scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes kernel = probe;
        c.change(kernel);
        const std::string path = scratch / "edge.elf";
        write_file(path, kernel);
        // The expected lists come from readelf run on the changed file, so they do not depend on
        // the builder's own reading of the relocations.
        const lists l = lists_from_readelf(path);
        auto r = pack(path, scratch / "edge");
        EXPECT_EQ(r.status, 0) << r.output;
        // After a refusal the facts file could still be the one an earlier case wrote, and its
        // values would be compared with the wrong kernel.
        if (r.status != 0)
            continue;
        const auto facts = read_facts(scratch / "edge.facts");
        EXPECT_EQ(fact(facts, "kernel_memory_footprint"), c.footprint);
        // List entries and terminators are 4 bytes each, so a relocation that is missing from a
        // list, or listed twice, shifts the length by 4.
        EXPECT_EQ(fact(facts, "unpacked_length"),
                  kernel.size() + 4 * (1 + l.a.size() + 1 + l.b.size() + 1 + l.c.size()));
    }
}

// A kernel refused on its unpacked length alone needs a file of about
// 1 GiB, so the limit is shown on the check itself, with a footprint of a
// page: the reservation is the larger of the two in whole 2 MiB, and it
// must fit the 0x3f000000 bytes from 16 MiB.
TEST(bad_kernel, unpacked_length_alone_is_held_to_the_mapping_area)
{
    // The area is 0x3f000000 bytes, exactly 504 units of 2 MiB, so a length that fills it fits;
    // one byte more rounds up to 505 units, 0x3f200000 bytes. The largest 64-bit length would wrap
    // to 0 if it were rounded up by plain addition, and it must be refused nevertheless.
    struct length_case {
        const char* name;
        uint64_t unpacked;
        bool fits;
    } const cases[] = {
        {"the whole mapping area", MAPPING_END - KERNEL_BASE, true},
        {"one byte more: 2 MiB more of reservation", MAPPING_END - KERNEL_BASE + 1, false},
        {"2 MiB more", MAPPING_END - KERNEL_BASE + 0x200000, false},
        {"the largest length", ~uint64_t(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // A footprint of 0x1000 rounds up to a single 2 MiB unit, so the unpacked length decides
        // the result in these cases.
        EXPECT_EQ(bootpack::check_unpacked_length(c.unpacked, 0x1000, error), c.fits) << error;
        if (!c.fits)
            EXPECT_EQ(error, "the unpacked kernel image (" + hex(c.unpacked) +
                                 " bytes: the ELF and its relocation lists) is larger than the kernel's mapping area "
                                 "(0x3f000000 bytes from 0x1000000)");
    }
}

// The length the limit is held to: a 64-byte ELF header alone, then three
// lists of 3, 1 and 2 entries, each behind its 0 word.
TEST(bad_kernel, unpacked_length_counts_the_file_and_each_list_with_its_terminator)
{
    // Apart from its identification the header is zero, so it declares no program or section
    // headers and its 64 bytes are the whole file.
    bytes header(ELF_HEADER_SIZE, 0);
    // The magic number, then class 2 for 64-bit and data encoding 1 for little-endian.
    const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 2, 1};
    std::copy(std::begin(ident), std::end(ident), header.begin());
    std::string error;
    auto elf = tools::elf::file::parse(header, error);
    // A failed parse has to end the test here, because elf is dereferenced below.
    ASSERT_TRUE(elf) << error;
    const bootpack::relocation_lists lists{
        {0x81000010, 0x81000020, 0x81000030}, {0x81000040}, {0x81000050, 0x81000060}};
    // With their terminators the lists take 4, 2 and 3 words, 9 in all, so the length is 64 + 36 =
    // 100 bytes.
    const std::uint64_t length = 64 + 4 * (1 + 3 + 1 + 1 + 1 + 2);
    EXPECT_EQ(bootpack::unpacked_length(*elf, lists), length);
    // The predicted length must equal the number of bytes actually produced, or the limit would be
    // checked against the wrong figure.
    EXPECT_EQ(bootpack::unpacked_image(*elf, lists).size(), length);
}

// 100,000 relocations in .rela.text, now named by 1 MiB of 'n', the last
// of a type no list takes: the refusal names the section once, and no
// relocation before it spells out its place.
TEST(bad_kernel, long_section_name_costs_once)
{
    constexpr uint64_t NAME_LENGTH = 1 << 20, RELOCATIONS = 100000;
    bytes kernel = read_file(PROBE_ELF_PATH);
    // The views hold offsets into the original file. These stay right while the file grows,
    // because the new tables go behind it and nothing in front of them moves.
    const auto sec = sections(kernel);
    const unsigned names_index = le<uint16_t>(kernel, E_SHSTRNDX);
    const section_view& names = sec.at(names_index);
    const section_view* rela_text = find_section(sec, ".rela.text");
    const section_view* symtab = find_section(sec, ".symtab");
    ASSERT_TRUE(rela_text && symtab);
    // A symbol of a section (it moves): a PC-relative field against it
    // needs no patch, so every relocation but the last passes.
    uint32_t moving = 0;
    // Starts at 1 because entry 0 is the null symbol, which also lets 0 stand for not found. The
    // bound asks for the whole entry to lie inside the table: 240 bytes hold 10 entries, so 9 is
    // the last index tried.
    for (uint32_t i = 1; !moving && (i + 1) * SYMBOL_SIZE <= symtab->size; ++i) {
        uint16_t shndx = le<uint16_t>(kernel, symtab->offset + i * SYMBOL_SIZE + ST_SHNDX);
        // 0 marks an undefined symbol, and indices from 0xFF00 up are reserved, for absolute
        // symbols among others. What lies between is defined in a section and moves with it.
        if (shndx != 0 && shndx < 0xFF00)
            moving = i;
    }
    ASSERT_NE(moving, 0u);
    // Reusing a place the linker produced keeps the target inside a segment's file data, so the
    // checks on the place have nothing to refuse.
    const uint64_t target = le<uint64_t>(kernel, rela_text->offset); // r_offset of the first entry
    const uint64_t old_shoff = le<uint64_t>(kernel, E_SHOFF);
    // Behind the file: the section names with the long one, the
    // relocations, then a copy of the section headers pointing at both.
    const uint64_t names_at = kernel.size();
    kernel.insert(kernel.end(), kernel.begin() + names.offset, kernel.begin() + names.offset + names.size);
    kernel.insert(kernel.end(), NAME_LENGTH, 'n');
    // The NUL ends the long name and also closes the table, as the builder demands of a section
    // name table.
    kernel.push_back(0);
    // Rounds up to a multiple of 8, the alignment of a 64-bit relocation entry: 0x1235 becomes
    // 0x1238.
    kernel.resize((kernel.size() + 7) & ~uint64_t(7));
    const uint64_t relocations_at = kernel.size();
    for (uint64_t i = 0; i < RELOCATIONS; ++i) {
        // resize fills the new entry with zeros, so the addend, which is not set below, is 0.
        kernel.resize(kernel.size() + RELA_SIZE);
        uint64_t at = kernel.size() - RELA_SIZE;
        set_le<uint64_t>(kernel, at, target);
        // The last round, i = 99999, gives type 200 and the rounds before it type 2. With the bad
        // entry at the end, the builder has to get through 99,999 others first, which is where a
        // cost paid for each relocation would show.
        set_le<uint64_t>(kernel, at + R_INFO, (uint64_t(moving) << 32) | (i + 1 < RELOCATIONS ? 2 : 200));
    }
    // The headers go last because the builder refuses a file with bytes behind its last table.
    const uint64_t shoff = kernel.size();
    kernel.insert(kernel.end(), kernel.begin() + old_shoff, kernel.begin() + old_shoff + sec.size() * SECTION_HEADER_SIZE);
    // Maps a header of the old table to its twin in the copy: one that lies 0x80 bytes into the
    // old table lies 0x80 bytes into the new one.
    auto header = [&](const section_view& s) { return shoff + (s.header_at - old_shoff); };
    // From here on the old header table is out of use. The section count in the ELF header stays
    // right, since the copy has as many entries.
    set_le<uint64_t>(kernel, E_SHOFF, shoff);
    set_le<uint64_t>(kernel, header(names) + SH_OFFSET, names_at);
    // The size covers the old names, the long one and its NUL. The old names keep their offsets at
    // the front of the new table, so the name fields of the other headers need no change.
    set_le<uint64_t>(kernel, header(names) + SH_SIZE, names.size + NAME_LENGTH + 1);
    // The long name begins directly behind the old names, so its offset in the table is the old
    // table's size.
    set_le<uint32_t>(kernel, header(*rela_text) + SH_NAME, uint32_t(names.size));
    set_le<uint64_t>(kernel, header(*rela_text) + SH_OFFSET, relocations_at);
    set_le<uint64_t>(kernel, header(*rela_text) + SH_SIZE, RELOCATIONS * RELA_SIZE);
    const scratch_dir scratch;
    const std::string path = scratch / "long_name.elf";
    write_file(path, kernel);

    // The clock is read right around the run, so writing the large file and searching the output
    // do not count. A steady clock does not jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    auto r = pack(path, scratch / "long_name");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(refused_with_one_line(r));
    // The name must appear in full, not shortened. If the check fails, the first 200 characters
    // are printed, as the line itself is longer than 1 MiB.
    EXPECT_NE(r.output.find("unsupported relocation type 200 at " + hex(target) + " (section " +
                            std::string(NAME_LENGTH, 'n') + ")"),
              std::string::npos)
        << r.output.substr(0, 200);
    // Reading and checking the 12 MiB file takes well under a tenth of
    // this; a place spelled out for each relocation copies 100 GiB, which
    // takes several times as long.
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

} // namespace
} // namespace payload_testing
