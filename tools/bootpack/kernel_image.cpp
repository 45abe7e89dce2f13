#include "kernel_image.h"

#include "hex.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace bootpack {
namespace {

using boot::layout::kernel_fits_mapping;
using boot::layout::kernel_reservation;
using tools::hex;
using tools::elf::file;
using tools::elf::printable;
using tools::elf::program_header;

constexpr std::uint64_t LINK_OFFSET = KERNEL_VIRT_BASE - KERNEL_DEFAULT_BASE;

std::uint64_t align_up(std::uint64_t v, std::uint64_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

// x86-64 relocation types (System V ABI, x86-64 supplement).
enum relocation_type : std::uint32_t {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_PLT32 = 4,
    R_X86_64_32 = 10,
    R_X86_64_32S = 11,
    R_X86_64_16 = 12,
    R_X86_64_PC16 = 13,
    R_X86_64_8 = 14,
    R_X86_64_PC8 = 15,
    R_X86_64_PC64 = 24,
    R_X86_64_SIZE32 = 32,
    R_X86_64_SIZE64 = 33,
};

// The names of the types by number, as the refusals show them.
constexpr const char* RELOCATION_TYPE_NAMES[] = {
    /*  0 */ "R_X86_64_NONE", "R_X86_64_64", "R_X86_64_PC32", "R_X86_64_GOT32",
    /*  4 */ "R_X86_64_PLT32", "R_X86_64_COPY", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT",
    /*  8 */ "R_X86_64_RELATIVE", "R_X86_64_GOTPCREL", "R_X86_64_32", "R_X86_64_32S",
    /* 12 */ "R_X86_64_16", "R_X86_64_PC16", "R_X86_64_8", "R_X86_64_PC8",
    /* 16 */ "R_X86_64_DTPMOD64", "R_X86_64_DTPOFF64", "R_X86_64_TPOFF64", "R_X86_64_TLSGD",
    /* 20 */ "R_X86_64_TLSLD", "R_X86_64_DTPOFF32", "R_X86_64_GOTTPOFF", "R_X86_64_TPOFF32",
    /* 24 */ "R_X86_64_PC64", "R_X86_64_GOTOFF64", "R_X86_64_GOTPC32", "R_X86_64_GOT64",
    /* 28 */ "R_X86_64_GOTPCREL64", "R_X86_64_GOTPC64", "R_X86_64_GOTPLT64", "R_X86_64_PLTOFF64",
    /* 32 */ "R_X86_64_SIZE32", "R_X86_64_SIZE64", "R_X86_64_GOTPC32_TLSDESC", "R_X86_64_TLSDESC_CALL",
    /* 36 */ "R_X86_64_TLSDESC", "R_X86_64_IRELATIVE", "R_X86_64_RELATIVE64", "R_X86_64_PC32_BND",
    /* 40 */ "R_X86_64_PLT32_BND", "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
};
static_assert(std::size(RELOCATION_TYPE_NAMES) > R_X86_64_SIZE64);

// "type 9 (R_X86_64_GOTPCREL)"; the number alone for a type the table lacks.
std::string relocation_type_text(std::uint32_t type)
{
    std::string text = "type " + std::to_string(type);
    if (type < std::size(RELOCATION_TYPE_NAMES))
        text += std::string(" (") + RELOCATION_TYPE_NAMES[type] + ")";
    return text;
}

enum class reloc_kind { absolute, pc_relative, no_patch, unsupported };

struct type_info {
    reloc_kind kind;
    unsigned width;
    // List for a moving symbol (absolute) or a fixed one (PC-relative);
    // 0 when that combination needs no patch, '!' when no list can patch it.
    char list;
};

type_info classify(std::uint32_t type)
{
    switch (type) {
    case R_X86_64_NONE:
    case R_X86_64_SIZE32:
    case R_X86_64_SIZE64:
        return {reloc_kind::no_patch, 0, 0};
    case R_X86_64_64:
        return {reloc_kind::absolute, 8, 'C'};
    case R_X86_64_32S:
        return {reloc_kind::absolute, 4, 'A'};
    case R_X86_64_32:
    case R_X86_64_16:
    case R_X86_64_8:
        return {reloc_kind::absolute, 4, '!'};
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
        return {reloc_kind::pc_relative, 4, 'B'};
    case R_X86_64_PC16:
    case R_X86_64_PC8:
    case R_X86_64_PC64:
        return {reloc_kind::pc_relative, 4, '!'};
    default:
        return {reloc_kind::unsupported, 0, '!'};
    }
}

bool check_header(const file& elf, std::string& error)
{
    const auto& h = elf.header();
    if (h.e_type != tools::elf::ET_EXEC || h.e_machine != tools::elf::EM_X86_64) {
        error = "kernel is not an x86-64 ELF executable (ET_EXEC)";
        return false;
    }
    return true;
}

// A range of the file that the image reads, and whose end counts for the
// start of the relocation area: a table (named) or a segment's file data.
struct file_range {
    const char* table; // null for a segment's file data
    std::size_t segment;
    std::uint64_t offset, length;
};

// The ELF header, both header tables (even when empty: the image takes
// their end all the same) and every program header's file data.
std::vector<file_range> elf_file_ranges(const file& elf)
{
    const auto& h = elf.header();
    std::vector<file_range> ranges = {
        {"the ELF header", 0, 0, sizeof h},
        {"the program header table", 0, h.e_phoff, std::uint64_t(h.e_phnum) * h.e_phentsize},
        {"the section header table", 0, h.e_shoff, std::uint64_t(h.e_shnum) * h.e_shentsize},
    };
    for (std::size_t i = 0; i < elf.segments().size(); ++i)
        ranges.push_back({nullptr, i, elf.segments()[i].p_offset, elf.segments()[i].p_filesz});
    return ranges;
}

// Every range inside the file, so that no end below can wrap.
bool check_file_ranges(const file& elf, std::string& error)
{
    const std::uint64_t size = elf.bytes().size();
    for (const file_range& r : elf_file_ranges(elf)) {
        if (tools::elf::in_file(size, r.offset, r.length))
            continue;
        error = r.table ? tools::elf::past_end(r.table, r.offset, r.length, size)
                        : "segment " + std::to_string(r.segment) + ": " +
                              tools::elf::past_end("file data", r.offset, r.length, size);
        return false;
    }
    return true;
}

std::vector<std::size_t> load_segments(const file& elf)
{
    std::vector<std::size_t> loads;
    for (std::size_t i = 0; i < elf.segments().size(); ++i)
        if (elf.segments()[i].p_type == tools::elf::PT_LOAD)
            loads.push_back(i);
    return loads;
}

bool check_segments(const file& elf, const std::vector<std::size_t>& loads, std::string& error)
{
    const auto& seg = elf.segments();
    if (loads.empty()) {
        error = "kernel has no PT_LOAD segment";
        return false;
    }
    for (std::size_t i : loads) {
        const program_header& p = seg[i];
        std::string name = "segment " + std::to_string(i) + ": ";
        // The image copies p_filesz bytes to the segment's memory.
        if (p.p_filesz > p.p_memsz) {
            error = name + "p_filesz " + hex(p.p_filesz) + " is larger than p_memsz " + hex(p.p_memsz) +
                    " (the file data would spill past the segment's memory)";
            return false;
        }
        if (p.p_align % KERNEL_SEGMENT_ALIGN != 0) {
            error = name + "p_align " + hex(p.p_align) + " is not a multiple of 2 MiB (link with -z max-page-size=" +
                    hex(KERNEL_SEGMENT_ALIGN) + ")";
            return false;
        }
        if (p.p_vaddr - p.p_paddr != seg[loads[0]].p_vaddr - seg[loads[0]].p_paddr) {
            error = name + "virtual-minus-physical offset " + hex(p.p_vaddr - p.p_paddr) +
                    " differs from that of segment " + std::to_string(loads[0]) + " (" +
                    hex(seg[loads[0]].p_vaddr - seg[loads[0]].p_paddr) + ")";
            return false;
        }
        if (p.p_paddr < KERNEL_DEFAULT_BASE) {
            error = name + "physical address " + hex(p.p_paddr) + " lies below 16 MiB";
            return false;
        }
    }
    if (seg[loads[0]].p_vaddr - seg[loads[0]].p_paddr != LINK_OFFSET) {
        error = "kernel is linked at virtual-minus-physical offset " +
                hex(seg[loads[0]].p_vaddr - seg[loads[0]].p_paddr) + "; the image needs " + hex(LINK_OFFSET) +
                " (virtual " + hex(KERNEL_VIRT_BASE) + " for physical " + hex(KERNEL_DEFAULT_BASE) + ")";
        return false;
    }
    return true;
}

// The memory footprint runs from KERNEL_DEFAULT_BASE to the end of the
// furthest segment, and the image refuses one its mapping area cannot
// hold. No sum here may wrap; none in the later checks can once it holds.
bool check_footprint(const file& elf, const std::vector<std::size_t>& loads, std::string& error)
{
    for (std::size_t i : loads) {
        const program_header& p = elf.segments()[i];
        const std::uint64_t start = p.p_paddr - KERNEL_DEFAULT_BASE; // at or above 16 MiB (check_segments)
        const std::uint64_t end = p.p_memsz > ~std::uint64_t(0) - start ? ~std::uint64_t(0) : start + p.p_memsz;
        if (!kernel_fits_mapping(kernel_reservation(0, end), KERNEL_DEFAULT_BASE)) {
            error = "segment " + std::to_string(i) + ": memory (" + hex(p.p_memsz) + " bytes at physical " +
                    hex(p.p_paddr) + ") ends past physical " + hex(KERNEL_MAPPING_END) +
                    ", the end of the kernel's mapping area (" + hex(KERNEL_MAPPING_SPAN) +
                    " bytes from " + hex(KERNEL_DEFAULT_BASE) + ")";
            return false;
        }
    }
    return true;
}

// The image decodes the ELF at the start of the output and then moves each
// segment, in table order, to physical address - 16 MiB. A move must never
// overwrite file data that a later move still reads, nor a segment already
// in place.
bool check_move_order(const file& elf, const std::vector<std::size_t>& loads, std::string& error)
{
    const auto& seg = elf.segments();
    for (std::size_t n = 0; n < loads.size(); ++n) {
        const program_header& p = seg[loads[n]];
        std::uint64_t dest = p.p_paddr - KERNEL_DEFAULT_BASE;
        std::string name = "segment " + std::to_string(loads[n]) + ": ";
        if (dest > p.p_offset) {
            error = name + "physical address " + hex(p.p_paddr) + " lies more than 16 MiB above its file data at " +
                    hex(p.p_offset) + " (segments move down in place: p_paddr - " + hex(KERNEL_DEFAULT_BASE) +
                    " must not lie above p_offset)";
            return false;
        }
        for (std::size_t m = n + 1; m < loads.size(); ++m) {
            const program_header& later = seg[loads[m]];
            if (later.p_filesz != 0 && dest + p.p_filesz > later.p_offset) {
                error = name + "moved down to physical " + hex(p.p_paddr) + " (file offset " + hex(dest) + ", " +
                        hex(p.p_filesz) + " bytes), overwrites the file data of segment " + std::to_string(loads[m]) +
                        ", which moves later (in-place move order)";
                return false;
            }
            if (p.p_paddr < later.p_paddr + later.p_memsz && later.p_paddr < p.p_paddr + p.p_memsz) {
                error = name + "overlaps segment " + std::to_string(loads[m]) + " in physical memory";
                return false;
            }
        }
    }
    return true;
}

bool check_entry(const file& elf, const std::vector<std::size_t>& loads, std::string& error)
{
    std::uint64_t entry = elf.header().e_entry;
    for (std::size_t i : loads) {
        const program_header& p = elf.segments()[i];
        if (entry >= p.p_paddr && entry - p.p_paddr < p.p_filesz)
            return true;
    }
    error = "entry point " + hex(entry) +
            " is not a physical address inside a loadable segment's file data (the image enters the kernel at its "
            "physical entry point, which must not lie in a zero-initialised part)";
    return false;
}

// Where the relocation area will begin, as the image finds it: the end of
// the furthest of the ranges, each inside the file (check_file_ranges).
std::uint64_t elf_tables_end(const file& elf)
{
    std::uint64_t end = 0;
    for (const file_range& r : elf_file_ranges(elf))
        end = std::max(end, r.offset + r.length);
    return end;
}

std::string version_from_notes(const file& elf)
{
    const auto& b = elf.bytes();
    for (const auto& p : elf.segments()) {
        if (p.p_type != tools::elf::PT_NOTE || p.p_offset > b.size() || p.p_filesz > b.size() - p.p_offset)
            continue;
        std::uint64_t at = p.p_offset, end = p.p_offset + p.p_filesz;
        while (at + 12 <= end) {
            std::uint32_t namesz, descsz, type;
            std::memcpy(&namesz, &b[at], 4);
            std::memcpy(&descsz, &b[at + 4], 4);
            std::memcpy(&type, &b[at + 8], 4);
            std::uint64_t name = at + 12, desc = name + align_up(namesz, 4);
            if (desc + descsz > end)
                break;
            if (type == VERSION_NOTE_TYPE && namesz == sizeof VERSION_NOTE_OWNER &&
                std::memcmp(&b[name], VERSION_NOTE_OWNER, namesz) == 0)
                return std::string(reinterpret_cast<const char*>(&b[desc]), strnlen(reinterpret_cast<const char*>(&b[desc]), descsz));
            at = desc + align_up(descsz, 4);
        }
    }
    return {};
}

struct relocation_bounds {
    const file& elf;
    const std::vector<std::size_t>& loads;
    std::uint64_t span;

    // The whole field must be file data: the image patches the bytes it
    // decoded, nothing else.
    bool file_backed(std::uint64_t vaddr, unsigned width) const
    {
        for (std::size_t i : loads) {
            const program_header& p = elf.segments()[i];
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_filesz && p.p_filesz - (vaddr - p.p_vaddr) >= width)
                return true;
        }
        return false;
    }
};

bool check_target(std::uint64_t target, unsigned width, const relocation_bounds& bounds, std::string& error)
{
    if (target < KERNEL_VIRT_BASE || target - KERNEL_VIRT_BASE > bounds.span) {
        error = "relocation target " + hex(target) + " lies outside the relocation span [" + hex(KERNEL_VIRT_BASE) +
                ", " + hex(KERNEL_VIRT_BASE + bounds.span) + "]";
        return false;
    }
    if (!bounds.file_backed(target, width)) {
        error = "relocation target " + hex(target) + " is outside the file-backed segments";
        return false;
    }
    return true;
}

// A field the image patches, with the relocation that asks for it.
struct patched_field {
    std::uint64_t target;
    unsigned width;
    char list;
    std::uint32_t type;
    const tools::elf::section_header* section;
};

// " at TARGET (section NAME)": built only for the one message printed, as a
// kernel may hold many relocations in a section of a long name.
std::string place_text(const file& elf, const tools::elf::section_header& s, std::uint64_t target)
{
    return " at " + hex(target) + " (section " + printable(elf.section_name(s)) + ")";
}

// The image applies each list entry on its own: two fields that share a
// byte would have it patched twice, and the kernel would run with neither
// value. Sorted by target, a field overlaps some later one only if it
// overlaps the next.
bool check_fields_apart(const file& elf, std::vector<patched_field>& fields, std::string& error)
{
    std::stable_sort(fields.begin(), fields.end(),
                     [](const patched_field& x, const patched_field& y) { return x.target < y.target; });
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const patched_field& first = fields[i - 1];
        const patched_field& next = fields[i];
        if (next.target - first.target >= first.width)
            continue;
        error = "relocation " + relocation_type_text(first.type) + place_text(elf, *first.section, first.target) +
                " and relocation " + relocation_type_text(next.type) + place_text(elf, *next.section, next.target) +
                " patch fields that overlap (the image would patch the shared bytes twice)";
        return false;
    }
    return true;
}

// SHN_UNDEF is refused on its own; SHN_ABS is the one fixed index; any other
// index at or above SHN_LORESERVE (SHN_COMMON among them) or past the
// section table says nothing of whether the symbol moves with the kernel.
bool names_no_section(const file& elf, std::uint16_t shndx)
{
    return shndx != tools::elf::SHN_ABS && (shndx >= tools::elf::SHN_LORESERVE || shndx >= elf.sections().size());
}

bool collect_relocations(const file& elf, const relocation_bounds& bounds, relocation_lists& lists,
                         std::string& error)
{
    bool has_relocation_section = false;
    std::vector<patched_field> fields;
    for (const auto& s : elf.sections()) {
        if (s.sh_type == tools::elf::SHT_REL) {
            error = "SHT_REL relocations are not supported (section " + printable(elf.section_name(s)) + ")";
            return false;
        }
        if (s.sh_type != tools::elf::SHT_RELA)
            continue;
        // Only relocations of loaded sections concern the image.
        if (s.sh_info >= elf.sections().size() || !(elf.sections()[s.sh_info].sh_flags & tools::elf::SHF_ALLOC))
            continue;
        has_relocation_section = true;
        const std::string links = "relocation section " + printable(elf.section_name(s)) + " links section " +
                                  std::to_string(s.sh_link);
        if (s.sh_link >= elf.sections().size()) {
            error = links + ", which is not in the section header table of " +
                    std::to_string(elf.sections().size()) + " entries";
            return false;
        }
        if (elf.sections()[s.sh_link].sh_type != tools::elf::SHT_SYMTAB) {
            error = links + ", which is not a symbol table (SHT_SYMTAB)";
            return false;
        }
        for (const auto& r : elf.relocations(s)) {
            auto where = [&] { return place_text(elf, s, r.r_offset); };
            type_info t = classify(r.type());
            if (t.kind == reloc_kind::no_patch)
                continue;
            if (t.kind == reloc_kind::unsupported) {
                error = "unsupported relocation " + relocation_type_text(r.type()) + where();
                return false;
            }
            auto sym = elf.relocation_symbol(s, r);
            if (!sym) {
                error = "relocation " + relocation_type_text(r.type()) + where() + " names symbol " +
                        std::to_string(r.symbol_index()) + ", past the end of its symbol table";
                return false;
            }
            // Symbol index 0 stands for the absolute value 0.
            if (r.symbol_index() != 0 && sym->st_shndx == tools::elf::SHN_UNDEF) {
                error = "relocation against an undefined symbol" + where();
                return false;
            }
            if (r.symbol_index() != 0 && names_no_section(elf, sym->st_shndx)) {
                error = "relocation " + relocation_type_text(r.type()) + where() + " against symbol " +
                        std::to_string(r.symbol_index()) + ", whose section index " + hex(sym->st_shndx) +
                        " names no section of the file (a moving symbol is defined in one of its " +
                        std::to_string(elf.sections().size()) + " sections, a fixed one is SHN_ABS)";
                return false;
            }
            bool moves = r.symbol_index() != 0 && sym->st_shndx != tools::elf::SHN_ABS;
            // Absolute fields change with a moving symbol, PC-relative ones
            // with a fixed one; the other two combinations need no patch.
            if (moves != (t.kind == reloc_kind::absolute))
                continue;
            if (t.list == '!') {
                error = "relocation " + relocation_type_text(r.type()) + where() + " against " +
                        (moves ? "a moving" : "a fixed") + " symbol cannot be expressed by the relocation lists" +
                        (moves ? " (they patch 64-bit and sign-extended 32-bit absolute fields only)"
                               : " (the inverse list patches 32-bit PC-relative fields only)");
                return false;
            }
            if (!check_target(r.r_offset, t.width, bounds, error))
                return false;
            fields.push_back({r.r_offset, t.width, t.list, r.type(), &s});
        }
    }
    // Without them the lists would be empty and the kernel would break
    // wherever the image places it but at its link address.
    if (!has_relocation_section) {
        error = "kernel has no relocation sections (SHT_RELA) of its loaded sections, as after strip (link it with "
                "--emit-relocs and keep them)";
        return false;
    }
    if (!check_fields_apart(elf, fields, error))
        return false;
    // In ascending order of target, as each list is kept.
    for (const patched_field& f : fields)
        (f.list == 'A' ? lists.a : f.list == 'B' ? lists.b : lists.c).push_back(std::uint32_t(f.target));
    return true;
}

} // namespace

std::optional<kernel_layout> examine_kernel(const file& elf, std::string& error)
{
    if (!check_header(elf, error) || !check_file_ranges(elf, error))
        return std::nullopt;
    auto loads = load_segments(elf);
    if (!check_segments(elf, loads, error) || !check_footprint(elf, loads, error) ||
        !check_move_order(elf, loads, error) || !check_entry(elf, loads, error))
        return std::nullopt;

    kernel_layout k{};
    k.elf_end = elf_tables_end(elf);
    if (k.elf_end < elf.bytes().size()) {
        error = "kernel ELF has " + std::to_string(elf.bytes().size() - k.elf_end) +
                " bytes behind its last table (the relocation area must follow the ELF directly)";
        return std::nullopt;
    }
    std::uint64_t file_backed_end = 0, memory_end = 0, text_end = 0;
    for (std::size_t i : loads) {
        const program_header& p = elf.segments()[i];
        std::uint64_t start = p.p_paddr - KERNEL_DEFAULT_BASE;
        file_backed_end = std::max(file_backed_end, start + p.p_filesz);
        memory_end = std::max(memory_end, start + p.p_memsz);
        if (p.p_flags & tools::elf::PF_X)
            text_end = std::max(text_end, start + p.p_memsz);
    }
    if (file_backed_end < 4) {
        error = "kernel has no file data to relocate";
        return std::nullopt;
    }
    // A 32-bit field is the narrowest the lists patch: the last one fits
    // in the final four file-backed bytes.
    k.relocation_span = file_backed_end - 4;
    k.memory_footprint = align_up(memory_end, 0x1000);
    k.text_length = align_up(text_end, 0x1000);
    k.version_text = version_from_notes(elf);

    relocation_bounds bounds{elf, loads, k.relocation_span};
    if (!collect_relocations(elf, bounds, k.relocations, error))
        return std::nullopt;
    // The segments fit (check_footprint); the unpacked image counts as well.
    if (!check_unpacked_length(unpacked_length(elf, k.relocations), k.memory_footprint, error))
        return std::nullopt;
    return k;
}

bool check_unpacked_length(std::uint64_t unpacked, std::uint64_t memory_footprint, std::string& error)
{
    if (kernel_fits_mapping(kernel_reservation(unpacked, memory_footprint), KERNEL_DEFAULT_BASE))
        return true;
    error = "the unpacked kernel image (" + hex(unpacked) +
            " bytes: the ELF and its relocation lists) is larger than the kernel's mapping area (" +
            hex(KERNEL_MAPPING_SPAN) + " bytes from " + hex(KERNEL_DEFAULT_BASE) + ")";
    return false;
}

std::uint64_t unpacked_length(const file& elf, const relocation_lists& lists)
{
    // Each list and its 0 terminator, four bytes an entry.
    return elf.bytes().size() + 4 * (3 + lists.a.size() + lists.b.size() + lists.c.size());
}

std::vector<unsigned char> unpacked_image(const file& elf, const relocation_lists& lists)
{
    std::vector<unsigned char> out = elf.bytes();
    out.reserve(unpacked_length(elf, lists));
    auto put = [&](std::uint32_t word) {
        unsigned char b[4];
        std::memcpy(b, &word, 4);
        out.insert(out.end(), b, b + 4);
    };
    for (const auto* list : {&lists.c, &lists.b, &lists.a}) {
        put(0);
        for (std::uint32_t e : *list)
            put(e);
    }
    return out;
}

} // namespace bootpack
