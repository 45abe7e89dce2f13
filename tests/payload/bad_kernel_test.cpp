// The builder refuses kernels the image cannot run, each with its message
// and a non-zero exit: the probe kernel with one field changed at its
// literal ELF64 offset, and the probe linked at another virtual address or
// without its relocation sections.
#include "support/payload_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace payload_testing {
namespace {

constexpr uint64_t E_TYPE = 0x10, E_MACHINE = 0x12, E_ENTRY = 0x18;
constexpr uint64_t P_VADDR = 0x10, P_PADDR = 0x18, P_ALIGN = 0x30;
constexpr uint64_t R_INFO = 8; // in an Elf64_Rela entry, after r_offset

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
    const char* message;
};

std::string scratch(const std::string& name) { return scratch_path("bad_kernel_" + name); }

command_result pack(const std::string& kernel_path, const std::string& name)
{
    return run(std::string(BOOTPACK_PATH) + " --kernel " + kernel_path + " --payload " + scratch(name) +
               ".payload --facts " + scratch(name) + ".facts");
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
         "segment 1: p_align 0x1000 is not a multiple of 2 MiB"},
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
         "unsupported relocation type 9 at 0x"},
        {"PC64 to an absolute symbol: no list expresses it", set_type(fixture_b, 24),
         "against a fixed symbol cannot be expressed by the relocation lists"},
        {"target past the span", move_target(fixture_c, 0xFFFFFFFF81800000),
         "relocation target 0xffffffff81800000 lies outside the relocation span"},
        {"target between the segments", move_target(fixture_c, 0xFFFFFFFF81100000),
         "relocation target 0xffffffff81100000 is outside the file-backed segments"},
        {"data behind the last table", [](bytes& e) { e.resize(e.size() + 16); },
         "bytes behind its last table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes kernel = probe;
        c.change(kernel);
        std::string path = scratch("kernel.elf");
        write_file(path, kernel);
        auto r = pack(path, "case");
        std::remove(path.c_str());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("bootpack: "), 0u) << "one clear line: " << r.output;
    }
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
