#include "decompressor/unpack.h"

#include "arch/x86/layout.h"
#include "arch/x86/physmem.h"
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/string.h"
#include "xz/xz.h"

namespace boot {
namespace {

// ELF64 (System V ABI): the header fields and program-header fields read.
constexpr u32 ELF_MAGIC = 0x464C457F; // 7F 'E' 'L' 'F'
constexpr u32 PT_LOAD = 1;

struct [[gnu::packed]] elf_header {
    u32 magic;
    u8 ident_rest[12];
    u16 type, machine;
    u32 version;
    u64 entry;      // 0x18
    u64 phoff;      // 0x20
    u64 shoff;      // 0x28
    u32 flags;
    u16 ehsize, phentsize;
    u16 phnum;      // 0x38
    u16 shentsize;  // 0x3A
    u16 shnum;      // 0x3C
    u16 shstrndx;
};
static_assert(sizeof(elf_header) == 64);
static_assert(offsetof(elf_header, entry) == 0x18 && offsetof(elf_header, phoff) == 0x20);
static_assert(offsetof(elf_header, phnum) == 0x38 && offsetof(elf_header, shnum) == 0x3C);

struct [[gnu::packed]] program_header {
    u32 type;
    u32 flags;
    u64 offset; // 0x08
    u64 vaddr;
    u64 paddr;  // 0x18
    u64 filesz; // 0x20
    u64 memsz;
    u64 align;  // 0x30
};
static_assert(sizeof(program_header) == 56);

// An entry e names the field at output + sign-extended e + this: the kernel
// is linked at virtual 0xFFFFFFFF81000000 for the physical address that
// the start of the output stands for.
constexpr u64 ENTRY_TO_OUTPUT_OFFSET = 0x7F000000;

// Messages by decoder status, as plain characters: a table of pointers in
// data would need run-time relocation.
struct status_message {
    u32 status;
    char text[80];
};
constexpr status_message decoder_messages[] = {
    {XZ_NO_MEMORY, "XZ decompressor ran out of memory"},
    {XZ_NOT_XZ, "Input is not in the XZ format (wrong magic bytes)"},
    {XZ_UNSUPPORTED, "Input was encoded with settings that are not supported by this XZ decoder"},
    {XZ_CORRUPT, "XZ-compressed data is corrupt"},
    {XZ_STALLED, "XZ-compressed data is corrupt"},
};
constexpr char decoder_bug_message[] = "Bug in the XZ decompressor";

const char* decoder_message(u32 status)
{
    for (const status_message& m : decoder_messages)
        if (m.status == status)
            return m.text;
    return decoder_bug_message;
}

// Decodes the whole payload into the buffer in one single-call step. The
// output bound is the unpacked length, so a damaged stream can never write
// past the image into whatever follows it (the running decompressor).
u32 decode_payload(u8* out, u32 unpacked_length)
{
    xz_decoder* decoder = xz_decoder_create(XZ_SINGLE_CALL, 0);
    if (!decoder)
        return XZ_NO_MEMORY;
    xz_io_buffer io{layout::payload(), 0, layout::constants().packed_length, out, 0, unpacked_length};
    u32 status = xz_decoder_step(decoder, &io);
    xz_decoder_release(decoder);
    if (status == XZ_END && io.output_pos != unpacked_length)
        status = XZ_CORRUPT;
    return status;
}

// Where the relocation area begins: behind the furthest of the program
// headers, the section headers and the segments' file data.
u64 relocation_area_start(const elf_header& h, const program_header* phdrs)
{
    u64 end = sizeof(elf_header);
    u64 tables[] = {h.phoff + u64(h.phnum) * sizeof(program_header), h.shoff + u64(h.shnum) * h.shentsize};
    for (u64 t : tables)
        end = t > end ? t : end;
    for (u32 i = 0; i < h.phnum; ++i)
        if (phdrs[i].offset + phdrs[i].filesz > end)
            end = phdrs[i].offset + phdrs[i].filesz;
    return end;
}

// In table order; the build lays segments out so that each destination lies
// at or below its source and below the sources of the later segments.
void place_segments(u64 output, const u8* out, u32 unpacked_length, const program_header* phdrs, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        const program_header& p = phdrs[i];
        if (p.type != PT_LOAD)
            continue;
        if (p.align & KERNEL_SEGMENT_ALIGN_MASK)
            boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
        if (p.offset > unpacked_length || p.filesz > unpacked_length - p.offset)
            boot_fatal("Kernel is not a valid ELF file");
        mem_move(phys::map(output + p.paddr - KERNEL_DEFAULT_BASE, p.filesz), out + p.offset, p.filesz);
    }
}

enum class patch { add32, subtract32, add64 };

// One list, read backwards from *cursor down to its 0 terminator; *cursor
// ends on the next list's last entry. Never reads below area_start.
void apply_list(u64& cursor, u64 area_start, u64 output, u64 delta, patch kind, const char* outside)
{
    const u64 span_end = output + layout::constants().relocation_span;
    for (;;) {
        if (cursor < area_start) // the lists' terminators are missing
            boot_fatal("Kernel relocation lists run past their start");
        s32 entry = phys::read<s32>(cursor);
        cursor -= 4;
        if (entry == 0)
            return;
        u64 target = output + u64(s64(entry)) + ENTRY_TO_OUTPUT_OFFSET;
        if (target < output || target > span_end)
            boot_fatal(outside);
        switch (kind) {
        case patch::add32:
            phys::write<u32>(target, phys::read<u32>(target) + u32(delta));
            break;
        case patch::subtract32:
            phys::write<u32>(target, phys::read<u32>(target) - u32(delta));
            break;
        case patch::add64:
            phys::write<u64>(target, phys::read<u64>(target) + delta);
            break;
        }
    }
}

} // namespace

u64 unpack_kernel_image(u64 output, u64 virt, unpack_error_reporter reporter)
{
    // On the EFI road the decompressor main has not set the heap up.
    if (heap_start == 0)
        heap_setup(reinterpret_cast<u64>(heap_area));
    crc32_table_fill();

    const u32 unpacked_length = layout::constants().unpacked_length;
    u8* out = static_cast<u8*>(phys::map(output, unpacked_length));
    u32 status = decode_payload(out, unpacked_length);
    if (status != XZ_END) {
        reporter(decoder_message(status));
        return UNPACK_FAILED;
    }

    // The segment moves below overwrite the start of the buffer.
    elf_header h;
    if (unpacked_length < sizeof h)
        boot_fatal("Kernel is not a valid ELF file");
    memcpy(&h, out, sizeof h);
    if (h.magic != ELF_MAGIC)
        boot_fatal("Kernel is not a valid ELF file");

    u64 table_size = u64(h.phnum) * sizeof(program_header);
    auto* phdrs = static_cast<program_header*>(bump_alloc(s32(table_size)));
    if (!phdrs)
        boot_fatal("Failed to allocate space for phdrs");
    if (h.phoff > unpacked_length || table_size > unpacked_length - h.phoff)
        boot_fatal("Kernel is not a valid ELF file");
    memcpy(phdrs, out + h.phoff, table_size);
    u64 area_start = output + relocation_area_start(h, phdrs);
    place_segments(output, out, unpacked_length, phdrs, h.phnum);
    bump_release(phdrs);

    u64 delta = virt - KERNEL_DEFAULT_BASE;
    if (delta != 0) {
        u64 cursor = output + unpacked_length - 4;
        apply_list(cursor, area_start, output, delta, patch::add32, "32-bit relocation outside of kernel!\n");
        apply_list(cursor, area_start, output, delta, patch::subtract32,
                   "inverse 32-bit relocation outside of kernel!\n");
        apply_list(cursor, area_start, output, delta, patch::add64, "64-bit relocation outside of kernel!\n");
    }
    return h.entry - KERNEL_DEFAULT_BASE;
}

} // namespace boot
