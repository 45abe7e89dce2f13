// The randomised placement as a whole, on arbitrary cases: command line
// (options made from the input, then free text), memory map (the page's
// table or the firmware descriptors), SRAT, boot-data chain with indirect
// blocks, RAM disk, payload and buffer. The chosen load address is 2 MiB
// aligned, at or above the minimum, below every memory limit, inside one
// usable region (and one fixed SRAT range when there is an SRAT), and
// clear of every obstacle; or the placement says it fell back and leaves
// the address alone. The virtual address stays in its window. Obstacles,
// regions and limits are the case's own, not read back from the code.
#include "fuzz_input.h"
#include "fuzz_machine.h"

#include "decompressor/firmware_tables.h"
#include "decompressor/stub_options.h"
#include "placement/kernel_placement.h"
#include "placement/paging_levels.h"

#include <optional>
#include <vector>

namespace {

using namespace fuzz::types;
using fuzz::check;
using u128 = unsigned __int128;

constexpr u64 MiB = 1ull << 20, GiB = 1ull << 30;
constexpr u64 PAGE_ADDRESS = 0x90000, CMDLINE_ADDRESS = 0x20000;
constexpr u64 FIRMWARE_MAP = 0x7000000;
constexpr u64 RSDP = 0x7100000, RSDT = 0x7101000, SRAT = 0x7102000;
constexpr u64 ORIGINAL_VIRTUAL = 0x1000000;

const char* const NO_REGION = "Physical KASLR disabled: no suitable memory region!";
const char* const NOKASLR = "KASLR disabled: 'nokaslr' on cmdline.";

struct range {
    u128 start, end;
    bool overlaps(u128 s, u128 e) const { return start < end && start < e && s < end; }
    bool holds(u128 s, u128 e) const { return start <= s && e <= end; }
};

range of(u64 start, u64 size) { return {start, u128(start) + size}; }

struct placement_case {
    u64 input = 0, output = 0, image = 0;
    std::vector<range> obstacles, regions, fixed;
    u128 limit = 0;
    bool overflow = false; // a user range beyond the fourth: no physical choice
    bool srat = false;
};

// Addresses near those the machine's own regions use, or anywhere.
u64 pick_address(fuzz::input_reader& in)
{
    const u8 c = in.take<u8>();
    switch (c % 4) {
    case 0: return u64(in.take<u8>()) * 64 * MiB + u64(in.take<u8>()) * MiB;
    case 1: return u64(in.take<u16>()) * 2 * MiB;
    case 2: return u64(in.take<u16>()) * 4096;
    default: return in.take<u64>();
    }
}

u64 pick_size(fuzz::input_reader& in)
{
    const u8 c = in.take<u8>();
    switch (c % 4) {
    case 0: return u64(in.take<u8>()) * 32 * MiB + u64(in.take<u8>()) * 4096;
    case 1: return u64(in.take<u8>()) * GiB;
    case 2: return in.take<u16>();
    default: return in.take<u64>();
    }
}

// ---- the command line -----------------------------------------------------------

std::string hex(u64 v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)v);
    return text;
}

// Options made from the input, in an order the scan reads whole; what the
// case knows of their effect goes into c. Free text follows them.
std::string build_cmdline(fuzz::input_reader& in, placement_case& c)
{
    std::string line = "root=/dev/vda";
    u32 stored = 0;
    const u32 options = in.small_below(7);
    for (u32 o = 0; o < options; ++o) {
        const u8 kind = in.take<u8>();
        if (kind % 4 == 3) {
            // "nopentium" changes nothing; a size of 0 ends the scan.
            if (kind & 0x40) {
                line += kind & 0x80 ? " mem=nopentium" : " mem=0";
                if (kind & 0x80)
                    continue;
                break;
            }
            const u64 size = 1 + pick_size(in) % (64 * GiB);
            line += " mem=" + hex(size);
            c.limit = std::min<u128>(c.limit, size);
            continue;
        }
        if (kind % 4 == 2) {
            line += " hugepagesz=1G hugepages=" + std::to_string(in.small_below(4));
            continue;
        }
        const bool fake = kind % 4 == 1;
        line += fake ? " efi_fake_mem=" : " memmap=";
        // An option that finds four user ranges stored is ignored whole; in
        // one that does not, any item met with four stored ends it and
        // switches the physical choice off.
        const bool ignored = stored >= 4;
        const u32 items = 1 + in.small_below(3);
        for (u32 i = 0; i < items; ++i) {
            const u64 size = pick_size(in), start = pick_address(in);
            const u8 form = in.take<u8>();
            if (form & 0x80) {
                // "exactmap", or an item without a number: the rest of the
                // value is not looked at.
                line += form & 0x40 ? "exactmap" : "x";
                if (!ignored && !c.overflow && stored >= 4)
                    c.overflow = true;
                break;
            }
            bool reserve;
            if (fake) {
                reserve = form & 1;
                line += hex(size) + "@" + hex(start) + ":" + (reserve ? "0x40000" : "0x1");
            } else {
                const char* kinds[] = {"$", "!", "#", "@"};
                reserve = form % 4 != 3;
                line += hex(size) + kinds[form % 4] + hex(start);
            }
            line += i + 1 < items ? "," : "";
            if (ignored || c.overflow)
                continue;
            if (stored >= 4) {
                c.overflow = true;
            } else if (reserve && start != 0) {
                c.obstacles.push_back(of(start, size));
                ++stored;
            } else if (reserve && size != 0) {
                c.limit = std::min<u128>(c.limit, size); // a start of 0 counts as a size only
            }
        }
    }
    if (in.take<u8>() & 1)
        line += " --";
    const std::string tail = in.bytes(in.take<u16>() % 1024);
    line += " " + tail.substr(0, tail.find('\0'));
    return line;
}

// ---- memory ---------------------------------------------------------------------

void build_boot_memory_map(fuzz::input_reader& in, boot::boot_parameter_page& page, placement_case& c)
{
    const u32 count = in.take<u8>();
    page.boot_memory_map_count = u8(count);
    const u32 given = std::min<u32>(count, in.small_below(24));
    for (u32 i = 0; i < boot::BOOT_MEMORY_MAP_ENTRIES; ++i) {
        auto& e = page.boot_memory_map[i];
        e.address = i < given ? pick_address(in) : u64(i) * GiB;
        e.length = i < given ? pick_size(in) : GiB;
        e.type = i < given ? (in.take<u8>() % 3 ? boot::MEMORY_USABLE : 2) : boot::MEMORY_USABLE;
        // Only the first 128 entries of a larger count exist.
        if (i < count && e.type == boot::MEMORY_USABLE)
            c.regions.push_back(of(e.address, e.length));
    }
}

void build_firmware_map(fuzz::input_reader& in, fuzz::machine_case& m, boot::boot_parameter_page& page,
                        placement_case& c, bool wide)
{
    std::memcpy(page.firmware.loader_signature, wide ? "EL64" : "EL32", 4);
    // A stride shorter than a descriptor walks nothing.
    const u8 st = in.take<u8>();
    const u32 stride = st < 0xF0 ? 40 + 8 * (st % 28) : 8 * (st % 5);
    const u32 count = 1 + in.small_below(32);
    const u32 size = std::max<u32>(1, count * std::max<u32>(stride, 40) + in.small_below(stride ? stride : 1));
    std::vector<u8> map(size, 0xCC);
    struct descriptor {
        u32 type;
        u64 start, pages, attribute;
    };
    std::vector<descriptor> ds;
    for (u32 i = 0; i < count; ++i) {
        const u8 t = in.take<u8>();
        const u8 a = in.take<u8>();
        descriptor d{t % 4 ? 7u : t % 16, pick_address(in), pick_size(in) / 4096 + (t & 0x80 ? ~u64(0) >> 8 : 0),
                     (a & 1 ? 1ull << 16 : 0) | (a & 2 ? 1ull << 18 : 0) | (a & 4 ? 0xF : 0)};
        ds.push_back(d);
        u8* p = map.data() + u64(i) * std::max<u32>(stride, 40);
        std::memcpy(p, &d.type, 4);
        std::memcpy(p + 8, &d.start, 8);
        std::memcpy(p + 24, &d.pages, 8);
        std::memcpy(p + 32, &d.attribute, 8);
    }
    m.place(FIRMWARE_MAP, map.data(), map.size(), map.size());
    page.firmware.firmware_map_address_low = u32(FIRMWARE_MAP);
    page.firmware.firmware_map_descriptor_size = stride;
    page.firmware.firmware_map_size = size;

    if (stride < 40)
        return;
    bool reliable_only = false;
    for (const auto& d : ds)
        reliable_only |= (d.attribute >> 16) & 1;
    for (const auto& d : ds) {
        if (d.type != 7 || (boot::soft_reserve_honoured() && (d.attribute >> 18 & 1)))
            continue;
        if (reliable_only && !(d.attribute >> 16 & 1))
            continue;
        c.regions.push_back({d.start, u128(d.start) + u128(d.pages) * 4096});
    }
}

// An SRAT of fixed and hot-pluggable ranges behind an RSDT.
void build_srat(fuzz::input_reader& in, fuzz::machine_case& m, boot::boot_parameter_page& page, placement_case& c)
{
    const u32 n = 1 + in.small_below(6);
    std::vector<u8> srat(48 + 40 * n, 0);
    std::memcpy(srat.data(), "SRAT", 4);
    const u32 length = u32(srat.size());
    std::memcpy(srat.data() + 4, &length, 4);
    for (u32 i = 0; i < n; ++i) {
        u8* s = srat.data() + 48 + 40 * i;
        const u64 base = pick_address(in), size = pick_size(in);
        const u32 flags = in.take<u8>() & 2;
        s[0] = 1, s[1] = 40;
        std::memcpy(s + 8, &base, 8);
        std::memcpy(s + 16, &size, 8);
        std::memcpy(s + 28, &flags, 4);
        if (!flags && size)
            c.fixed.push_back(of(base, size));
    }
    std::vector<u8> rsdt(40, 0), rsdp(36, 0);
    std::memcpy(rsdt.data(), "RSDT", 4);
    rsdt[4] = 40;
    const u32 srat_address = u32(SRAT), rsdt_address = u32(RSDT);
    std::memcpy(rsdt.data() + 36, &srat_address, 4);
    std::memcpy(rsdp.data(), "RSD PTR ", 8);
    std::memcpy(rsdp.data() + 16, &rsdt_address, 4);
    m.place(SRAT, srat.data(), srat.size(), srat.size());
    m.place(RSDT, rsdt.data(), rsdt.size(), rsdt.size());
    m.place(RSDP, rsdp.data(), rsdp.size(), rsdp.size());
    page.acpi_root_address = RSDP;
    c.srat = !c.fixed.empty();
}

u64 load_u64(const std::string& bytes, u64 at)
{
    u64 v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// Records at addresses of the input's choice (each mapped, none on another
// region), indirect ones naming a block.
void build_records(fuzz::input_reader& in, fuzz::machine_case& m, placement_case& c, std::vector<range>& mapped)
{
    const u32 n = in.small_below(7);
    for (u32 i = 0; i < n; ++i) {
        const u64 address = (u64(in.take<u16>()) * 4096 + in.small_below(255) * 16) | 0x10;
        const u8 r = in.take<u8>();
        const bool indirect = r & 1;
        std::string data(indirect ? 24 : in.small_below(64), '\0');
        if (indirect) {
            const u32 inner = r & 2 ? boot::BOOT_DATA_INDIRECT : boot::BOOT_DATA_PCI_ROM;
            const u64 length = pick_size(in), block = pick_address(in);
            std::memcpy(data.data(), &inner, 4);
            std::memcpy(data.data() + 8, &length, 8);
            std::memcpy(data.data() + 16, &block, 8);
        }
        const range at = of(address, 16 + data.size());
        if (std::any_of(mapped.begin(), mapped.end(), [&](const range& x) { return x.overlaps(at.start, at.end); }))
            continue;
        // An indirect record's block, unless it names another indirect one.
        if (indirect && !(r & 2))
            c.obstacles.push_back(of(load_u64(data, 16), load_u64(data, 8)));
        mapped.push_back(at);
        m.add_record(address, indirect ? boot::BOOT_DATA_INDIRECT : boot::BOOT_DATA_PCI_ROM, data);
        c.obstacles.push_back(at);
    }
}

// ---- the case -------------------------------------------------------------------

void check_physical(const placement_case& c, u64 chosen)
{
    const u64 minimum = (std::min<u64>(c.output, 0x20000000) + 2 * MiB - 1) & ~(2 * MiB - 1);
    const u128 s = chosen, e = u128(chosen) + c.image;
    check(!c.overflow);
    check(chosen % (2 * MiB) == 0 && chosen >= minimum && e <= c.limit);
    check(std::any_of(c.regions.begin(), c.regions.end(), [&](const range& r) { return r.holds(s, e); }));
    if (c.srat)
        check(std::any_of(c.fixed.begin(), c.fixed.end(), [&](const range& r) { return r.holds(s, e); }));
    for (const range& o : c.obstacles)
        check(!o.overlaps(s, e));
}

int one_input(const u8* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const u8 flags = in.take<u8>();
    fuzz::machine_case m;
    boot::placement = {};
    boot::opt_nosoftreserve = flags & 0x10 ? 1 : 0;
    boot::paging_5level = flags & 0x20 ? 1 : 0;
    for (auto& r : boot::fixed_memory_ranges)
        r = {};

    placement_case c;
    c.limit = boot::paging_5level ? boot::MEMORY_LIMIT_5LEVEL : boot::MEMORY_LIMIT_4LEVEL;
    // Up to 64 MiB, or at times one beyond the virtual window.
    const u8 image_choice = in.take<u8>();
    c.image = image_choice < 0xFC ? (1 + image_choice % 32) * 2 * MiB : boot::KERNEL_VIRTUAL_WINDOW + 2 * MiB;
    c.output = pick_address(in) % (4 * GiB);
    c.input = c.output - std::min<u64>(c.output, in.take<u32>());
    boot::boot_parameter_page& page = m.page_at(PAGE_ADDRESS);
    page.header.image_buffer_size = in.take<u32>();
    c.obstacles.push_back(of(c.input, c.output + page.header.image_buffer_size - c.input));
    c.obstacles.push_back(of(PAGE_ADDRESS, sizeof page));
    if (flags & 0x40) {
        const u64 ramdisk = pick_address(in), length = pick_size(in);
        page.header.ramdisk_address_low = u32(ramdisk), page.ramdisk_address_high = u32(ramdisk >> 32);
        page.header.ramdisk_length_low = u32(length), page.ramdisk_length_high = u32(length >> 32);
        c.obstacles.push_back(of(ramdisk, length));
    }
    std::vector<range> mapped = {of(PAGE_ADDRESS, 4096), of(CMDLINE_ADDRESS, 4096), of(FIRMWARE_MAP, 0x10000),
                                 of(RSDP, 0x10000)};

    // The options' effects count only when the page names the line.
    placement_case options;
    options.limit = c.limit;
    const std::string line = build_cmdline(in, options);
    const bool has_cmdline = !(flags & 0x80);
    if (has_cmdline) {
        m.place(CMDLINE_ADDRESS, line, line.size() + 1);
        page.header.cmdline_address_low = u32(CMDLINE_ADDRESS);
        c.obstacles.push_back(of(CMDLINE_ADDRESS, std::min<u64>(line.size(), boot::CMDLINE_LENGTH_LIMIT) + 1));
        c.obstacles.insert(c.obstacles.end(), options.obstacles.begin(), options.obstacles.end());
        c.limit = options.limit;
        c.overflow = options.overflow;
    }
    if (flags & 3)
        build_firmware_map(in, m, page, c, flags & 1);
    else
        build_boot_memory_map(in, page, c);
    // An "acpi" option in the free text may switch the SRAT off or away.
    if ((flags & 4) && line.find("acpi") == std::string::npos)
        build_srat(in, m, page, c);
    build_records(in, m, c, mapped);

    // Entropy: RDRAND with the input's value.
    sim::set_cpuid(1, 0, {0, 0, 1u << 30, 0});
    sim::cpu().rdrand_value = in.take<u64>();

    u64 output = c.output, virt = ORIGINAL_VIRTUAL;
    check(!sim::run_until_halt([&] { boot::choose_kernel_placement(c.input, &output, c.image, &virt); }));
    const std::string printed = m.console();
    if (!(page.header.loader_flags & boot::LOADER_FLAG_RANDOMIZED)) {
        check(printed.find(NOKASLR) != std::string::npos && output == c.output && virt == ORIGINAL_VIRTUAL);
        return 0;
    }
    if (c.image > boot::KERNEL_VIRTUAL_WINDOW)
        check(virt == ORIGINAL_VIRTUAL); // its one position, which the decompressor then refuses
    else
        check(virt >= ORIGINAL_VIRTUAL && virt % (2 * MiB) == 0 && virt + c.image <= GiB);
    if (output == c.output && printed.find(NO_REGION) != std::string::npos)
        return 0;
    check_physical(c, output);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) { return one_input(data, size); }
