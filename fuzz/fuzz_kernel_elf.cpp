// bootpack's kernel road on arbitrary files: the ELF reader, the kernel
// checks, the unpacked image, and the kernel facts written and read back.
// A refusal is one line. A kernel that is taken keeps every rule the
// README gives for it; each rule is worked out here again from the file's
// bytes at the ELF64 tables' literal offsets, in 128-bit arithmetic that
// cannot wrap, so that a kernel taken though it breaks a rule ends the run
// as a crash does. The mutator aims most changes at the tables, which
// are a few KiB of files that are megabytes of segment data.
#include "fuzz_support.h"

#include "arch/x86/layout.h"
#include "setup/layout.h"

#include "elf64.h"
#include "kernel_image.h"
#include "payload.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using namespace fuzz::types;
using fuzz::check;
using u128 = unsigned __int128;
using bytes = std::vector<unsigned char>;

constexpr u64 MiB = 1ull << 20;
constexpr u64 PAGE = 0x1000, SEGMENT_ALIGN = 2 * MiB;
constexpr u64 PHYSICAL_BASE = 16 * MiB;
constexpr u64 VIRTUAL_BASE = 0xFFFFFFFF81000000;
constexpr u64 LINK_OFFSET = 0xFFFFFFFF80000000; // virtual minus physical
static_assert(PHYSICAL_BASE == KERNEL_DEFAULT_BASE && VIRTUAL_BASE == PHYSICAL_BASE + LINK_OFFSET);
// The image refuses at boot a kernel whose memory, in whole 2 MiB from its
// default virtual offset, runs past the end of the kernel mapping.
constexpr u64 FOOTPRINT_LIMIT = KERNEL_MAPPING_SPAN;

constexpr u64 ELF_HEADER = 64, PROGRAM_HEADER = 56, SECTION_HEADER = 64;
constexpr u32 PT_LOAD = 1, PF_X = 1, SHT_SYMTAB = 2, SHT_RELA = 4;
constexpr u64 SHF_ALLOC = 2;
constexpr u64 SYMBOL = 24, RELA = 24;
constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xFF00, SHN_ABS = 0xFFF1;
// Relocation types that patch nothing: R_X86_64_NONE, _SIZE32, _SIZE64.
constexpr u32 NO_PATCH_TYPES[] = {0, 32, 33};

u128 round_up(u128 v, u64 alignment) { return (v + alignment - 1) / alignment * alignment; }

template <class T> T read(const bytes& b, u128 at)
{
    check(at + sizeof(T) <= b.size());
    T v;
    std::memcpy(&v, b.data() + u64(at), sizeof v);
    return v;
}

struct program {
    u32 type, flags;
    u64 offset, vaddr, paddr, filesz, memsz, align;
};

struct section {
    u32 type;
    u64 flags, offset, size;
    u32 link, info;
};

// The tables as the ELF64 layout places them, read without the reader
// under test; a table outside the file is itself a broken rule.
struct tables {
    u64 entry, phoff, shoff;
    u16 phnum, shnum;
    std::vector<program> programs;
    std::vector<section> sections;
};

tables read_tables(const bytes& b)
{
    tables t{};
    check(b.size() >= ELF_HEADER && std::memcmp(b.data(), "\x7F" "ELF", 4) == 0 && b[4] == 2 && b[5] == 1);
    check(read<u16>(b, 0x10) == 2 && read<u16>(b, 0x12) == 62); // ET_EXEC, x86-64
    t.entry = read<u64>(b, 0x18);
    t.phoff = read<u64>(b, 0x20);
    t.shoff = read<u64>(b, 0x28);
    t.phnum = read<u16>(b, 0x38);
    t.shnum = read<u16>(b, 0x3C);
    check(t.phnum == 0 || read<u16>(b, 0x36) == PROGRAM_HEADER);
    check(t.shnum == 0 || read<u16>(b, 0x3A) == SECTION_HEADER);
    check(u128(t.phoff) + u128(t.phnum) * PROGRAM_HEADER <= b.size());
    check(u128(t.shoff) + u128(t.shnum) * SECTION_HEADER <= b.size());
    for (u64 i = 0; i < t.phnum; ++i) {
        u128 at = u128(t.phoff) + i * PROGRAM_HEADER;
        t.programs.push_back({read<u32>(b, at), read<u32>(b, at + 4), read<u64>(b, at + 8), read<u64>(b, at + 0x10),
                              read<u64>(b, at + 0x18), read<u64>(b, at + 0x20), read<u64>(b, at + 0x28),
                              read<u64>(b, at + 0x30)});
    }
    for (u64 i = 0; i < t.shnum; ++i) {
        u128 at = u128(t.shoff) + i * SECTION_HEADER;
        t.sections.push_back({read<u32>(b, at + 4), read<u64>(b, at + 8), read<u64>(b, at + 0x18),
                              read<u64>(b, at + 0x20), read<u32>(b, at + 0x28), read<u32>(b, at + 0x2C)});
    }
    return t;
}

u128 end_of(u64 start, u64 length) { return u128(start) + length; }

// The README's rules for the kernel bootpack takes, and the layout they
// give, from the tables alone.
void check_rules(const bytes& b, const tables& t, const bootpack::kernel_layout& k)
{
    // Every program header's file range lies in the file; nothing lies
    // behind the last table or file range.
    u128 last = std::max({u128(ELF_HEADER), end_of(t.phoff, t.phnum * PROGRAM_HEADER),
                          end_of(t.shoff, t.shnum * SECTION_HEADER)});
    for (const auto& p : t.programs) {
        check(end_of(p.offset, p.filesz) <= b.size());
        last = std::max(last, end_of(p.offset, p.filesz));
    }
    check(last == b.size() && k.elf_end == b.size());

    std::vector<program> loads;
    for (const auto& p : t.programs)
        if (p.type == PT_LOAD)
            loads.push_back(p);
    check(!loads.empty());
    u128 memory_end = 0, text_end = 0, file_end = 0;
    bool entry_in_file_data = false;
    for (std::size_t n = 0; n < loads.size(); ++n) {
        const program& p = loads[n];
        check(p.filesz <= p.memsz);
        check(p.align % SEGMENT_ALIGN == 0);
        check(p.paddr >= PHYSICAL_BASE);
        check(u128(p.paddr) + LINK_OFFSET == p.vaddr);
        // Segments move down in place, in table order: never above their
        // file data, never onto a later one's file data, never onto
        // another's memory.
        const u128 destination = p.paddr - PHYSICAL_BASE;
        check(destination <= p.offset);
        for (std::size_t m = n + 1; m < loads.size(); ++m) {
            const program& later = loads[m];
            check(later.filesz == 0 || destination + p.filesz <= later.offset);
            check(p.memsz == 0 || later.memsz == 0 || end_of(p.paddr, p.memsz) <= later.paddr ||
                  end_of(later.paddr, later.memsz) <= p.paddr);
        }
        entry_in_file_data |= t.entry >= p.paddr && t.entry < end_of(p.paddr, p.filesz);
        memory_end = std::max(memory_end, destination + p.memsz);
        file_end = std::max(file_end, destination + p.filesz);
        if (p.flags & PF_X)
            text_end = std::max(text_end, destination + p.memsz);
    }
    check(entry_in_file_data);

    // The layout the image is built with, and the footprint it can place.
    const u128 footprint = round_up(memory_end, PAGE);
    check(k.memory_footprint == footprint);
    check(k.text_length == round_up(text_end, PAGE));
    check(file_end >= 4 && k.relocation_span == file_end - 4);
    const u128 unpacked = b.size() + 4 * (3 + k.relocations.a.size() + k.relocations.b.size() + k.relocations.c.size());
    check(round_up(std::max(footprint, unpacked), SEGMENT_ALIGN) <= FOOTPRINT_LIMIT);

    // Relocation sections of loaded sections are present, and each of
    // their relocations that patches a field names symbol 0 or a symbol
    // defined in a section of the file or SHN_ABS.
    bool relocations = false;
    for (const auto& s : t.sections) {
        if (s.type != SHT_RELA || s.info >= t.sections.size() || !(t.sections[s.info].flags & SHF_ALLOC))
            continue;
        relocations = true;
        check(s.link < t.sections.size() && t.sections[s.link].type == SHT_SYMTAB);
        const section& symbols = t.sections[s.link];
        for (u64 at = 0; at + RELA <= s.size; at += RELA) {
            const u64 info = read<u64>(b, u128(s.offset) + at + 8);
            const u32 type = u32(info), index = u32(info >> 32);
            if (index == 0 || std::find(std::begin(NO_PATCH_TYPES), std::end(NO_PATCH_TYPES), type) !=
                                  std::end(NO_PATCH_TYPES))
                continue;
            check(u128(index) * SYMBOL + SYMBOL <= symbols.size);
            const u16 shndx = read<u16>(b, u128(symbols.offset) + u128(index) * SYMBOL + 6);
            check(shndx == SHN_ABS || (shndx != SHN_UNDEF && shndx < SHN_LORESERVE && shndx < t.sections.size()));
        }
    }
    check(relocations);

    // Each list entry names a field inside a segment's file data and the
    // relocation span, ascending; no two fields of the lists share a byte.
    std::vector<std::pair<u64, unsigned>> fields;
    const std::pair<const std::vector<u32>*, unsigned> lists[] = {
        {&k.relocations.a, 4}, {&k.relocations.b, 4}, {&k.relocations.c, 8}};
    for (const auto& [list, width] : lists) {
        check(std::is_sorted(list->begin(), list->end()));
        for (u32 entry : *list) {
            const u64 target = 0xFFFFFFFF00000000 | entry;
            check(target >= VIRTUAL_BASE && target - VIRTUAL_BASE <= k.relocation_span);
            bool backed = false;
            for (const auto& p : loads)
                backed |= target >= p.vaddr && u128(target) + width <= end_of(p.vaddr, p.filesz);
            check(backed);
            fields.push_back({entry, width});
        }
    }
    std::sort(fields.begin(), fields.end());
    for (std::size_t i = 1; i < fields.size(); ++i)
        check(fields[i - 1].first + fields[i - 1].second <= fields[i].first);
}

// The ELF, then each list behind a zero word: C, B, A (compared in place:
// the kernels are megabytes).
void check_unpacked(const bytes& elf, const bootpack::relocation_lists& lists, const bytes& image)
{
    const u128 words = 3 + lists.a.size() + lists.b.size() + lists.c.size();
    check(image.size() == elf.size() + 4 * words);
    check(std::equal(elf.begin(), elf.end(), image.begin()));
    u64 at = elf.size();
    for (const auto* list : {&lists.c, &lists.b, &lists.a}) {
        check(read<u32>(image, at) == 0);
        at += 4;
        for (u32 e : *list) {
            check(read<u32>(image, at) == e);
            at += 4;
        }
    }
}

bool printable_line(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A refusal is said, on one line.
void check_refusal(const std::string& error)
{
    check(!error.empty() && error.find_first_of("\n\r\v\f") == std::string::npos);
}

// The facts as the payload step fills them (the xz stream's values made
// up), written and read back.
void check_facts(const bootpack::kernel_layout& k, const bytes& image)
{
    std::string error;
    const bool carried = bootpack::check_version_text(k.version_text, error);
    // One line that the image's version text holds with its NUL.
    check(carried == (printable_line(k.version_text) && k.version_text.size() < RM_VERSION_TEXT_LIMIT));
    if (!carried) {
        check_refusal(error);
        return;
    }
    bootpack::kernel_facts f;
    f.memory_footprint = k.memory_footprint;
    f.text_length = k.text_length;
    f.unpacked_length = u32(image.size());
    f.packed_length = u32(image.size() / 3);
    f.relocation_span = k.relocation_span;
    f.output_lead = image.size() / 2;
    f.version_text = k.version_text;
    f.relocation_counts[0] = k.relocations.a.size();
    f.relocation_counts[1] = k.relocations.b.size();
    f.relocation_counts[2] = k.relocations.c.size();

    const std::string text = bootpack::format_facts(f);
    check(std::count(text.begin(), text.end(), '\n') == 10);
    bootpack::kernel_facts back;
    check(bootpack::parse_facts(text, back, error));
    check(back.memory_footprint == f.memory_footprint && back.text_length == f.text_length &&
          back.unpacked_length == f.unpacked_length && back.packed_length == f.packed_length &&
          back.relocation_span == f.relocation_span && back.output_lead == f.output_lead &&
          back.version_text == f.version_text);
    for (int i = 0; i < 3; ++i)
        check(back.relocation_counts[i] == f.relocation_counts[i]);
}

// A range of the input for the mutator: the header with the program
// headers, the section headers, or a small section's contents.
struct span {
    size_t from, length;
};

std::vector<span> table_spans(const uint8_t* data, size_t size)
{
    std::vector<span> out;
    if (size < ELF_HEADER)
        return out;
    auto le = [&](size_t at, size_t n) {
        u64 v = 0;
        std::memcpy(&v, data + at, n);
        return v;
    };
    auto add = [&](u64 from, u128 length) {
        if (length && from < size && length <= size - from && length <= 0x10000)
            out.push_back({size_t(from), size_t(length)});
    };
    const u64 phoff = le(0x20, 8), shoff = le(0x28, 8), phnum = le(0x38, 2), shnum = le(0x3C, 2);
    add(0, std::max<u128>(ELF_HEADER, u128(phoff) + phnum * PROGRAM_HEADER));
    add(shoff, u128(shnum) * SECTION_HEADER);
    for (u64 i = 0; i < shnum && u128(shoff) + (i + 1) * SECTION_HEADER <= size; ++i)
        add(le(shoff + i * SECTION_HEADER + 0x18, 8), le(shoff + i * SECTION_HEADER + 0x20, 8));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    auto elf = tools::elf::file::parse(bytes(data, data + size), error);
    if (!elf) {
        check_refusal(error);
        return 0;
    }
    auto layout = bootpack::examine_kernel(*elf, error);
    if (!layout) {
        check_refusal(error);
        return 0;
    }
    const bytes& b = elf->bytes();
    check(b.size() == size && std::equal(b.begin(), b.end(), data));
    check_rules(b, read_tables(b), *layout);
    const bytes image = bootpack::unpacked_image(*elf, layout->relocations);
    check_unpacked(b, layout->relocations, image);
    check_facts(*layout, image);
    return 0;
}

// Most changes go to the tables, some set a whole field to a value near a
// bound, the rest mutate the file as a whole (which may change its size).
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed)
{
    std::minstd_rand random(seed);
    const auto spans = table_spans(data, size);
    const unsigned choice = random() % 8;
    if (spans.empty() || choice == 0)
        return LLVMFuzzerMutate(data, size, max_size);
    const span s = spans[random() % spans.size()];
    if (choice <= 2 && s.length >= 8) {
        const u64 values[] = {0, 1, 4, PAGE, SEGMENT_ALIGN, PHYSICAL_BASE, FOOTPRINT_LIMIT, LINK_OFFSET,
                              VIRTUAL_BASE, size, u64(1) << 31, u64(1) << 32, u64(1) << 63, ~u64(0),
                              ~u64(0) - PAGE + 1};
        const u64 v = values[random() % std::size(values)] + u64(random() % 3) - 1;
        // A 32-bit or 64-bit field at a 4-byte boundary of the span.
        const size_t width = random() % 2 ? 8 : 4, at = s.from + (random() % ((s.length - width) / 4 + 1)) * 4;
        std::memcpy(data + at, &v, width);
        return size;
    }
    std::vector<uint8_t> part(data + s.from, data + s.from + s.length);
    const size_t n = LLVMFuzzerMutate(part.data(), part.size(), part.size());
    std::memcpy(data + s.from, part.data(), n); // a shorter result leaves the rest as it was
    return size;
}
