// The direct-road test loader: takes bootimage from the Multiboot module
// list, places its protected-mode part where its command line says, builds
// a boot parameter page (clean or dirty), the memory map from what QEMU
// reports, the kernel command line and a chain of boot-data records, and
// says how to enter the image (loader_entry.S does the jump). Everything it
// built is printed on COM1 first, so that the boot tests can check the
// kernel's placement and the page's sanitising against it. As a real loader
// must, it keeps all it hands over out of the area the image may use, for
// an image of any size.
//
// Command line (Multiboot; QEMU puts the loader's file name first):
//   road=32|64     enter entry32 with ESI, or entry64 with RSI (default 32)
//   levels=4|5     64-bit road: depth of the loader's own tables (default 4)
//   load=N         address of the protected-mode part (default 18 MiB + 4 KiB)
//   page=clean|dirty  dirty: clear_sentinel set, patterns where sanitising
//                  must clear and where it must keep
//   align=N, bufsize=N  values written over the page's image_alignment and
//                  image_buffer_size
//   el64           the page claims the 64-bit firmware road, with no system table
//   norecords      no boot-data chain
//   nocmdline      the page names no command line
//   -- ...         the rest is the kernel command line
#include "loader_abi.h"
#include "serial_out.h"

#include <stdint.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

// loader.ld: the loader's own image, code to stack.
extern "C" const u8 loader_image_start[], loader_image_end[];

namespace {

// ---- where the loader puts things ------------------------------------------
// Spread over the first 128 MiB, above the image's output, so that the
// kernel's random placement has something to avoid. Odd offsets on purpose:
// the command line and one record straddle 2 MiB boundaries. An image whose
// area reaches them gets them all moved up by the same multiple of 2 MiB
// (placement below), so that the straddles stay.
constexpr u32 DEFAULT_LOAD = 0x1201000;       // 18 MiB + 4 KiB
constexpr u32 PAGE_ADDRESS = 0x2A03000;       // 42 MiB + 12 KiB
constexpr u32 CMDLINE_ADDRESS = 0x31FFC00;    // 50 MiB - 1 KiB
constexpr u32 RECORD_FIRMWARE = 0x3A00100;    // 58 MiB + 256
constexpr u32 RECORD_UNKNOWN = 0x41FFFF8;     // 66 MiB - 8
constexpr u32 RECORD_INDIRECT = 0x4A00040;    // 74 MiB + 64
constexpr u32 RECORD_UNKNOWN_HIGH = 0x4A00800;
constexpr u32 INDIRECT_BLOCK = 0x5A00000;     // 90 MiB, 12 MiB long
constexpr u32 INDIRECT_BLOCK_LENGTH = 0xC00000;
constexpr u32 RAMDISK_ADDRESS = 0x7005000;    // 112 MiB + 20 KiB
constexpr u32 SHIFT_STEP = 0x200000;

constexpr u32 PAGE_SIZE = 4096;
constexpr u32 CMDLINE_LIMIT = 2047;

// The record lengths (header included) as build_records writes them.
constexpr u32 RECORD_HEADER = 16;
constexpr u32 RECORD_FIRMWARE_LENGTH = RECORD_HEADER + 0x18;
constexpr u32 RECORD_UNKNOWN_LENGTH = RECORD_HEADER + 0x40;
constexpr u32 RECORD_INDIRECT_LENGTH = RECORD_HEADER + 0x18;
constexpr u32 RECORD_UNKNOWN_HIGH_LENGTH = RECORD_HEADER + 0x10;

// ---- serial output -------------------------------------------------------------
using namespace serial_out;

void fact(const char* key, u64 a) { fact_hex(key, a); }

void fact_pair(const char* key, u64 a, u64 b)
{
    put_text(key);
    put_char('=');
    put_hex(a);
    put_char(',');
    put_hex(b);
    put_char('\n');
}

[[noreturn]] void give_up(const char* why)
{
    put_text("loader.error=");
    put_text(why);
    put_char('\n');
    for (;;)
        asm volatile("cli; hlt");
}

// ---- memory -----------------------------------------------------------------
u8* at(u32 address) { return reinterpret_cast<u8*>(address); }

void fill(u32 address, u8 value, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        at(address)[i] = value;
}

// Overlap-safe: the module may lie anywhere QEMU chose.
void move(u32 dst, u32 src, u32 n)
{
    if (dst < src)
        for (u32 i = 0; i < n; ++i)
            at(dst)[i] = at(src)[i];
    else
        for (u32 i = n; i-- > 0;)
            at(dst)[i] = at(src)[i];
}

template <class T> void put(u32 address, T v) { __builtin_memcpy(at(address), &v, sizeof v); }
template <class T> T get(u32 address)
{
    T v;
    __builtin_memcpy(&v, at(address), sizeof v);
    return v;
}

u32 text_length(const char* s)
{
    u32 n = 0;
    while (s[n])
        ++n;
    return n;
}

// ---- command line ------------------------------------------------------------
struct options {
    u32 road = 32;
    u32 levels = 4;
    u32 load = DEFAULT_LOAD;
    bool dirty = false;
    bool set_align = false, set_bufsize = false;
    u32 align = 0, bufsize = 0;
    bool el64 = false;
    bool records = true;
    bool cmdline = true;
    const char* kernel_cmdline = "";
};

bool word_is(const char* w, u32 n, const char* name)
{
    u32 k = text_length(name);
    if (k != n)
        return false;
    for (u32 i = 0; i < n; ++i)
        if (w[i] != name[i])
            return false;
    return true;
}

// "name=" at the start of the word: the value's position, or null.
const char* value_of(const char* w, u32 n, const char* name)
{
    u32 k = text_length(name);
    if (n <= k || w[k] != '=')
        return nullptr;
    for (u32 i = 0; i < k; ++i)
        if (w[i] != name[i])
            return nullptr;
    return w + k + 1;
}

// Hexadecimal with 0x, else decimal; K, M, G suffixes.
u32 number(const char* s)
{
    u64 v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2;; ++s) {
            char c = *s;
            u32 d = c >= '0' && c <= '9' ? u32(c - '0') : c >= 'a' && c <= 'f' ? u32(c - 'a' + 10) : c >= 'A' && c <= 'F' ? u32(c - 'A' + 10) : 99;
            if (d == 99)
                break;
            v = v * 16 + d;
        }
    } else {
        for (; *s >= '0' && *s <= '9'; ++s)
            v = v * 10 + u32(*s - '0');
    }
    switch (*s) {
    case 'K': v <<= 10; break;
    case 'M': v <<= 20; break;
    case 'G': v <<= 30; break;
    default: break;
    }
    return u32(v);
}

options parse_options(const char* line)
{
    options o;
    const char* p = line;
    bool first = true; // QEMU's first word is the loader's own file name
    while (*p) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        const char* w = p;
        while (*p && *p != ' ')
            ++p;
        u32 n = u32(p - w);
        if (first) {
            first = false;
            continue;
        }
        const char* v;
        if (word_is(w, n, "--")) {
            while (*p == ' ')
                ++p;
            o.kernel_cmdline = p;
            break;
        } else if ((v = value_of(w, n, "road")))
            o.road = number(v);
        else if ((v = value_of(w, n, "levels")))
            o.levels = number(v);
        else if ((v = value_of(w, n, "load")))
            o.load = number(v);
        else if ((v = value_of(w, n, "page")))
            o.dirty = *v == 'd';
        else if ((v = value_of(w, n, "align"))) {
            o.set_align = true;
            o.align = number(v);
        } else if ((v = value_of(w, n, "bufsize"))) {
            o.set_bufsize = true;
            o.bufsize = number(v);
        } else if (word_is(w, n, "el64"))
            o.el64 = true;
        else if (word_is(w, n, "norecords"))
            o.records = false;
        else if (word_is(w, n, "nocmdline"))
            o.cmdline = false;
        else
            give_up("unknown option");
    }
    return o;
}

// ---- Multiboot information ------------------------------------------------------
struct [[gnu::packed]] multiboot_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
};
struct [[gnu::packed]] multiboot_module {
    u32 start, end, string, reserved;
};
struct [[gnu::packed]] multiboot_mmap_entry {
    u32 size;
    u64 base, length;
    u32 type;
};
constexpr u32 MULTIBOOT_LOADER_MAGIC = 0x2BADB002;
constexpr u32 MB_CMDLINE = 1u << 2, MB_MODULES = 1u << 3, MB_MMAP = 1u << 6;

// ---- the boot parameter page (offsets of the boot protocol) ----------------------
enum page_offset : u32 {
    DISPLAY_INFO = 0x000,
    ACPI_ROOT = 0x070,
    CC_BLOB = 0x13C,
    LOADER_SIGNATURE = 0x1C0,
    MEMORY_MAP_COUNT = 0x1E8,
    CLEAR_SENTINEL = 0x1EF,
    SETUP_HEADER = 0x1F1,
    SETUP_HEADER_END = 0x26C,
    LOADER_ID = 0x210,
    ENTRY32_ADDRESS = 0x214,
    RAMDISK_ADDRESS_LOW = 0x218,
    RAMDISK_LENGTH_LOW = 0x21C,
    CMDLINE_ADDRESS_LOW = 0x228,
    IMAGE_ALIGNMENT = 0x230,
    BOOT_DATA_HEAD = 0x250,
    PREFERRED_ADDRESS = 0x258,
    IMAGE_BUFFER_SIZE = 0x260,
    MEMORY_MAP = 0x2D0,
};
constexpr u32 MEMORY_MAP_ENTRIES = 128;

struct page_range {
    u32 offset, length;
};
// What sanitising keeps (every other byte it clears).
constexpr page_range preserved[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10}, {0x090, 0x10}, {0x0A0, 0x10},
    {0x0B0, 0x10}, {0x1C0, 0x20}, {0x1E0, 0x04}, {0x1E4, 0x04}, {0x1E8, 0x01}, {0x1E9, 0x01}, {0x1EA, 0x01},
    {0x290, 0x40}, {0x1EC, 0x01}, {0x1F1, 0x7B}, {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 0x04},
};

bool is_preserved(u32 offset)
{
    for (const page_range& r : preserved)
        if (offset >= r.offset && offset < r.offset + r.length)
            return true;
    return false;
}

// A dirty page: what a loader leaves that copies the image's first sector
// and never clears the rest. Bytes sanitising must clear get 0xA5 (the
// command line's high half excepted: the entry code reads the command line
// before sanitising, and a loader that means no high half writes 0 there),
// preserved bytes 0x5A, with the fields the image reads set below.
void dirty_page(u32 page)
{
    for (u32 i = 0; i < PAGE_SIZE; ++i)
        at(page)[i] = is_preserved(i) ? 0x5A : 0xA5;
    fill(page + 0x0C8, 0, 4);                 // cmdline_address_high
    fill(page + DISPLAY_INFO, 0, 0x40);       // no text screen
    fill(page + LOADER_SIGNATURE, 0, 0x20);   // no firmware information
    fill(page + 0x1E0, 0, 0x0C);              // counts and scratch_word
    fill(page + 0x1EC, 0, 1);                 // secure_boot_state
    fill(page + CC_BLOB, 0, 4);
    put<u8>(page + CLEAR_SENTINEL, 0xFF);
}

// ---- placement ------------------------------------------------------------------------
// Where this run puts each object it hands over: the fixed addresses above,
// moved up together when any of them would lie inside a range that must
// stay untouched.
struct placement {
    u32 shift;
    u32 page() const { return PAGE_ADDRESS + shift; }
    u32 cmdline() const { return CMDLINE_ADDRESS + shift; }
    u32 record_firmware() const { return RECORD_FIRMWARE + shift; }
    u32 record_unknown() const { return RECORD_UNKNOWN + shift; }
    u32 record_indirect() const { return RECORD_INDIRECT + shift; }
    u32 record_unknown_high() const { return RECORD_UNKNOWN_HIGH + shift; }
    u32 indirect_block() const { return INDIRECT_BLOCK + shift; }
    u32 ramdisk() const { return RAMDISK_ADDRESS + shift; }
};

struct range {
    u64 start, end;
    bool overlaps(u64 s, u64 e) const { return s < end && start < e; }
};

// Whether every object of p lies clear of all the ranges, below the top.
bool clear_of(const placement& p, u32 ramdisk_length, const range* ranges, u32 count, u64 top)
{
    const range objects[] = {
        {p.page(), u64(p.page()) + PAGE_SIZE},
        {p.cmdline(), u64(p.cmdline()) + CMDLINE_LIMIT + 1},
        {p.record_firmware(), u64(p.record_firmware()) + RECORD_FIRMWARE_LENGTH},
        {p.record_unknown(), u64(p.record_unknown()) + RECORD_UNKNOWN_LENGTH},
        {p.record_indirect(), u64(p.record_indirect()) + RECORD_INDIRECT_LENGTH},
        {p.record_unknown_high(), u64(p.record_unknown_high()) + RECORD_UNKNOWN_HIGH_LENGTH},
        {p.indirect_block(), u64(p.indirect_block()) + INDIRECT_BLOCK_LENGTH},
        {p.ramdisk(), u64(p.ramdisk()) + ramdisk_length},
    };
    for (const range& o : objects) {
        if (o.end > top)
            return false;
        for (u32 i = 0; i < count; ++i)
            if (ranges[i].overlaps(o.start, o.end))
                return false;
    }
    return true;
}

// ---- boot-data records ---------------------------------------------------------------
u32 chain_tail = 0;

void add_record(u32 page, u32 address, u32 type, u32 length)
{
    put<u64>(address, 0);
    put<u32>(address + 8, type);
    put<u32>(address + 12, length);
    for (u32 i = 0; i < length; ++i)
        at(address + 16)[i] = u8(0x40 + i);
    if (chain_tail)
        put<u64>(chain_tail, address);
    else
        put<u64>(page + BOOT_DATA_HEAD, address);
    chain_tail = address;
    fact_pair("loader.record", address, 16 + length);
}

// A type-4 record whose configuration-table address is 0 (the system
// table's own stays in force), two types the image does not know, and an
// indirect record naming a block the kernel must keep clear of.
void build_records(u32 page, const placement& p)
{
    add_record(page, p.record_firmware(), 4, RECORD_FIRMWARE_LENGTH - RECORD_HEADER);
    put<u64>(p.record_firmware() + RECORD_HEADER + 0x10, 0);
    add_record(page, p.record_unknown(), 0x1234, RECORD_UNKNOWN_LENGTH - RECORD_HEADER);
    add_record(page, p.record_indirect(), 0x80000000, RECORD_INDIRECT_LENGTH - RECORD_HEADER);
    put<u32>(p.record_indirect() + RECORD_HEADER, 0x55); // inner type
    put<u32>(p.record_indirect() + RECORD_HEADER + 4, 0);
    put<u64>(p.record_indirect() + RECORD_HEADER + 8, INDIRECT_BLOCK_LENGTH);
    put<u64>(p.record_indirect() + RECORD_HEADER + 16, p.indirect_block());
    fact_pair("loader.block", p.indirect_block(), INDIRECT_BLOCK_LENGTH);
    add_record(page, p.record_unknown_high(), 0x7FFFFFFF, RECORD_UNKNOWN_HIGH_LENGTH - RECORD_HEADER);
}

// ---- memory map ------------------------------------------------------------------------
void build_memory_map(u32 page, const multiboot_info* mbi)
{
    if (!(mbi->flags & MB_MMAP))
        give_up("no memory map from the Multiboot loader");
    u32 count = 0;
    for (u32 p = mbi->mmap_addr; p < mbi->mmap_addr + mbi->mmap_length && count < MEMORY_MAP_ENTRIES;) {
        auto e = get<multiboot_mmap_entry>(p);
        u32 slot = page + MEMORY_MAP + count * 20;
        put<u64>(slot, e.base);
        put<u64>(slot + 8, e.length);
        put<u32>(slot + 16, e.type);
        if (e.type == 1)
            fact_pair("loader.ram", e.base, e.base + e.length);
        ++count;
        p += e.size + 4;
    }
    put<u8>(page + MEMORY_MAP_COUNT, u8(count));
}

// ---- the 64-bit road's own tables ------------------------------------------------------
// The low 4 GiB one to one in 2 MiB pages; under 5-level paging a top
// table whose first entry leads to the same level-4 table.
// They lie in the loader's own memory, below every place the kernel may
// go: the image stops using them only when its identity maps are set up.
alignas(4096) u8 long_mode_tables[7 * 4096];

u32 build_long_mode_tables(u32 levels)
{
    constexpr u64 TABLE = 0x3, LARGE = 0x83;
    u32 pml5 = reinterpret_cast<u32>(long_mode_tables), pml4 = pml5 + PAGE_SIZE, pdpt = pml4 + PAGE_SIZE,
        pd = pdpt + PAGE_SIZE;
    fill(pml5, 0, 7 * PAGE_SIZE);
    for (u32 i = 0; i < 2048; ++i)
        put<u64>(pd + i * 8, (u64(i) << 21) | LARGE);
    for (u32 i = 0; i < 4; ++i)
        put<u64>(pdpt + i * 8, (pd + i * PAGE_SIZE) | TABLE);
    put<u64>(pml4, pdpt | TABLE);
    put<u64>(pml5, pml4 | TABLE);
    return levels == 5 ? pml5 : pml4;
}

struct handoff_record {
    u32 road, entry, page, top_table, levels;
};
static_assert(sizeof(handoff_record) == HANDOFF_SIZE);
static_assert(__builtin_offsetof(handoff_record, entry) == HANDOFF_ENTRY);
static_assert(__builtin_offsetof(handoff_record, page) == HANDOFF_PAGE);
static_assert(__builtin_offsetof(handoff_record, top_table) == HANDOFF_TOP_TABLE);
static_assert(__builtin_offsetof(handoff_record, levels) == HANDOFF_LEVELS);

} // namespace

extern "C" void loader_main(u32 magic, const multiboot_info* mbi, handoff_record* out)
{
    serial_init();
    put_text("loader.start=1\n");
    if (magic != MULTIBOOT_LOADER_MAGIC)
        give_up("not started by a Multiboot loader");
    options o = parse_options(mbi->flags & MB_CMDLINE ? reinterpret_cast<const char*>(mbi->cmdline) : "");
    if (!(mbi->flags & MB_MODULES) || mbi->mods_count < 1)
        give_up("no bootimage module");
    auto module = get<multiboot_module>(mbi->mods_addr);
    u32 image = module.start, image_size = module.end - module.start;

    // The protected-mode part follows the setup sectors.
    u32 setup_sectors = get<u8>(image + SETUP_HEADER);
    u32 protected_offset = ((setup_sectors ? setup_sectors : 4) + 1) * 512;
    if (get<u32>(image + 0x202) != 0x53726448 || image_size <= protected_offset)
        give_up("module is not a bootimage");
    u32 protected_size = image_size - protected_offset;
    fact_pair("loader.module", image, image_size);

    // What the image may use, as its header gives it: from the load address
    // to the output's start plus the buffer size, the output being the
    // load address raised to the alignment, and to the preferred address
    // below it. (Values written over the page by align= and bufsize= are
    // tests of the image, not facts about it.)
    u64 alignment = get<u32>(image + IMAGE_ALIGNMENT);
    if (alignment == 0 || (alignment & (alignment - 1)))
        alignment = 1;
    u64 output = (u64(o.load) + alignment - 1) & ~(alignment - 1);
    if (output < get<u64>(image + PREFERRED_ADDRESS))
        output = get<u64>(image + PREFERRED_ADDRESS);
    u64 area_end = output + get<u32>(image + IMAGE_BUFFER_SIZE);
    if (area_end < u64(o.load) + protected_size)
        area_end = u64(o.load) + protected_size;
    const range loader_itself{reinterpret_cast<u32>(loader_image_start), reinterpret_cast<u32>(loader_image_end)};
    if (loader_itself.overlaps(o.load, u64(o.load) + protected_size))
        give_up("the image at this load address would overwrite the loader");
    fact_pair("loader.area", o.load, area_end);

    // Everything this loader hands over stays clear of that area, of the
    // module (read until the very end) and of the loader itself.
    const range keep_clear[] = {{o.load, area_end}, {image, u64(image) + image_size}, loader_itself};
    const u64 top = (u64(mbi->mem_upper) + 1024) << 10; // end of the RAM above 1 MiB
    placement p{0};
    while (!clear_of(p, image_size, keep_clear, sizeof keep_clear / sizeof *keep_clear, top)) {
        if (u64(RAMDISK_ADDRESS) + p.shift + image_size > top)
            give_up("no room for the page, records and RAM disk above the image");
        p.shift += SHIFT_STEP;
    }
    fact("loader.shift", p.shift);

    u32 page = p.page();
    if (o.dirty)
        dirty_page(page);
    else
        fill(page, 0, PAGE_SIZE);
    move(page + SETUP_HEADER, image + SETUP_HEADER, SETUP_HEADER_END - SETUP_HEADER);
    put<u8>(page + LOADER_ID, 0xFF);
    put<u32>(page + ENTRY32_ADDRESS, o.load);
    if (o.set_align)
        put<u32>(page + IMAGE_ALIGNMENT, o.align);
    if (o.set_bufsize)
        put<u32>(page + IMAGE_BUFFER_SIZE, o.bufsize);
    if (o.el64)
        __builtin_memcpy(at(page + LOADER_SIGNATURE), "EL64", 4);
    fact("loader.page", page);

    // The RAM disk: a copy of the module, somewhere the kernel could go.
    move(p.ramdisk(), image, image_size);
    put<u32>(page + RAMDISK_ADDRESS_LOW, p.ramdisk());
    put<u32>(page + RAMDISK_LENGTH_LOW, image_size);
    fact_pair("loader.ramdisk", p.ramdisk(), image_size);

    if (o.cmdline) {
        u32 n = text_length(o.kernel_cmdline);
        if (n > CMDLINE_LIMIT)
            n = CMDLINE_LIMIT;
        move(p.cmdline(), reinterpret_cast<u32>(o.kernel_cmdline), n);
        put<u8>(p.cmdline() + n, 0);
        put<u32>(page + CMDLINE_ADDRESS_LOW, p.cmdline());
        fact_pair("loader.cmdline", p.cmdline(), CMDLINE_LIMIT + 1);
    }
    if (o.records)
        build_records(page, p);
    build_memory_map(page, mbi);
    fact_bytes("loader.page_bytes", at(page), PAGE_SIZE);

    // Last: the move may overwrite the module, which everything above read.
    move(o.load, image + protected_offset, protected_size);
    fact("loader.load", o.load);

    out->road = o.road == 64 ? 64 : 32;
    out->page = page;
    out->levels = o.levels == 5 ? 5 : 4;
    if (out->road == 64) {
        out->entry = o.load + 0x200;
        out->top_table = build_long_mode_tables(out->levels);
        fact("loader.levels", out->levels);
    } else {
        out->entry = o.load;
    }
    fact("loader.enter", out->entry);
}
