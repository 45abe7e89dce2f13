#include "bootimage_writer.h"

#include "crc32.h"
#include "hex.h"
#include "layout.h"

#include "arch/x86/layout.h"
#include "decompressor/char_class.h"
#include "image/entry_abi.h"
#include "setup/setup_header.h"

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace bootpack {
namespace {

using tools::elf::file;

using tools::hex;

// Little-endian stores, byte by byte, whatever the host's order. The places
// are checked before anything is written; a store outside the file is the
// builder's own fault and throws.
struct byte_writer {
    std::vector<unsigned char>& out;
    template <class T> void put(std::uint64_t offset, T value)
    {
        for (std::size_t i = 0; i < sizeof value; ++i)
            out.at(offset + i) = static_cast<unsigned char>(std::uint64_t(value) >> (8 * i));
    }
    void put_bytes(std::uint64_t offset, const void* p, std::size_t n)
    {
        std::memcpy(place(offset, n, "store"), p, n);
    }
    void fill(std::uint64_t offset, unsigned char value, std::size_t n)
    {
        std::memset(place(offset, n, "fill"), value, n);
    }
    unsigned char* place(std::uint64_t offset, std::size_t n, const char* what)
    {
        if (!tools::elf::in_file(out.size(), offset, n))
            throw std::out_of_range(std::string("bootimage ") + what + " of " + hex(n) + " bytes at " + hex(offset));
        return out.data() + offset;
    }
};

bool has_contents(const tools::elf::section_header& s)
{
    return (s.sh_flags & tools::elf::SHF_ALLOC) && s.sh_type != tools::elf::SHT_NOBITS && s.sh_size != 0;
}

// The sections flatten() copies lie inside the initialised data or wholly
// behind it, and no range wraps around 2^64.
bool check_sections(const file& elf, std::uint64_t end, std::string& error)
{
    for (std::size_t i = 0; i < elf.sections().size(); ++i) {
        const auto& s = elf.sections()[i];
        if (!has_contents(s))
            continue;
        const auto last = (unsigned __int128)s.sh_addr + s.sh_size;
        const char* fault = last > (unsigned __int128)1 << 64 ? "runs past the top of the address space"
                            : s.sh_addr < end && last > end ? "runs across the end of the initialised data"
                                                            : nullptr;
        if (fault) {
            error = "protected-mode part: section " + std::to_string(i) + " (" + hex(s.sh_size) + " bytes at " +
                    hex(s.sh_addr) + ") " + fault + " (data_end " + hex(end) + ")";
            return false;
        }
    }
    return true;
}

// The protected-mode part as loaders place it: every allocated section with
// contents at its address, up to the end of the initialised data.
std::vector<unsigned char> flatten(const file& elf, std::uint64_t end)
{
    std::vector<unsigned char> flat(end, 0);
    for (auto& s : elf.sections()) {
        if (!has_contents(s))
            continue;
        if (!tools::elf::in_file(end, s.sh_addr, s.sh_size))
            continue; // .got, .rela.dyn and the like, behind the initialised data
        std::memcpy(flat.data() + s.sh_addr, elf.bytes().data() + s.sh_offset, s.sh_size);
    }
    return flat;
}

// The entry code's GDT: null (its first bytes double as entry32's GDTR
// image), 32-bit code, 64-bit code, 32-bit data, and a 16-byte TSS.
constexpr unsigned char HEAD_CODE_GDT[48] = {
    0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9A, 0xCF, 0x00, //
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9A, 0xAF, 0x00, //
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0xCF, 0x00, //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x89, 0x80, 0x00, //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// The descriptor entry64 loads: a 16-bit limit and a 64-bit base.
constexpr std::uint64_t GDT_DESCRIPTOR_SIZE = 10;

struct symbols {
    std::uint64_t payload_start, payload_end, data_end, image_end, build_constants, info_record, gdt_descriptor,
        code_gdt, char_class_table, data_start, pe_entry, pe_entry_32, handover_entry_32, handover_entry_64;
};

// Each selector of entry_abi.h names the descriptor it stands for.
static_assert(HEAD_CODE_GDT[SELECTOR_CODE32 + 5] == 0x9A && HEAD_CODE_GDT[SELECTOR_CODE32 + 6] == 0xCF);
static_assert(HEAD_CODE_GDT[SELECTOR_CODE64 + 5] == 0x9A && HEAD_CODE_GDT[SELECTOR_CODE64 + 6] == 0xAF);
static_assert(HEAD_CODE_GDT[SELECTOR_DATA32 + 5] == 0x92 && HEAD_CODE_GDT[SELECTOR_DATA32 + 6] == 0xCF);
static_assert(HEAD_CODE_GDT[SELECTOR_TSS + 5] == 0x89 && SELECTOR_TSS + 16 == sizeof HEAD_CODE_GDT);

std::optional<symbols> find_symbols(const file& elf, std::string& error)
{
    symbols s{};
    struct need {
        const char* name;
        std::uint64_t* value;
    } needs[] = {
        {"payload_start", &s.payload_start},     {"payload_end", &s.payload_end},
        {"data_end", &s.data_end},               {"image_end", &s.image_end},
        {"image_build_constants", &s.build_constants}, {"info_record", &s.info_record},
        {"head_gdt_descriptor", &s.gdt_descriptor}, {"head_code_gdt", &s.code_gdt},
        {"data_start", &s.data_start},           {"pe_image_entry", &s.pe_entry},
        {"pe_image_entry_32", &s.pe_entry_32},   {"handover_entry_32", &s.handover_entry_32},
        {"handover_entry_64", &s.handover_entry_64},
    };
    for (auto& n : needs) {
        auto v = elf.symbol_value(n.name);
        if (!v) {
            error = std::string("protected-mode part has no symbol ") + n.name;
            return std::nullopt;
        }
        *n.value = *v;
    }
    // The table is a C++ object; its symbol carries the namespace's mangling.
    auto table = elf.symbol_value("_ZN4boot16char_class_tableE");
    if (!table) {
        error = "protected-mode part has no char_class_table";
        return std::nullopt;
    }
    s.char_class_table = *table;
    if (s.handover_entry_64 != s.handover_entry_32 + HANDOVER_64_DISTANCE) {
        error = "handover_entry_64 does not lie 0x200 behind handover_entry_32";
        return std::nullopt;
    }
    if (s.data_start % PE_SECTION_ALIGNMENT || s.image_end % PE_SECTION_ALIGNMENT) {
        error = "the initialised data and the image end must be page-aligned for the PE sections";
        return std::nullopt;
    }
    return s;
}

// Every place the builder reads or fills must lie in the buffers it lays
// out, and every offset the headers carry in their 32-bit fields.
bool check_symbol_places(const file& elf, const symbols& s, std::string& error)
{
    const std::string part = "protected-mode part: ";
    // The initialised data is the file's sections at their addresses, and
    // an ELF's file offsets never run behind its addresses.
    if (s.data_end > elf.bytes().size()) {
        error = part + "data_end " + hex(s.data_end) + " lies beyond the end of its file at " +
                hex(elf.bytes().size());
        return false;
    }
    if (s.data_start > s.data_end || s.data_end > s.image_end) {
        error = part + "data_start " + hex(s.data_start) + ", data_end " + hex(s.data_end) + " and image_end " +
                hex(s.image_end) + " are not in ascending order";
        return false;
    }
    if (s.image_end > std::numeric_limits<std::uint32_t>::max() - SETUP_PART_SIZE) {
        error = part + "image_end " + hex(s.image_end) + " does not fit the 32-bit PE image size";
        return false;
    }
    if (s.payload_start > s.payload_end || s.payload_end > s.data_end) {
        error = part + "the payload [" + hex(s.payload_start) + ", " + hex(s.payload_end) +
                ") does not lie inside its initialised data, which ends at data_end " + hex(s.data_end);
        return false;
    }
    const struct {
        const char* name;
        std::uint64_t at, size;
    } records[] = {
        {"image_build_constants", s.build_constants, sizeof(boot::layout::build_constants)},
        {"info_record", s.info_record, sizeof(boot::info_record)},
        {"head_gdt_descriptor", s.gdt_descriptor, GDT_DESCRIPTOR_SIZE},
        {"head_code_gdt", s.code_gdt, sizeof HEAD_CODE_GDT},
        {"char_class_table", s.char_class_table, sizeof boot::make_char_class_table().bytes},
    };
    for (const auto& r : records)
        if (!tools::elf::in_file(s.data_end, r.at, r.size)) {
            error = part + r.name + " (" + hex(r.size) + " bytes at " + hex(r.at) +
                    ") does not lie inside its initialised data, which ends at data_end " + hex(s.data_end);
            return false;
        }
    const struct {
        const char* name;
        std::uint64_t at;
    } entries[] = {
        {"pe_image_entry", s.pe_entry},
        {"pe_image_entry_32", s.pe_entry_32},
        {"handover_entry_32", s.handover_entry_32},
        {"handover_entry_64", s.handover_entry_64},
    };
    for (const auto& e : entries)
        if (e.at >= s.data_start) {
            error = part + e.name + " " + hex(e.at) + " does not lie in its text, which ends at data_start " +
                    hex(s.data_start);
            return false;
        }
    return true;
}

// A store of a setup header field at its own offset and width.
#define PUT_HEADER(field, value) w.put<decltype(boot::setup_header::field)>(SETUP_HEADER_FIELD_OFFSET(field), value)

// The short jump at setup_jump lands on the setup program's entry.
constexpr unsigned char SETUP_JUMP[2] = {0xEB, RM_ENTRY_OFFSET - (SETUP_HEADER_FIELD_OFFSET(setup_jump) + 2)};
static_assert(SETUP_JUMP[1] == 0x6A);
// version_string_offset counts from setup_jump.
constexpr std::uint16_t VERSION_STRING_OFFSET = RM_VERSION_TEXT_OFFSET - SETUP_HEADER_FIELD_OFFSET(setup_jump);
// alignment_floor_log2 is the log2 of the default alignment.
constexpr std::uint8_t ALIGNMENT_FLOOR_LOG2 = 0x15;
static_assert(IMAGE_ALIGNMENT_DEFAULT == 1u << ALIGNMENT_FLOOR_LOG2);

void write_setup_header(byte_writer w, const symbols& sym, std::uint32_t protected_size, std::uint32_t buffer_size)
{
    PUT_HEADER(setup_sector_count, SETUP_SECTOR_COUNT);
    PUT_HEADER(root_readonly, 1);
    PUT_HEADER(protected_size_paras, protected_size / 16);
    PUT_HEADER(requested_video_mode, 0xFFFF);
    PUT_HEADER(boot_sector_magic, 0xAA55);
    w.put_bytes(SETUP_HEADER_FIELD_OFFSET(setup_jump), SETUP_JUMP, sizeof SETUP_JUMP);
    w.put_bytes(SETUP_HEADER_FIELD_OFFSET(header_magic), "HdrS", 4);
    PUT_HEADER(protocol_version, 0x020F); // 2.15
    PUT_HEADER(legacy_load_segment, 0x1000);
    PUT_HEADER(version_string_offset, VERSION_STRING_OFFSET);
    PUT_HEADER(loader_flags, 0x01);
    PUT_HEADER(legacy_move_size, 0x8000);
    PUT_HEADER(entry32_address, 0x100000);
    PUT_HEADER(setup_heap_end, 0x5BE0);
    PUT_HEADER(ramdisk_max_address, 0x7FFFFFFF);
    PUT_HEADER(image_alignment, IMAGE_ALIGNMENT_DEFAULT);
    PUT_HEADER(is_relocatable, 1);
    PUT_HEADER(alignment_floor_log2, ALIGNMENT_FLOOR_LOG2);
    PUT_HEADER(loader_flags_ext, 0x7F);
    PUT_HEADER(cmdline_max_length, 0x7FF);
    PUT_HEADER(payload_start_offset, std::uint32_t(sym.payload_start));
    PUT_HEADER(payload_byte_count, std::uint32_t(sym.payload_end - sym.payload_start));
    PUT_HEADER(preferred_load_address, KERNEL_DEFAULT_BASE);
    PUT_HEADER(image_buffer_size, buffer_size);
    PUT_HEADER(handover_entry_offset, std::uint32_t(sym.handover_entry_32));
    PUT_HEADER(info_record_offset, std::uint32_t(sym.info_record));
}

#undef PUT_HEADER

// Section characteristics: contents, then access.
constexpr std::uint32_t SECTION_CODE = 0x00000020;
constexpr std::uint32_t SECTION_INITIALIZED_DATA = 0x00000040;
constexpr std::uint32_t SECTION_DISCARDABLE = 0x02000000;
constexpr std::uint32_t SECTION_EXECUTE = 0x20000000;
constexpr std::uint32_t SECTION_READ = 0x40000000;
constexpr std::uint32_t SECTION_WRITE = 0x80000000;
constexpr std::uint32_t SETUP_SECTION_FLAGS = SECTION_INITIALIZED_DATA | SECTION_DISCARDABLE | SECTION_READ;
constexpr std::uint32_t TEXT_SECTION_FLAGS = SECTION_CODE | SECTION_EXECUTE | SECTION_READ;
constexpr std::uint32_t DATA_SECTION_FLAGS = SECTION_INITIALIZED_DATA | SECTION_READ | SECTION_WRITE;
static_assert(SETUP_SECTION_FLAGS == 0x42000040 && TEXT_SECTION_FLAGS == 0x60000020 &&
              DATA_SECTION_FLAGS == 0xC0000040);

// The PE32+ header in front of the setup header. Every section's RVA is its
// file offset and the image base is 0, so an image offset x is RVA
// SETUP_PART_SIZE + x. No base relocations: the code is position-
// independent, and the firmware may place the image anywhere.
void write_pe_header(byte_writer w, const symbols& sym, std::uint32_t file_size)
{
    const std::uint32_t text_size = std::uint32_t(sym.data_start);
    const std::uint32_t data_rva = SETUP_PART_SIZE + text_size;
    const std::uint32_t data_virtual = std::uint32_t(sym.image_end - sym.data_start);
    const std::uint32_t data_raw = file_size - data_rva;

    w.put_bytes(0x00, "MZ", 2);
    w.put<std::uint32_t>(0x3C, PE_HEADER_OFFSET); // e_lfanew
    w.put_bytes(0x40, "PE\0\0", 4);
    w.put<std::uint16_t>(0x44, 0x8664);           // x86-64
    w.put<std::uint16_t>(0x46, 4);                // sections
    w.put<std::uint32_t>(0x48, 0);                // time stamp
    w.put<std::uint32_t>(0x4C, 0);                // symbol table
    w.put<std::uint32_t>(0x50, 1);                // symbols
    w.put<std::uint16_t>(0x54, 0xA0);             // optional header size
    w.put<std::uint16_t>(0x56, 0x0206);           // executable, no line numbers, no debug information
    w.put<std::uint16_t>(0x58, 0x020B);           // PE32+
    w.put<std::uint8_t>(0x5A, 2);                 // linker version 2.20
    w.put<std::uint8_t>(0x5B, 0x14);
    w.put<std::uint32_t>(0x5C, text_size);        // SizeOfCode
    w.put<std::uint32_t>(0x60, data_virtual);     // SizeOfInitializedData
    w.put<std::uint32_t>(0x64, 0);                // SizeOfUninitializedData
    w.put<std::uint32_t>(0x68, std::uint32_t(SETUP_PART_SIZE + sym.pe_entry));
    w.put<std::uint32_t>(0x6C, SETUP_PART_SIZE);  // BaseOfCode
    w.put<std::uint64_t>(0x70, 0);                // ImageBase
    w.put<std::uint32_t>(0x78, PE_SECTION_ALIGNMENT);
    w.put<std::uint32_t>(0x7C, PE_FILE_ALIGNMENT);
    w.put<std::uint16_t>(0x84, 1);                // image version 1.0
    w.put<std::uint32_t>(0x90, std::uint32_t(SETUP_PART_SIZE + sym.image_end)); // SizeOfImage
    w.put<std::uint32_t>(0x94, PE_HEADERS_SIZE);
    w.put<std::uint32_t>(0x98, 0);                // CheckSum
    w.put<std::uint16_t>(0x9C, 10);               // EFI application
    w.put<std::uint16_t>(0x9E, 0x0100);           // NX compatible
    w.put<std::uint32_t>(0xC4, 6);                // data directories, all left zero

    struct section {
        char name[8];
        std::uint32_t virtual_size, rva, raw_size, characteristics;
    } const sections[] = {
        {".setup", COMPAT_SECTION_START - PE_HEADERS_SIZE, PE_HEADERS_SIZE, COMPAT_SECTION_START - PE_HEADERS_SIZE,
         SETUP_SECTION_FLAGS},
        {".compat", SETUP_PART_SIZE - COMPAT_SECTION_START, COMPAT_SECTION_START,
         SETUP_PART_SIZE - COMPAT_SECTION_START, SETUP_SECTION_FLAGS},
        {".text", text_size, SETUP_PART_SIZE, text_size, TEXT_SECTION_FLAGS},
        {".data", data_virtual, data_rva, data_raw, DATA_SECTION_FLAGS},
    };
    std::uint32_t at = PE_SECTION_TABLE;
    for (auto& s : sections) {
        w.put_bytes(at, s.name, 8);
        w.put<std::uint32_t>(at + 8, s.virtual_size);
        w.put<std::uint32_t>(at + 12, s.rva);
        w.put<std::uint32_t>(at + 16, s.raw_size);
        w.put<std::uint32_t>(at + 20, s.rva); // file offset = RVA
        w.put<std::uint32_t>(at + 36, s.characteristics);
        at += 40;
    }

    // The compatibility entry table: the IA-32 entry, then the end mark.
    w.put<std::uint8_t>(RM_COMPAT_TABLE_START + 0, 1);
    w.put<std::uint8_t>(RM_COMPAT_TABLE_START + 1, 8);
    w.put<std::uint16_t>(RM_COMPAT_TABLE_START + 2, 0x014C);
    w.put<std::uint32_t>(RM_COMPAT_TABLE_START + 4, std::uint32_t(SETUP_PART_SIZE + sym.pe_entry_32));
    w.put<std::uint8_t>(RM_COMPAT_TABLE_START + 8, 0);
}

// base: the file offset of image offset 0.
void write_image_records(byte_writer w, std::uint64_t base, const symbols& sym, const kernel_facts& kernel,
                         std::uint32_t buffer_size)
{
    std::uint64_t constants = base + sym.build_constants;
    w.put<std::uint64_t>(constants + 0, kernel.memory_footprint);
    w.put<std::uint64_t>(constants + 8, kernel.text_length);
    w.put<std::uint32_t>(constants + 16, std::uint32_t(sym.payload_end - sym.payload_start)); // packed_length
    w.put<std::uint32_t>(constants + 20, kernel.unpacked_length);
    w.put<std::uint64_t>(constants + 24, kernel.relocation_span);
    w.put<std::uint32_t>(constants + 32, buffer_size); // the header's image_buffer_size

    std::uint64_t info = base + sym.info_record;
    w.put_bytes(info + offsetof(boot::info_record, info_magic), "KyBa", 4);
    w.put<std::uint32_t>(info + offsetof(boot::info_record, info_header_size), sizeof(boot::info_record));
    w.put<std::uint32_t>(info + offsetof(boot::info_record, info_total_size), sizeof(boot::info_record));
    w.put<std::uint32_t>(info + offsetof(boot::info_record, max_boot_data_type), MAX_BOOT_DATA_TYPE);

    // Limit, then the table's distance from the descriptor; entry64 adds
    // the descriptor's run address.
    w.put<std::uint16_t>(base + sym.gdt_descriptor, 0x2F);
    w.put<std::uint64_t>(base + sym.gdt_descriptor + 2, sym.code_gdt - sym.gdt_descriptor);
    w.put_bytes(base + sym.code_gdt, HEAD_CODE_GDT, sizeof HEAD_CODE_GDT);

    constexpr auto table = boot::make_char_class_table();
    w.put_bytes(base + sym.char_class_table, table.bytes, sizeof table.bytes);
}

// The flat setup program must leave the places the builder fills (the
// compatibility entry table, the version text) zero, and carry the end
// signature where the entry code looks for it.
std::string check_setup_code(const std::vector<unsigned char>& code)
{
    if (code.empty())
        return {};
    if (code.size() > RM_SIGNATURE_END - RM_ENTRY_OFFSET)
        return "setup program does not fit between 0x26C and the end signature";
    auto zero_between = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t at = from; at < to && at - RM_ENTRY_OFFSET < code.size(); ++at)
            if (code[at - RM_ENTRY_OFFSET])
                return false;
        return true;
    };
    if (!zero_between(RM_COMPAT_TABLE_START, RM_COMPAT_TABLE_END))
        return "setup program overlaps the compatibility entry table at 0x4000";
    if (!zero_between(RM_VERSION_TEXT_OFFSET, RM_VERSION_TEXT_OFFSET + RM_VERSION_TEXT_LIMIT))
        return "setup program overlaps the version text at 0x44C0";
    if (code.size() == RM_SIGNATURE_END - RM_ENTRY_OFFSET) {
        std::uint32_t signature;
        std::memcpy(&signature, code.data() + RM_SIGNATURE_OFFSET - RM_ENTRY_OFFSET, 4);
        if (signature != RM_SIGNATURE_VALUE)
            return "setup program carries no end signature at 0x4658";
    }
    return {};
}

} // namespace

buffer_plan plan_buffer(const kernel_facts& kernel, std::uint64_t payload_start, std::uint64_t image_end)
{
    // Output written at buffer offset x is safe while x stays below the
    // unread input, which starts at moved + payload_start + (input read so
    // far); output_lead bounds x - (input read so far) over the whole decode.
    // Worked in 128 bits, so that no input wraps a sum; the margin is never
    // negative there (moved covers output_lead - payload_start).
    using wide = unsigned __int128;
    wide needed = wide(kernel.output_lead) + IN_PLACE_SAFETY;
    wide for_decode = needed > payload_start ? needed - payload_start : 0;
    wide moved = std::max<wide>(kernel.memory_footprint, kernel.output_lead ? for_decode : 0);
    moved = (moved + 0xFFF) & ~wide(0xFFF);
    wide margin = moved + payload_start - kernel.output_lead;
    auto saturated = [](wide v, std::uint64_t limit) { return v < limit ? std::uint64_t(v) : limit; };
    return {std::uint32_t(moved + image_end), saturated(moved, std::numeric_limits<std::uint64_t>::max()),
            std::int64_t(saturated(margin, std::numeric_limits<std::int64_t>::max()))};
}

std::vector<unsigned char> write_bootimage(const inputs& in, std::string& error)
{
    const file& elf = *in.protected_part;
    auto sym = find_symbols(elf, error);
    if (!sym || !check_symbol_places(elf, *sym, error) || !check_sections(elf, sym->data_end, error))
        return {};
    if (auto problem = check_setup_code(in.setup_code); !problem.empty()) {
        error = problem;
        return {};
    }
    if (in.version_text.size() + 1 > RM_VERSION_TEXT_LIMIT) {
        error = "version text too long";
        return {};
    }
    std::uint64_t payload_size = sym->payload_end - sym->payload_start;
    if (payload_size != in.kernel.packed_length) {
        error = "the protected-mode part carries a payload of " + std::to_string(payload_size) +
                " bytes, the kernel facts describe one of " + std::to_string(in.kernel.packed_length);
        return {};
    }
    // The buffer's size is a 32-bit field: no larger kernel can be planned.
    for (auto [key, value] : {std::pair{"kernel_memory_footprint", in.kernel.memory_footprint},
                              std::pair{"output_lead", in.kernel.output_lead}})
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            error = std::string("kernel facts: ") + key + " " + hex(value) +
                    " does not fit the 32-bit image_buffer_size";
            return {};
        }
    buffer_plan plan = plan_buffer(in.kernel, sym->payload_start, sym->image_end);
    if (in.kernel.output_lead && plan.in_place_margin < std::int64_t(IN_PLACE_SAFETY)) {
        error = "in-place decode margin " + std::to_string(plan.in_place_margin) + " is below " +
                std::to_string(IN_PLACE_SAFETY);
        return {};
    }
    if (std::uint64_t(plan.image_buffer_size) != plan.moved_image_offset + sym->image_end) {
        error = "image_buffer_size does not fit in 32 bits";
        return {};
    }

    // The protected-mode part ends with the trailer, the file padded to the
    // PE file alignment (a multiple of the 16-byte units of the header).
    std::uint64_t protected_size = (sym->data_end + 4 + PE_FILE_ALIGNMENT - 1) & ~std::uint64_t(PE_FILE_ALIGNMENT - 1);
    std::vector<unsigned char> out(SETUP_PART_SIZE + protected_size, 0);
    byte_writer w{out};

    w.fill(PE_FILL_START, 0xFF, boot::SETUP_HEADER_OFFSET - PE_FILL_START);
    write_setup_header(w, *sym, std::uint32_t(protected_size), plan.image_buffer_size);
    if (!in.setup_code.empty())
        w.put_bytes(RM_ENTRY_OFFSET, in.setup_code.data(), in.setup_code.size());
    w.put_bytes(RM_VERSION_TEXT_OFFSET, in.version_text.c_str(), in.version_text.size() + 1);
    w.put<std::uint32_t>(RM_SIGNATURE_OFFSET, RM_SIGNATURE_VALUE);
    // Behind the setup program, which leaves the compatibility table zero.
    write_pe_header(w, *sym, std::uint32_t(out.size()));

    auto flat = flatten(elf, sym->data_end);
    w.put_bytes(SETUP_PART_SIZE, flat.data(), flat.size());
    write_image_records(w, SETUP_PART_SIZE, *sym, in.kernel, plan.image_buffer_size);

    // Trailer last: the running CRC register over everything before it, so
    // that the CRC-32 of the whole file is 0xFFFFFFFF.
    std::uint32_t reg = tools::crc32_update(0xFFFFFFFFu, out.data(), out.size() - 4);
    w.put<std::uint32_t>(out.size() - 4, reg);
    return out;
}

} // namespace bootpack
