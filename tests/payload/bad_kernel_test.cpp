// The builder refuses kernels the image cannot run, each with its message
// and a non-zero exit: the probe kernel with one field changed at its
// literal ELF64 offset or cut short, the probe linked at another virtual
// address or without its relocation sections, and input paths it cannot
// read.
#include "support/payload_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace payload_testing {
namespace {

constexpr uint64_t E_TYPE = 0x10, E_MACHINE = 0x12, E_ENTRY = 0x18, E_PHOFF = 0x20, E_SHOFF = 0x28;
constexpr uint64_t E_PHENTSIZE = 0x36, E_PHNUM = 0x38, E_SHNUM = 0x3C;
constexpr uint64_t ELF_HEADER_SIZE = 64, PROGRAM_HEADER_SIZE = 56, SECTION_HEADER_SIZE = 64;
constexpr uint64_t P_VADDR = 0x10, P_PADDR = 0x18, P_FILESZ = 0x20, P_ALIGN = 0x30;
constexpr uint64_t R_INFO = 8; // in an Elf64_Rela entry, after r_offset

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

struct rela_ref {
    uint64_t at; // file offset of the entry
};

// The entry of .rela.data whose target is the given symbol's address.
rela_ref rela_for(const bytes& elf, uint64_t target)
{
    auto all = sections(elf);
    const section_view* s = find_section(all, ".rela.data");
    if (!s)
        throw std::runtime_error("probe has no .rela.data");
    for (uint64_t at = s->offset; at < s->offset + s->size; at += 24)
        if (le<uint64_t>(elf, at) == target)
            return {at};
    throw std::runtime_error("no relocation at the fixture");
}

struct bad_case {
    const char* name;
    std::function<void(bytes&)> change;
    std::string message;
};

std::string scratch(const std::string& name) { return scratch_path("bad_kernel_" + name); }

command_result pack(const std::string& kernel_path, const std::string& name)
{
    return run(std::string(BOOTPACK_PATH) + " --kernel " + kernel_path + " --payload " + scratch(name) +
               ".payload --facts " + scratch(name) + ".facts");
}

// A refusal is bootpack's own exit status 1 (an abort gives 134 or a
// signal) and one line of its own.
::testing::AssertionResult refused_with_one_line(const command_result& r)
{
    if (r.status != 1)
        return ::testing::AssertionFailure() << "exit status " << r.status << ", output: " << r.output;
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

TEST(bad_kernel, builder_refuses_each_with_its_message)
{
    const bytes probe = read_file(PROBE_ELF_PATH);
    const auto seg = segments(probe);
    const uint64_t fixture_c = nm_symbol(PROBE_ELF_PATH, "probe_fixture_c");
    const uint64_t fixture_b = nm_symbol(PROBE_ELF_PATH, "probe_fixture_b");
    auto set_type = [&](uint64_t target, uint32_t type) {
        return [=](bytes& e) {
            uint64_t at = rela_for(e, target).at + R_INFO;
            set_le<uint64_t>(e, at, (le<uint64_t>(e, at) & ~uint64_t(0xFFFFFFFF)) | type);
        };
    };
    auto move_target = [&](uint64_t target, uint64_t to) {
        return [=](bytes& e) { set_le<uint64_t>(e, rela_for(e, target).at, to); };
    };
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
             set_le<uint64_t>(e, seg[0].header_at + P_PADDR, seg[0].paddr - 0x1000000);
             set_le<uint64_t>(e, seg[0].header_at + P_VADDR, seg[0].vaddr - 0x1000000);
         },
         "segment 0: physical address 0 lies below 16 MiB"},
        {"move order broken (first two program headers swapped)",
         [&](bytes& e) {
             for (uint64_t i = 0; i < 56; ++i)
                 std::swap(e[seg[0].header_at + i], e[seg[1].header_at + i]);
         },
         "overwrites the file data of segment 1, which moves later (in-place move order)"},
        {"virtual entry point", [](bytes& e) { set_le<uint64_t>(e, E_ENTRY, 0xFFFFFFFF81000000); },
         "entry point 0xffffffff81000000 is not a physical address inside a loadable segment"},
        {"unsupported relocation type (GOTPCREL)", set_type(fixture_c, 9),
         "unsupported relocation type 9 (R_X86_64_GOTPCREL) at " + hex(fixture_c) + " (section .rela.data)"},
        {"type past the named ones: its number alone", set_type(fixture_c, 200),
         "unsupported relocation type 200 at " + hex(fixture_c) + " (section .rela.data)"},
        {"PC64 to an absolute symbol: no list expresses it", set_type(fixture_b, 24),
         "relocation type 24 (R_X86_64_PC64) at " + hex(fixture_b) +
             " (section .rela.data) against a fixed symbol cannot be expressed by the relocation lists"},
        {"target past the span", move_target(fixture_c, 0xFFFFFFFF81800000),
         "relocation target 0xffffffff81800000 lies outside the relocation span"},
        {"target between the segments", move_target(fixture_c, 0xFFFFFFFF81100000),
         "relocation target 0xffffffff81100000 is outside the file-backed segments"},
        {"data behind the last table", [](bytes& e) { e.resize(e.size() + 16); },
         "bytes behind its last table"},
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes kernel = probe;
        c.change(kernel);
        std::string path = scratch("kernel.elf");
        write_file(path, kernel);
        auto r = pack(path, "case");
        std::remove(path.c_str());
        EXPECT_TRUE(refused_with_one_line(r));
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// The name readelf gives the relocation whose target is the given address.
std::string readelf_type_name(const std::string& elf_path, uint64_t target)
{
    std::istringstream lines(run("readelf -rW " + elf_path).output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string offset, info, type;
        if (words >> offset >> info >> type && offset.find_first_not_of("0123456789abcdef") == std::string::npos &&
            std::stoull(offset, nullptr, 16) == target)
            return type;
    }
    return "";
}

// Every type the two relocation refusals can meet, named as readelf names
// it: against the moving fixture every type but the five the lists take or
// skip there, against the fixed one the PC-relative types no list takes.
TEST(bad_kernel, relocation_refusals_name_the_type_as_readelf_does)
{
    constexpr uint32_t LAST_NAMED_TYPE = 42;
    const bytes probe = read_file(PROBE_ELF_PATH);
    const uint64_t fixture_c = nm_symbol(PROBE_ELF_PATH, "probe_fixture_c");
    const uint64_t fixture_b = nm_symbol(PROBE_ELF_PATH, "probe_fixture_b");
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
    for (uint32_t t : {13u, 15u, 24u})
        cases.push_back({t, fixture_b});
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " at " + hex(c.target));
        bytes kernel = probe;
        uint64_t at = rela_for(kernel, c.target).at + R_INFO;
        set_le<uint64_t>(kernel, at, (le<uint64_t>(kernel, at) & ~uint64_t(0xFFFFFFFF)) | c.type);
        std::string path = scratch("typed.elf");
        write_file(path, kernel);
        std::string name = readelf_type_name(path, c.target);
        auto r = pack(path, "typed");
        std::remove(path.c_str());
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
    std::function<std::string(const std::string&)> command;
};

std::vector<input_option> input_options()
{
    const std::string bootpack = BOOTPACK_PATH, image = " --output " + scratch("input.img");
    // Any readable ELF serves as the protected-mode part: the other inputs
    // are read before the image is laid out.
    const std::string protected_part = " --protected " + bootpack + image;
    return {
        {"--kernel",
         [=](const std::string& p) {
             return bootpack + " --kernel " + p + " --payload " + scratch("input.payload") + " --facts " +
                    scratch("input.facts");
         }},
        {"--protected", [=](const std::string& p) { return bootpack + " --protected " + p + image; }},
        {"--kernel-facts", [=](const std::string& p) { return bootpack + protected_part + " --kernel-facts " + p; }},
        {"--setup", [=](const std::string& p) { return bootpack + protected_part + " --setup " + p; }},
    };
}

TEST(bad_input, paths_bootpack_cannot_use_are_refused_with_one_line)
{
    const std::string directory = scratch("input_directory"), missing = scratch("input_missing"),
                      empty = scratch("input_empty");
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
    for (const auto& option : input_options())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(option.name) + " naming " + c.name);
            auto r = run(option.command(c.path));
            EXPECT_TRUE(refused_with_one_line(r));
            EXPECT_EQ(r.output, "bootpack: " + c.line + "\n");
        }
    rmdir(directory.c_str());
    std::remove(empty.c_str());
}

TEST(bad_input, file_without_read_permission_is_refused_with_one_line)
{
    const std::string path = scratch("input_unreadable");
    write_file(path, {1, 2, 3, 4});
    ASSERT_EQ(chmod(path.c_str(), 0), 0) << std::strerror(errno);
    if (access(path.c_str(), R_OK) == 0) {
        std::remove(path.c_str());
        GTEST_SKIP() << "this user reads the file despite its mode (root)";
    }
    for (const auto& option : input_options()) {
        SCOPED_TRACE(option.name);
        auto r = run(option.command(path));
        EXPECT_TRUE(refused_with_one_line(r));
        EXPECT_EQ(r.output, "bootpack: cannot read " + path + ": " + std::strerror(EACCES) + "\n");
    }
    std::remove(path.c_str());
}

// The probe's objects linked again into a scratch ELF with these flags.
std::string link_probe(const std::string& flags, const std::string& name)
{
    std::string objects;
    {
        std::ifstream f(PROBE_OBJECTS_LIST);
        for (std::string o; std::getline(f, o);)
            if (!o.empty())
                objects += " " + o;
    }
    std::string elf = scratch(name + ".elf");
    auto link = run(std::string(LINKER) + " " + flags + " -o " + elf + objects);
    EXPECT_EQ(link.status, 0) << link.output;
    return elf;
}

TEST(bad_kernel, probe_linked_two_mib_higher_is_refused)
{
    std::string elf = link_probe(std::string(PROBE_LINK_FLAGS) + " --defsym=PROBE_VIRT_SHIFT=0x200000", "shifted");
    auto r = pack(elf, "shifted");
    std::remove(elf.c_str());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("kernel is linked at virtual-minus-physical offset 0xffffffff80200000; the image needs "
                            "0xffffffff80000000"),
              std::string::npos)
        << r.output;
}

TEST(bad_kernel, probe_linked_without_emit_relocs_is_refused)
{
    std::string flags = PROBE_LINK_FLAGS;
    const std::string keep = "--emit-relocs";
    ASSERT_NE(flags.find(keep), std::string::npos);
    flags.erase(flags.find(keep), keep.size());
    std::string elf = link_probe(flags + " --defsym=PROBE_VIRT_SHIFT=0", "no_relocs");
    auto r = pack(elf, "no_relocs");
    std::remove(elf.c_str());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("kernel has no relocation sections of its loaded sections (link it with --emit-relocs)"),
              std::string::npos)
        << r.output;
}

} // namespace
} // namespace payload_testing
