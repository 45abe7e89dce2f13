// The firmware tables on arbitrary contents: the root-pointer search in the
// EBDA and the BIOS area, the RSDT or XSDT and the SRAT behind it, the EFI
// system and configuration tables and the handover record. Each table is
// mapped with exactly its own length (flush against an inaccessible page),
// so any read outside what the firmware handed over fails the case; the
// pointers between tables name mapped tables or nothing, as firmware's do.
// The results agree with a model that reads the case's own copies: the
// root pointer found, the EFI vendor tables, and every fixed range.
#include "cmdline_model.h"
#include "fuzz_input.h"
#include "fuzz_machine.h"

#include "decompressor/firmware_tables.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace {

using namespace fuzz::types;
using fuzz::check;

constexpr u64 CMDLINE_ADDRESS = 0x70000;
constexpr u64 PAGE_ADDRESS = 0x80000;
constexpr u64 BDA = 0x400;
constexpr u64 EBDA_SEARCH = 0x400;
constexpr u64 BIOS_AREA = 0xE0000, BIOS_AREA_END = 0x100000;
constexpr u64 RSDP_LONGEST = 36; // a candidate at the area's last slot reads this far
constexpr u64 TABLES = 0x1000000, TABLE_STRIDE = 0x40000, TABLE_LONGEST = 0x30000;
constexpr u64 SYSTEM_TABLE = 0x2000000, CONFIG_TABLE = 0x2100000, HANDOVER_TABLE = 0x2200000;
constexpr u64 RECORDS = 0x2300000;

// Leading zeros of an "acpi_rsdp" value: enough to run past the 18
// characters a lookup keeps, which the model expects ignored.
constexpr u32 ACPI_RSDP_LEADING_ZEROS = 18;

const char* const SYSTEM_TABLE_MISSING = "EFI support advertised, but unable to locate system table.";
const char* const CONFIG_TABLE_MISSING = "EFI config table not found.";

template <class T> T load(const std::string& bytes, u64 at)
{
    T v{};
    if (at + sizeof v <= bytes.size())
        std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}
template <class T> void store(std::string& bytes, u64 at, T v)
{
    if (at + sizeof v <= bytes.size())
        std::memcpy(bytes.data() + at, &v, sizeof v);
}

u8 byte_sum(const std::string& b, u64 at, u64 n)
{
    u8 sum = 0;
    for (u64 i = 0; i < n; ++i)
        sum = u8(sum + u8(b[at + i]));
    return sum;
}

// The case as the firmware laid it out, kept for the model.
struct firmware {
    std::string low;                  // [0, BIOS_AREA_END + RSDP_LONGEST): BDA, EBDA, BIOS area
    std::map<u64, std::string> tables; // ACPI tables by address
    u32 kind = boot::EFI_LOADER_NONE;
    u64 system_table = 0, table = 0;
    u32 count = 0;
    std::string entries;              // of the table in force
    u64 acpi_root = 0;
    std::optional<std::string> acpi, acpi_rsdp;
};

// ---- building the case ---------------------------------------------------

struct acpi_tables {
    std::vector<u64> rsdts, xsdts; // the root tables by kind
};

acpi_tables build_acpi(fuzz::input_reader& in, fuzz::machine_case& m, firmware& fw)
{
    // Tables: a kind (0 raw, 1 RSDT, 2 XSDT), a signature choice, the length
    // (at least 8) and a body; root entries name one of the tables or
    // nothing.
    const u32 n = in.small_below(7);
    std::vector<u64> addresses;
    for (u32 i = 0; i < n; ++i)
        addresses.push_back(TABLES + i * TABLE_STRIDE);
    acpi_tables roots;
    for (u32 i = 0; i < n; ++i) {
        const u8 kind = in.take<u8>() % 3;
        if (kind == 1)
            roots.rsdts.push_back(addresses[i]);
        if (kind == 2)
            roots.xsdts.push_back(addresses[i]);
        const u8 signature = in.take<u8>();
        const u32 length = std::max<u32>(8, in.take<u32>() % TABLE_LONGEST);
        const std::string body = in.bytes(in.take<u8>());
        // Bytes 8-47 once, the rest of the body repeated behind them (the
        // entries of a root table, the structures of an SRAT).
        std::string t(length, '\0');
        for (u64 k = 8; k < length && k - 8 < body.size(); ++k)
            t[k] = body[k - 8];
        for (u64 k = 48; k < length && body.size() > 40; ++k)
            t[k] = body[40 + (k - 48) % (body.size() - 40)];
        t.replace(0, 4, signature % 4 == 0 ? "SRAT" : signature % 4 == 1 ? "APIC" : "RSDT", 0, 4);
        store<u32>(t, 4, length);
        const u32 entry = kind == 1 ? 4 : 8;
        if (kind != 0)
            for (u64 at = 36; at + entry <= length; at += entry) {
                const u64 pick = load<u8>(t, at) % (n + 1);
                const u64 target = pick ? addresses[pick - 1] : 0;
                if (entry == 4)
                    store<u32>(t, at, u32(target));
                else
                    store<u64>(t, at, target);
            }
        m.place(addresses[i], t, length);
        fw.tables[addresses[i]] = t;
    }
    return roots;
}

// Root pointers at 16-byte slots of the EBDA's first KiB or the BIOS area,
// none overlapping another; each names root tables of its kind or nothing.
std::vector<u64> build_rsdps(fuzz::input_reader& in, firmware& fw, u64 ebda, const acpi_tables& tables)
{
    std::vector<u64> at;
    const u32 n = in.small_below(5);
    for (u32 i = 0; i < n; ++i) {
        const u8 where = in.take<u8>();
        const u16 slot = in.take<u16>();
        const u8 revision = in.take<u8>();
        const u8 roots = in.take<u8>();
        const u8 sums = in.take<u8>();
        const u64 a = (where & 1) && ebda ? ebda + (slot % (EBDA_SEARCH / 16)) * 16
                                          : BIOS_AREA + (slot % ((BIOS_AREA_END - BIOS_AREA) / 16)) * 16;
        if (std::any_of(at.begin(), at.end(), [&](u64 b) { return a < b + RSDP_LONGEST && b < a + RSDP_LONGEST; }))
            continue;
        std::string r(RSDP_LONGEST, '\0');
        r.replace(0, 8, (where & 2) ? "RSD PTX " : "RSD PTR ");
        r[15] = char(revision % 4);
        auto root = [](const std::vector<u64>& of, u32 pick) { return pick % (of.size() + 1) ? of[pick % (of.size() + 1) - 1] : 0; };
        store<u32>(r, 16, u32(root(tables.rsdts, roots & 0xF)));
        store<u64>(r, 24, root(tables.xsdts, roots >> 4));
        if (sums & 1)
            r[8] = char(-byte_sum(r, 0, 20) + r[8]);
        if (sums & 2)
            r[32] = char(-byte_sum(r, 0, 36) + r[32]);
        fw.low.replace(a, RSDP_LONGEST, r);
        at.push_back(a);
    }
    return at;
}

const u8 ACPI20[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11, 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
const u8 ACPI10[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11, 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
const u8 CC_BLOB[16] = {0x5F, 0x1F, 0x7B, 0x06, 0x26, 0xCF, 0xC5, 0x44, 0x85, 0x54, 0x93, 0xD7, 0x77, 0x91, 0x2D, 0x42};

void build_efi(fuzz::input_reader& in, fuzz::machine_case& m, firmware& fw, boot::boot_parameter_page& page, u8 flags)
{
    const u8 efi = in.take<u8>();
    fw.kind = flags & 1 ? boot::EFI_LOADER_64 : flags & 2 ? boot::EFI_LOADER_32 : boot::EFI_LOADER_NONE;
    std::memcpy(page.firmware.loader_signature, flags & 1 ? "EL64" : flags & 2 ? "EL32" : "EL16", 4);
    if (fw.kind == boot::EFI_LOADER_NONE && !(efi & 1))
        return;
    const bool wide = fw.kind != boot::EFI_LOADER_32;
    const u64 entry = wide ? 24 : 20;
    fw.count = in.small_below(24);
    std::string entries;
    for (u32 i = 0; i < fw.count; ++i) {
        const u8 guid = in.take<u8>();
        std::string e(entry, '\0');
        const u8* g = guid % 4 == 0 ? ACPI20 : guid % 4 == 1 ? ACPI10 : guid % 4 == 2 ? CC_BLOB : nullptr;
        const std::string other = in.bytes(16);
        e.replace(0, 16, g ? std::string(reinterpret_cast<const char*>(g), 16) : other, 0, 16);
        if (!g && other.size() < 16)
            e.replace(0, 16, std::string(16, '\x11'));
        const u64 vendor = guid & 0x80 ? 0 : in.take<u64>();
        if (wide)
            store<u64>(e, 16, vendor);
        else
            store<u32>(e, 16, u32(vendor));
        entries += e;
    }
    const bool own_table = !(efi & 2);
    const bool handover = efi & 4;
    std::string st(wide ? 0x78 : 0x48, '\0');
    if (wide) {
        store<u64>(st, 0x68, fw.count | (u64(0xFFFFFFFF) << 32)); // only the low half counts
        store<u64>(st, 0x70, own_table ? CONFIG_TABLE : 0);
    } else {
        store<u32>(st, 0x40, fw.count);
        store<u32>(st, 0x44, own_table ? u32(CONFIG_TABLE) : 0);
    }
    if (!(efi & 8)) {
        fw.system_table = SYSTEM_TABLE;
        m.place(SYSTEM_TABLE, st, st.size());
        page.firmware.system_table_low = u32(SYSTEM_TABLE);
    }
    fw.table = own_table ? CONFIG_TABLE : 0;
    fw.entries = entries;
    if (fw.count)
        m.place(CONFIG_TABLE, entries, entries.size());

    // The handover record's table holds the same entries with other vendor
    // addresses; a record too short to name one, or naming 0, leaves the
    // system table's in force.
    std::string moved = entries;
    for (u64 at = 16; at < moved.size(); at += entry)
        store<u32>(moved, at, load<u32>(moved, at) ^ 0x1000);
    if (fw.count)
        m.place(HANDOVER_TABLE, moved, moved.size());
    if (handover) {
        const u32 records = 1 + in.small_below(3);
        bool found = false;
        for (u32 i = 0; i < records; ++i) {
            const u8 r = in.take<u8>();
            const u32 type = r & 1 ? boot::BOOT_DATA_FIRMWARE_HANDOVER : boot::BOOT_DATA_PCI_ROM;
            std::string data(r & 2 ? 0x10 + in.small_below(8) : 0x18 + in.small_below(16), '\0');
            store<u64>(data, 0x10, r & 4 ? 0 : HANDOVER_TABLE);
            m.add_record(RECORDS + i * 0x1000, type, data);
            if (!found && type == boot::BOOT_DATA_FIRMWARE_HANDOVER && data.size() >= 0x18) {
                found = true;
                if (fw.kind == boot::EFI_LOADER_64 && load<u64>(data, 0x10)) {
                    fw.table = HANDOVER_TABLE;
                    fw.entries = moved;
                }
            }
        }
    }
}

void build_cmdline(fuzz::input_reader& in, fuzz::machine_case& m, firmware& fw, boot::boot_parameter_page& page,
                   const std::vector<u64>& rsdps)
{
    const u8 c = in.take<u8>();
    std::string line = "root=/dev/sda1";
    if ((c & 3) != 0) {
        const std::string junk = in.bytes(in.small_below(14));
        fw.acpi = (c & 3) == 1 ? "off" : (c & 3) == 2 ? "rsdt" : junk;
        if (std::any_of(fw.acpi->begin(), fw.acpi->end(), [](char ch) { return u8(ch) <= 0x20; }))
            fw.acpi = std::nullopt;
        else
            line += " acpi=" + *fw.acpi;
    }
    if (c & 4) {
        // The address of a mapped candidate (or of nothing when there is
        // none), in any spelling; junk behind it makes it no number.
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", (unsigned long long)(rsdps.empty() ? 0 : rsdps[(c >> 5) % rsdps.size()]));
        std::string value = std::string(in.small_below(ACPI_RSDP_LEADING_ZEROS + 1), '0') + hex;
        if (c & 0x10)
            value = "0x" + value;
        if (in.take<u8>() & 1)
            value += "g";
        fw.acpi_rsdp = value;
        line += " acpi_rsdp=" + value;
    }
    m.place(CMDLINE_ADDRESS, line, line.size() + 1);
    page.header.cmdline_address_low = u32(CMDLINE_ADDRESS);
}

// ---- the model -------------------------------------------------------------

bool is_rsdp(const std::string& low, u64 a)
{
    if (low.compare(a, 8, "RSD PTR ") != 0 || byte_sum(low, a, 20) != 0)
        return false;
    return u8(low[a + 15]) <= 1 || byte_sum(low, a, 36) == 0;
}

u64 vendor_of(const firmware& fw, const u8* guid)
{
    const u64 entry = fw.kind == boot::EFI_LOADER_64 ? 24 : 20;
    for (u64 at = 0; at + entry <= fw.entries.size(); at += entry)
        if (std::memcmp(fw.entries.data() + at, guid, 16) == 0)
            return fw.kind == boot::EFI_LOADER_64 ? load<u64>(fw.entries, at + 16) : load<u32>(fw.entries, at + 16);
    return 0;
}

// The root pointer, or the fatal message.
std::pair<u64, const char*> expected_rsdp(const firmware& fw)
{
    if (fw.acpi_root)
        return {fw.acpi_root, nullptr};
    if (fw.kind != boot::EFI_LOADER_NONE) {
        if (fw.system_table == 0)
            return {0, SYSTEM_TABLE_MISSING};
        if (fw.table == 0)
            return {0, CONFIG_TABLE_MISSING};
        if (u64 v = vendor_of(fw, ACPI20))
            return {v, nullptr};
        if (u64 v = vendor_of(fw, ACPI10))
            return {v, nullptr};
    }
    const u64 segment = load<u16>(fw.low, 0x40E);
    if (segment > 0x40)
        for (u64 a = segment * 16; a < segment * 16 + EBDA_SEARCH; a += 16)
            if (is_rsdp(fw.low, a))
                return {a, nullptr};
    for (u64 a = BIOS_AREA; a < BIOS_AREA_END; a += 16)
        if (is_rsdp(fw.low, a))
            return {a, nullptr};
    return {0, nullptr};
}

const std::string* table_at(const firmware& fw, u64 address)
{
    auto it = fw.tables.find(address);
    return it == fw.tables.end() ? nullptr : &it->second;
}

std::vector<boot::memory_range> expected_ranges(const firmware& fw)
{
    if (fw.acpi == "off")
        return {};
    u64 rsdp = 0;
    u64 parsed = 0;
    // A value longer than the lookup's 18 characters is ignored.
    if (fw.acpi_rsdp && fw.acpi_rsdp->size() <= 18 && fuzz::model::parse_strict(fw.acpi_rsdp->c_str(), 16, parsed) == 0)
        rsdp = parsed;
    if (rsdp == 0)
        rsdp = fw.acpi_root;
    if (rsdp == 0)
        return {};
    const bool force_rsdt = fw.acpi && fw.acpi->size() == 4 && *fw.acpi == "rsdt";
    const u8 revision = u8(fw.low[rsdp + 15]);
    const u64 xsdt = revision > 1 ? load<u64>(fw.low, rsdp + 24) : 0;
    u64 root;
    u32 entry, shortest;
    if (!force_rsdt && xsdt) {
        root = xsdt, entry = 8, shortest = 0x2C;
    } else {
        root = load<u32>(fw.low, rsdp + 16);
        if (!root)
            return {};
        entry = 4, shortest = 0x28;
    }
    const std::string& r = *table_at(fw, root);
    const u32 length = load<u32>(r, 4);
    if (length < shortest)
        return {};
    const std::string* srat = nullptr;
    for (u64 i = 0; i < (length - 36) / entry && !srat; ++i) {
        const u64 t = entry == 8 ? load<u64>(r, 36 + i * 8) : load<u32>(r, 36 + i * 4);
        if (t && table_at(fw, t)->compare(0, 4, "SRAT") == 0)
            srat = table_at(fw, t);
    }
    if (!srat)
        return {};
    std::vector<boot::memory_range> ranges;
    const u64 end = load<u32>(*srat, 4);
    for (u64 s = 48; s + 2 < end;) {
        const u8 type = u8((*srat)[s]), len = u8((*srat)[s + 1]);
        if (len == 0)
            return {};
        if (type == 1 && len >= 40 && end - s >= 40) {
            const u64 size = load<u64>(*srat, s + 16);
            if (!(load<u32>(*srat, s + 28) & 2) && size) {
                ranges.push_back({load<u64>(*srat, s + 8), size});
                if (ranges.size() > boot::FIXED_MEMORY_RANGE_CAPACITY - 1)
                    return {};
            }
        }
        s += len;
    }
    return ranges;
}

// ---- the case --------------------------------------------------------------

int one_input(const u8* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const u8 flags = in.take<u8>();
    const u16 segment_choice = in.take<u16>();

    fuzz::machine_case m;
    firmware fw;
    fw.low.assign(BIOS_AREA_END + RSDP_LONGEST, '\0');
    boot::boot_parameter_page& page = m.page_at(PAGE_ADDRESS);

    // EBDA segment: beyond the BDA and below the BIOS area, or one the
    // search skips.
    const u64 segment = flags & 4 ? 0x50 + segment_choice % (CMDLINE_ADDRESS / 16 - 0x50 - 0x42) : segment_choice % 0x41;
    const u64 ebda = flags & 4 ? segment * 16 : 0;
    store<u16>(fw.low, 0x40E, u16(segment));

    const acpi_tables tables = build_acpi(in, m, fw);
    const std::vector<u64> rsdps = build_rsdps(in, fw, ebda, tables);
    if ((flags & 8) && !rsdps.empty())
        fw.acpi_root = rsdps[in.small_below(u32(rsdps.size()))];
    page.acpi_root_address = fw.acpi_root;
    build_efi(in, m, fw, page, flags);
    build_cmdline(in, m, fw, page, rsdps);

    m.place(BDA, fw.low.data() + BDA, 0x100, 0x100);
    if (ebda)
        m.place(ebda, fw.low.data() + ebda, EBDA_SEARCH + RSDP_LONGEST - 16, EBDA_SEARCH + RSDP_LONGEST - 16);
    m.place(BIOS_AREA, fw.low.data() + BIOS_AREA, BIOS_AREA_END + RSDP_LONGEST - 16 - BIOS_AREA,
            BIOS_AREA_END + RSDP_LONGEST - 16 - BIOS_AREA);

    // The SRAT's fixed ranges.
    const std::vector<boot::memory_range> ranges = expected_ranges(fw);
    const s32 count = boot::srat_collect_fixed_ranges();
    check(count == s32(ranges.size()));
    for (s32 i = 0; i < count; ++i)
        check(boot::fixed_memory_ranges[i].base == ranges[i].base && boot::fixed_memory_ranges[i].length == ranges[i].length);

    // The EFI routines on their own.
    u64 table = 1;
    u32 entries = 1;
    check(boot::efi_loader_kind(&page) == fw.kind);
    check(boot::efi_config_table_span(&page, nullptr, &entries) == boot::FIRMWARE_TABLE_INVALID);
    check(boot::efi_config_table_span(&page, &table, nullptr) == boot::FIRMWARE_TABLE_INVALID);
    const s32 span = boot::efi_config_table_span(&page, &table, &entries);
    if (fw.kind == boot::EFI_LOADER_NONE || fw.system_table == 0) {
        check(span == boot::FIRMWARE_TABLE_INVALID);
    } else {
        check(span == 0 && table == fw.table && entries == fw.count);
        if (table)
            check(boot::efi_vendor_table_by_guid(&page, table, entries, boot::ACPI_20_TABLE_GUID.low,
                                                 boot::ACPI_20_TABLE_GUID.high) == vendor_of(fw, ACPI20));
    }

    // The root pointer, or the halt.
    const auto [rsdp, fatal] = expected_rsdp(fw);
    u64 found = ~u64(0);
    const bool halted = sim::run_until_halt([&] { found = boot::acpi_rsdp_locate(); });
    check(halted == (fatal != nullptr));
    if (fatal)
        check(m.console().find(fatal) != std::string::npos);
    else
        check(found == rsdp);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) { return one_input(data, size); }
