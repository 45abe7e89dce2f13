// Firmware tables built byte by byte at the offsets of the ACPI and UEFI
// specifications, in simulated physical memory: the RSDP search, the SRAT
// walk with its command-line options, and the EFI configuration table.
#include "support/unpack_support.h"

#include "decompressor/boot_params.h"
#include "decompressor/firmware_tables.h"

namespace firmware_testing {
namespace {

using namespace unpack_testing;

// The tests write RSDP, RSDT, XSDT, SRAT and EFI tables as raw bytes into simulated physical
// memory, point the boot parameter page at them and check what the lookup functions return.
// Builder functions produce the byte strings, and the fixture maps the regions and places them. A
// test that restarts the machine for each case must call SetUp again before writing, because the
// regions and the page pointer belong to the machine just started. Expected values are chosen so
// that the result shows which table was used.
constexpr u64 PAGE = 0x90000;
constexpr u64 CMDLINE = 0x20000;
constexpr u64 BDA = 0x400;
// The BIOS data area stores a real-mode segment, so the address is 16 times it: 0x9FC0 gives
// 0x9FC00.
constexpr u64 EBDA_SEGMENT = 0x9FC0, EBDA = EBDA_SEGMENT * 16;
constexpr u64 BIOS_AREA = 0xE0000, BIOS_AREA_END = 0x100000;
constexpr u64 TABLES = 0x7000000, TABLES_SIZE = 0x100000;

// ---- table builders ----------------------------------------------------------

u8 checksum_byte(const bytes& b, std::size_t n)
{
    u8 sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum = u8(sum + b[i]);
    // The result is the byte that brings the sum of the n bytes to 0 modulo 256: a sum of 0xF4
    // gives 0x0C. The checksum byte lies within the range and must be 0 when this is called.
    return u8(-sum);
}

// The defaults describe a valid revision-0 RSDP with an RSDT address of 0, so rsdp({}) yields one
// that the search accepts.
struct rsdp_fields {
    u8 revision = 0;
    u32 rsdt = 0;
    u64 xsdt = 0;
    bool good_checksum = true;
    bool good_extended_checksum = true;
    u8 tail_fill = 0; // bytes 20-35 of a revision-0 RSDP
};

bytes rsdp(const rsdp_fields& s)
{
    bytes b(36, s.tail_fill);
    std::memcpy(b.data(), "RSD PTR ", 8);
    b[8] = 0;
    std::memcpy(b.data() + 9, "OLVEK ", 6);
    b[15] = s.revision;
    put<u32>(b, 16, s.rsdt);
    if (s.revision > 1) {
        put<u32>(b, 20, 36);
        put<u64>(b, 24, s.xsdt);
        // Byte 32 is cleared because the tail fill may have set it and the extended checksum below
        // is computed over it.
        b[32] = 0;
    }
    // The first checksum must be stored before the extended one, whose 36 bytes include byte 8.
    // Adding 1 leaves the sum at 1, which makes the checksum wrong whatever the other fields hold.
    b[8] = u8(checksum_byte(b, 20) + (s.good_checksum ? 0 : 1));
    if (s.revision > 1)
        b[32] = u8(checksum_byte(b, 36) + (s.good_extended_checksum ? 0 : 1));
    else if (s.tail_fill == 0)
        b.resize(20); // a revision-0 RSDP is 20 bytes
    return b;
}

// The length at offset 4 is stored after the body is appended, so it covers the 36-byte header and
// the body. A test that wants a wrong length overwrites the field afterwards.
bytes acpi_table(const char* signature, const bytes& body)
{
    bytes b(36, 0);
    std::memcpy(b.data(), signature, 4);
    b.insert(b.end(), body.begin(), body.end());
    put<u32>(b, 4, u32(b.size()));
    return b;
}

// A width of 8 gives XSDT entries and any other width gives 4-byte RSDT entries, which keep only
// the low 32 bits of an address. An entry of 0 is written like the rest.
bytes root_table(const char* signature, const std::vector<u64>& entries, unsigned width)
{
    bytes body;
    for (u64 e : entries) {
        if (width == 8)
            put<u64>(body, body.size(), e);
        else
            put<u32>(body, body.size(), u32(e));
    }
    return acpi_table(signature, body);
}

// Flag 2 marks a range as hot-pluggable. The structure is built at its full 40 bytes and then cut
// to structure_length, so 24 keeps base and length but loses the flags at offset 28.
bytes memory_affinity(u64 base, u64 length, u32 flags, u8 structure_length = 40)
{
    bytes b(40, 0);
    b[0] = 1;
    b[1] = structure_length;
    put<u64>(b, 8, base);
    put<u64>(b, 16, length);
    put<u32>(b, 28, flags | 1); // enabled (not examined)
    // A length of 0 still leaves the type and length bytes, enough for a walk to read the zero.
    b.resize(structure_length ? structure_length : 2);
    return b;
}

bytes srat(const std::vector<bytes>& structures)
{
    // The 36-byte header and these 12 bytes put the first structure at offset 48.
    bytes body(12, 0); // reserved fields before the structures at offset 48
    for (auto& s : structures)
        body.insert(body.end(), s.begin(), s.end());
    return acpi_table("SRAT", body);
}

class firmware_test : public machine_test {
protected:
    void SetUp() override
    {
        machine_test::SetUp();
        sim::map_region(PAGE, sizeof(boot_parameter_page));
        page = reinterpret_cast<boot_parameter_page*>(sim::host(PAGE, sizeof(boot_parameter_page)));
        // acpi_rsdp_locate and srat_collect_fixed_ranges take no page argument, so the global has
        // to name the page of the machine that is running now.
        boot_page = page;
        sim::map_region(BDA, 0x100);
        sim::map_region(BIOS_AREA, BIOS_AREA_END - BIOS_AREA + 0x40); // an RSDP in the last slot crosses 1 MiB
        sim::map_region(TABLES, TABLES_SIZE);
    }

    void write(u64 address, const bytes& b) { std::memcpy(sim::host(address, b.size()), b.data(), b.size()); }

    // Only tests that need an EBDA call this, so in the others neither the segment word nor the
    // EBDA memory is set up.
    void set_ebda()
    {
        sim::map_region(EBDA, 0x800); // the search covers the first KiB of it
        put_phys<u16>(0x40E, u16(EBDA_SEGMENT));
    }
    template <class T> void put_phys(u64 address, T v) { std::memcpy(sim::host(address, sizeof v), &v, sizeof v); }

    void set_cmdline(const std::string& text)
    {
        // One extra byte is mapped and copied for the terminating zero.
        sim::map_region(CMDLINE, text.size() + 1);
        std::memcpy(sim::host(CMDLINE, text.size() + 1), text.c_str(), text.size() + 1);
        page->header.cmdline_address_low = u32(CMDLINE);
    }

    void set_loader(const char* signature, u64 system_table)
    {
        // The signature field is 4 bytes with no terminator, so exactly 4 are copied.
        std::memcpy(page->firmware.loader_signature, signature, 4);
        page->firmware.system_table_low = u32(system_table);
        page->firmware.system_table_high = u32(system_table >> 32);
    }

    boot_parameter_page* page = nullptr;
};

// ---- RSDP ---------------------------------------------------------------------

struct rsdp_case {
    const char* name;
    bool ebda;           // EBDA segment set in the BDA
    u64 at;              // where the RSDP lies (0: nowhere)
    rsdp_fields fields;
    u64 second_at;       // a second, valid RSDP (0: none)
    u64 want;
};

TEST_F(firmware_test, rsdp_search_of_the_bios_areas)
{
    rsdp_fields rev0, rev2{2, 0x7000000, 0x7000100}, bad{0, 0, 0, false};
    // rev2_bad_ext keeps its 20-byte checksum right and spoils only the extended one, so its
    // rejection can come only from the 36-byte sum. rev0_junk_tail keeps all 36 bytes, with 0xEE
    // after byte 19.
    rsdp_fields rev2_bad_ext{2, 0x7000000, 0x7000100, true, false}, rev0_junk_tail{0, 0x7000000, 0, true, true, 0xEE};
    const rsdp_case cases[] = {
        {"in the EBDA", true, EBDA + 0x30, rev0, 0, EBDA + 0x30},
        {"in the BIOS area", false, 0xF0120, rev0, 0, 0xF0120},
        {"EBDA before the BIOS area", true, EBDA + 0x3F0, rev0, 0xE0000, EBDA + 0x3F0},
        {"last slot of the BIOS area", false, 0xFFFF0, rev0, 0, 0xFFFF0},
        {"20-byte checksum wrong: skipped", false, 0xE0010, bad, 0xE0040, 0xE0040},
        {"revision 2 with the extended checksum", false, 0xE8000, rev2, 0, 0xE8000},
        {"revision 2, extended checksum wrong", false, 0xE8000, rev2_bad_ext, 0, 0},
        {"revision 0 passes whatever bytes 20-35 hold", false, 0xE8000, rev0_junk_tail, 0, 0xE8000},
        {"not 16-byte aligned: not found", false, 0xE8008, rev0, 0, 0},
        {"none anywhere", true, 0, rev0, 0, 0},
    };
    // EBDA + 0x3F0 is the last 16-byte slot of the searched KiB, and the valid RSDP at 0xE0000
    // must lose to it. In the wrong-checksum case the search has to go on from 0xE0010 to 0xE0040.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        SetUp();
        if (c.ebda)
            set_ebda();
        if (c.at)
            write(c.at, rsdp(c.fields));
        if (c.second_at)
            write(c.second_at, rsdp(rev0));
        EXPECT_EQ(acpi_rsdp_locate(), c.want);
        sim::reset();
    }
}

TEST_F(firmware_test, small_ebda_segment_skips_the_ebda_but_not_the_bios_area)
{
    // Only the BDA word itself is mapped below 1 KiB + 0x100: a scan of
    // "segment 0x40" would fault.
    put_phys<u16>(0x40E, 0x40);
    write(0xF0000, rsdp({}));
    EXPECT_EQ(acpi_rsdp_locate(), 0xF0000u);
}

TEST_F(firmware_test, page_value_wins_without_any_read)
{
    page->acpi_root_address = 0x12345000; // unmapped: reading it would fail
    // The EFI signature is set with no system table written, so taking the EFI road before looking
    // at the page value would not give the expected address.
    std::memcpy(page->firmware.loader_signature, "EL64", 4);
    EXPECT_EQ(acpi_rsdp_locate(), 0x12345000u);
}

// EFI system table and configuration table in the table region.
constexpr u64 SYSTEM_TABLE = TABLES + 0x1000, CONFIG = TABLES + 0x2000;

// An entry is a 16-byte GUID followed by the table address, 8 bytes wide for 24-byte entries and 4
// bytes wide for 20-byte ones.
bytes config_entries(const std::vector<std::pair<efi_guid_value, u64>>& entries, unsigned entry_size)
{
    bytes b;
    for (auto& [guid, address] : entries) {
        std::size_t at = b.size();
        put<u64>(b, at, guid.low);
        put<u64>(b, at + 8, guid.high);
        if (entry_size == 24)
            put<u64>(b, at + 16, address);
        else
            put<u32>(b, at + 16, u32(address));
    }
    return b;
}

TEST_F(firmware_test, efi_configuration_table_gives_the_rsdp)
{
    const efi_guid_value other = {0x1122334455667788, 0x99AABBCCDDEEFF00};
    struct efi_case {
        const char* name;
        const char* signature;
        std::vector<std::pair<efi_guid_value, u64>> entries;
        u64 want;
    };
    const efi_case cases[] = {
        {"ACPI 2.0 before 1.0, even listed later", "EL64",
         {{ACPI_10_TABLE_GUID, 0x0E0000}, {other, 0x1}, {ACPI_20_TABLE_GUID, 0x7F00000}}, 0x7F00000},
        {"ACPI 1.0 alone", "EL64", {{other, 0x1}, {ACPI_10_TABLE_GUID, 0xE1000}}, 0xE1000},
        {"32-bit firmware: 20-byte entries", "EL32", {{other, 0x1}, {ACPI_20_TABLE_GUID, 0x7E00000}}, 0x7E00000},
        {"neither GUID: the BIOS areas are searched", "EL64", {{other, 0x1}}, 0xF0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        SetUp();
        // A valid RSDP lies in the BIOS area in every case. The first three therefore show that
        // the configuration table comes first, and the last that the search falls back.
        write(0xF0000, rsdp({}));
        bool wide = std::string(c.signature) == "EL64";
        bytes st(0x78, 0);
        // The count is written as 8 bytes for both kinds. In the 32-bit layout it runs over the
        // table address at 0x44, so the address has to be written after it.
        put<u64>(st, wide ? 0x68 : 0x40, c.entries.size());
        put<u32>(st, wide ? 0x70 : 0x44, u32(CONFIG));
        write(SYSTEM_TABLE, st);
        write(CONFIG, config_entries(c.entries, wide ? 24 : 20));
        set_loader(c.signature, SYSTEM_TABLE);
        // 0x7F00000 and 0x7E00000 lie outside the mapped regions, so the address must be returned
        // as the entry gives it, without a read of the RSDP there.
        EXPECT_EQ(acpi_rsdp_locate(), c.want);
        sim::reset();
    }
}

TEST_F(firmware_test, efi_road_without_its_tables_is_fatal)
{
    set_loader("EL64", 0);
    EXPECT_TRUE(halts_with([] { acpi_rsdp_locate(); }, "EFI support advertised, but unable to locate system table."));

    // The first half ended in a halt, so the second starts from a new machine and a new page.
    start_machine();
    SetUp();
    // The system table is present this time but all zero, so the lookup gets one step further and
    // stops at the missing configuration table, with a different message.
    write(SYSTEM_TABLE, bytes(0x78, 0)); // table address 0
    set_loader("EL32", SYSTEM_TABLE);
    EXPECT_TRUE(halts_with([] { acpi_rsdp_locate(); }, "EFI config table not found."));
}

// ---- SRAT ---------------------------------------------------------------------

constexpr u64 RSDP_AT = TABLES, RSDT_AT = TABLES + 0x100, XSDT_AT = TABLES + 0x200;
// SRAT_A and SRAT_B lie 0x7000 bytes apart, so a table of a few structures at SRAT_A does not
// reach SRAT_B.
constexpr u64 OTHER_AT = TABLES + 0x300, SRAT_A = TABLES + 0x1000, SRAT_B = TABLES + 0x8000;

struct srat_case {
    const char* name;
    std::string cmdline;
    u8 revision;
    std::vector<u64> rsdt, xsdt; // entries
    // 0 keeps the length that root_table stored. Any other value replaces only the length field
    // and leaves the entries in memory.
    u32 xsdt_length_override, rsdt_length_override;
    s32 want;        // ranges
    u64 first_base;  // base of range 0 when want > 0
};

// The count and first base tell which table was walked: 2 ranges from 0x100000 mean SRAT_A, and 1
// range at 0x40000000 means SRAT_B. The length cases sit on either side of one entry: 0x24 + 8 =
// 0x2C for the XSDT and 0x24 + 4 = 0x28 for the RSDT.
TEST_F(firmware_test, srat_tables_and_options)
{
    // SRAT_A holds two fixed ranges, SRAT_B one; OTHER is an "APIC" table.
    const srat_case cases[] = {
        {"revision 2: the XSDT is walked", "", 2, {SRAT_B}, {OTHER_AT, SRAT_A}, 0, 0, 2, 0x100000},
        {"acpi=rsdt: the RSDT is walked", "acpi=rsdt", 2, {SRAT_B}, {SRAT_A}, 0, 0, 1, 0x40000000},
        {"acpi=rsdtx is not acpi=rsdt", "acpi=rsdtx", 2, {SRAT_B}, {SRAT_A}, 0, 0, 2, 0x100000},
        {"revision 0: the RSDT", "", 0, {0, SRAT_B}, {SRAT_A}, 0, 0, 1, 0x40000000},
        {"acpi=off touches nothing", "acpi=off", 2, {SRAT_B}, {SRAT_A}, 0, 0, 0, 0},
        {"XSDT of 0x2B bytes has no entry", "", 2, {SRAT_B}, {SRAT_A}, 0x2B, 0, 0, 0},
        {"XSDT of 0x2C bytes has one", "", 2, {SRAT_B}, {SRAT_A}, 0x2C, 0, 2, 0x100000},
        {"RSDT of 0x27 bytes", "", 0, {SRAT_B}, {}, 0, 0x27, 0, 0},
        {"RSDT of 0x28 bytes", "", 0, {SRAT_B}, {}, 0, 0x28, 1, 0x40000000},
        {"no SRAT among the tables", "", 2, {}, {OTHER_AT, 0}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        SetUp();
        if (!c.cmdline.empty())
            set_cmdline(c.cmdline);
        // The middle range carries the hot-pluggable flag and is left out, so these three
        // structures give two fixed ranges.
        write(SRAT_A, srat({memory_affinity(0x100000, 0x7FF00000, 0), memory_affinity(0x80000000, 0x1000, 2),
                            memory_affinity(0x100000000, 0x40000000, 0)}));
        write(SRAT_B, srat({memory_affinity(0x40000000, 0x1000000, 0)}));
        write(OTHER_AT, acpi_table("APIC", bytes(8, 0)));
        bytes rsdt = root_table("RSDT", c.rsdt, 4), xsdt = root_table("XSDT", c.xsdt, 8);
        if (c.rsdt_length_override)
            put<u32>(rsdt, 4, c.rsdt_length_override);
        if (c.xsdt_length_override)
            put<u32>(xsdt, 4, c.xsdt_length_override);
        write(RSDT_AT, rsdt);
        write(XSDT_AT, xsdt);
        // A revision-0 RSDP has no XSDT field, so its cases can reach only the RSDT, even where an
        // XSDT has been written.
        write(RSDP_AT, rsdp({c.revision, u32(RSDT_AT), c.revision > 1 ? XSDT_AT : 0}));
        page->acpi_root_address = c.cmdline == "acpi=off" ? 0x12345000 : RSDP_AT; // unmapped for acpi=off
        EXPECT_EQ(srat_collect_fixed_ranges(), c.want);
        if (c.want > 0) {
            EXPECT_EQ(fixed_memory_ranges[0].base, c.first_base);
        }
        sim::reset();
    }
}

// The page's RSDP leads to SRAT_A with 2 ranges and the RSDP at 0xF0000 to SRAT_B with 1. A result
// of 1 therefore means the option was taken, and 2 that it was ignored.
TEST_F(firmware_test, acpi_rsdp_option_names_the_root_pointer)
{
    struct option_case {
        const char* name;
        std::string cmdline;
        u64 page_value;
        s32 want;
    };
    const u64 other_rsdp = 0xF0000; // in the BIOS area: "acpi_rsdp=f0000"
    const option_case cases[] = {
        {"hexadecimal without prefix is taken", "acpi_rsdp=f0000", RSDP_AT, 1},
        {"acpi_rsdp=0 is ignored", "acpi_rsdp=0", RSDP_AT, 2},
        {"unparsable value is ignored", "acpi_rsdp=zz", RSDP_AT, 2},
        // The buffer holds 18 characters; a longer value is no address,
        // not its first 18 characters.
        {"18 characters are taken", "acpi_rsdp=0000000000000f0000", RSDP_AT, 1},
        {"19 characters are ignored", "acpi_rsdp=00000000000000f0000", RSDP_AT, 2},
        {"value cut to a valid address is ignored", "acpi_rsdp=0000000000000f0000zz", RSDP_AT, 2},
        {"no RSDP anywhere", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        SetUp();
        if (!c.cmdline.empty())
            set_cmdline(c.cmdline);
        write(SRAT_A, srat({memory_affinity(0x100000, 0x1000, 0), memory_affinity(0x200000, 0x1000, 0)}));
        write(SRAT_B, srat({memory_affinity(0x300000, 0x1000, 0)}));
        write(RSDT_AT, root_table("RSDT", {SRAT_A}, 4));
        write(RSDP_AT, rsdp({0, u32(RSDT_AT)}));
        write(TABLES + 0x400, root_table("RSDT", {SRAT_B}, 4));
        // This RSDP is written in every case. With no option and a page value of 0 the expected
        // result is still 0, so the SRAT walk does not search the BIOS area by itself.
        write(other_rsdp, rsdp({0, u32(TABLES + 0x400)}));
        page->acpi_root_address = c.page_value;
        EXPECT_EQ(srat_collect_fixed_ranges(), c.want);
        sim::reset();
    }
}

struct structure_case {
    const char* name;
    std::vector<bytes> structures;
    s32 want;
};

TEST_F(firmware_test, srat_structures)
{
    bytes processor(16, 0);
    processor[0] = 0, processor[1] = 16;
    bytes zero_length(16, 0);
    // The type is memory affinity but the length byte stays 0. A walk that advanced by it would
    // stay at the same structure for ever.
    zero_length[0] = 1;
    // The zero-length case expects 0 although a good range comes first: the ranges already
    // collected are dropped with the table. A short structure costs only itself, and the walk
    // steps over its 24 bytes to the next one.
    const structure_case cases[] = {
        {"hot-pluggable and empty ranges are left out",
         {memory_affinity(0x100000, 0x1000, 2), memory_affinity(0x200000, 0, 0), memory_affinity(0x300000, 0x1000, 0)},
         1},
        {"other structure types are stepped over", {processor, memory_affinity(0x100000, 0x1000, 0), processor}, 1},
        {"a zero-length structure makes the table untrusted", {memory_affinity(0x100000, 0x1000, 0), zero_length}, 0},
        {"a memory-affinity structure shorter than its fields counts as absent",
         {memory_affinity(0x100000, 0x1000, 0, 24), memory_affinity(0x300000, 0x1000, 0)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        SetUp();
        write(SRAT_A, srat(c.structures));
        write(RSDT_AT, root_table("RSDT", {SRAT_A}, 4));
        write(RSDP_AT, rsdp({0, u32(RSDT_AT)}));
        page->acpi_root_address = RSDP_AT;
        EXPECT_EQ(srat_collect_fixed_ranges(), c.want);
        sim::reset();
    }
}

TEST_F(firmware_test, srat_structure_running_past_the_table_end_counts_as_absent)
{
    // The table's length ends 8 bytes into the last structure's fields.
    bytes table = srat({memory_affinity(0x100000, 0x1000, 0), memory_affinity(0x300000, 0x1000, 0)});
    // The table is 48 + 2 * 40 = 128 bytes, so the stored length becomes 96. The second structure
    // starts at 88, which leaves 8 of its 40 bytes inside the table.
    put<u32>(table, 4, u32(table.size() - 32));
    write(SRAT_A, table);
    write(RSDT_AT, root_table("RSDT", {SRAT_A}, 4));
    write(RSDP_AT, rsdp({0, u32(RSDT_AT)}));
    page->acpi_root_address = RSDP_AT;
    EXPECT_EQ(srat_collect_fixed_ranges(), 1);
}

// These are the two sides of the limit: 2047 ranges are all kept, while one more gives 0 and not a
// list cut to 2047. Both ends count, since range 0 has base 0 and is still a range.
TEST_F(firmware_test, srat_with_2047_ranges_is_kept_and_2048_is_not)
{
    for (s32 n : {2047, 2048}) {
        SCOPED_TRACE(n);
        start_machine();
        SetUp();
        std::vector<bytes> structures;
        for (s32 i = 0; i < n; ++i)
            structures.push_back(memory_affinity(u64(i) << 30, 0x1000, 0));
        // With 2048 structures the table is 48 + 2048 * 40 = 81968 bytes. It runs over SRAT_B,
        // which is unused here, and still ends inside the mapped table region.
        write(SRAT_A, srat(structures));
        write(RSDT_AT, root_table("RSDT", {SRAT_A}, 4));
        write(RSDP_AT, rsdp({0, u32(RSDT_AT)}));
        page->acpi_root_address = RSDP_AT;
        s32 got = srat_collect_fixed_ranges();
        EXPECT_EQ(got, n == 2047 ? 2047 : 0);
        if (got == 2047) {
            // Checking the last range shows that the list was filled to its end. The widening to
            // 64 bits comes before the shift, because 2046 << 30 does not fit in 32 bits.
            EXPECT_EQ(fixed_memory_ranges[2046].base, u64(2046) << 30);
            EXPECT_EQ(fixed_memory_ranges[2046].length, 0x1000u);
        }
        sim::reset();
    }
}

// ---- UEFI ---------------------------------------------------------------------

TEST_F(firmware_test, loader_kind_and_system_table_address)
{
    const std::pair<const char*, u32> kinds[] = {
        {"EL64", EFI_LOADER_64}, {"EL32", EFI_LOADER_32}, {"EL63", EFI_LOADER_NONE}, {"\0\0\0\0", EFI_LOADER_NONE}};
    for (auto& [signature, kind] : kinds) {
        std::memcpy(page->firmware.loader_signature, signature, 4);
        EXPECT_EQ(efi_loader_kind(page), kind) << signature;
    }
    // The two halves join as (0x1 << 32) | 0x89ABCDEF, which is 0x189ABCDEF. A lost high half
    // would show at once.
    page->firmware.system_table_low = 0x89ABCDEF;
    page->firmware.system_table_high = 0x1;
    EXPECT_EQ(efi_system_table_address(page), 0x189ABCDEFu);
}

constexpr u64 RECORDS = TABLES + 0x4000;

struct span_case {
    const char* name;
    const char* signature;
    u64 system_table;
    std::vector<std::pair<u32, bytes>> records; // type, data
    s32 want;
    // The table and count are compared only when want is 0, so the failing cases carry zeros here.
    u64 want_table;
    u32 want_count;
};

// The table address sits at offset 0x10 of the data and ends at 0x18. A shorter length leaves it
// out, and the table argument is then ignored.
bytes handover_data(u64 table, std::size_t length = 0x18)
{
    bytes d(length, 0);
    if (length >= 0x18)
        put<u64>(d, 0x10, table);
    return d;
}

TEST_F(firmware_test, config_table_span)
{
    // The first type-4 record long enough to hold an address decides, even if that address is 0: a
    // second record with 0x7ABC000 is then not used. A record that is too short does not decide,
    // so the next one does.
    const span_case cases[] = {
        {"EL64: table at 0x70, low half of the count at 0x68", "EL64", SYSTEM_TABLE, {}, 0, 0x1122334455667788, 7},
        {"EL32: table at 0x44, count at 0x40", "EL32", SYSTEM_TABLE, {}, 0, 0xAABBCCDD, 0x5555},
        {"a type-4 record overrides the table", "EL64", SYSTEM_TABLE,
         {{1, bytes(8, 0)}, {4, handover_data(0x7ABC000)}}, 0, 0x7ABC000, 7},
        {"a type-4 record holding 0 leaves the system table's", "EL64", SYSTEM_TABLE,
         {{4, handover_data(0)}, {4, handover_data(0x7ABC000)}}, 0, 0x1122334455667788, 7},
        {"a type-4 record too short for the address counts as absent", "EL64", SYSTEM_TABLE,
         {{4, handover_data(0, 0x10)}, {4, handover_data(0x7ABC000)}}, 0, 0x7ABC000, 7},
        {"no system table", "EL64", 0, {}, FIRMWARE_TABLE_INVALID, 0, 0},
        {"not an EFI road", "BIOS", SYSTEM_TABLE, {}, FIRMWARE_TABLE_INVALID, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_machine();
        SetUp();
        // One system table carries both layouts with different values, so reading the offsets of
        // the wrong loader kind gives a wrong table or count. The addresses in it are only
        // returned, so nothing has to be mapped there.
        bytes st(0x78, 0);
        put<u64>(st, 0x68, 0xFFFFFFFF00000007); // only the low 32 bits count
        put<u64>(st, 0x70, 0x1122334455667788);
        put<u32>(st, 0x40, 0x5555);
        put<u32>(st, 0x44, 0xAABBCCDD);
        write(SYSTEM_TABLE, st);
        set_loader(c.signature, c.system_table);
        u64 at = RECORDS;
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            bytes r(16, 0);
            // A record has a 16-byte header: the address of the next record, the type and the data
            // length. The last record gets 0 as its next address, which ends the list.
            put<u64>(r, 0, i + 1 < c.records.size() ? at + 0x100 : 0);
            put<u32>(r, 8, c.records[i].first);
            put<u32>(r, 12, u32(c.records[i].second.size()));
            r.insert(r.end(), c.records[i].second.begin(), c.records[i].second.end());
            write(at, r);
            // The head is set only when there is a record, so cases without any leave the page's
            // list untouched.
            if (i == 0)
                page->header.boot_data_head = at;
            // The longest record here is 16 + 0x18 = 40 bytes, so steps of 0x100 keep the records
            // apart.
            at += 0x100;
        }
        u64 table = 0;
        u32 count = 0;
        EXPECT_EQ(efi_config_table_span(page, &table, &count), c.want);
        if (c.want == 0) {
            EXPECT_EQ(table, c.want_table);
            EXPECT_EQ(count, c.want_count);
        }
        // A null output pointer is refused in every case, including those where the lookup has
        // just succeeded.
        EXPECT_EQ(efi_config_table_span(page, nullptr, &count), FIRMWARE_TABLE_INVALID);
        EXPECT_EQ(efi_config_table_span(page, &table, nullptr), FIRMWARE_TABLE_INVALID);
        sim::reset();
    }
}

TEST_F(firmware_test, vendor_table_by_guid)
{
    const efi_guid_value a = {0x0123456789ABCDEF, 0x0FEDCBA987654321}, b = {0x1, 0x2};
    struct guid_case {
        const char* name;
        const char* signature;
        std::vector<std::pair<efi_guid_value, u64>> entries;
        u32 count;
        efi_guid_value wanted;
        u64 want;
    };
    // 0x123456789A needs more than 32 bits, so reading only 4 bytes of a 64-bit entry would show.
    // The last case changes just the top bit of the high half, which a shorter comparison of the
    // GUID would miss.
    const guid_case cases[] = {
        {"EL64: 24-byte entries, u64 address", "EL64", {{b, 0x10}, {a, 0x123456789A}}, 2, a, 0x123456789A},
        {"EL32: 20-byte entries, u32 address widened", "EL32", {{b, 0x10}, {a, 0x89ABCDEF}}, 2, a, 0x89ABCDEF},
        {"first match wins", "EL64", {{a, 0x10}, {a, 0x20}}, 2, a, 0x10},
        {"only count entries are read", "EL64", {{b, 0x10}, {a, 0x20}}, 1, a, 0},
        {"count 0", "EL64", {{a, 0x10}}, 0, a, 0},
        {"no EFI road", "BIOS", {{a, 0x10}}, 1, a, 0},
        {"the GUID compares all 16 bytes", "EL64", {{{a.low, a.high ^ (u64(1) << 63)}, 0x10}}, 1, a, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine is not restarted between cases. Entries of a longer earlier case can stay in
        // memory behind the new ones, and the count is what keeps the lookup away from them.
        std::memcpy(page->firmware.loader_signature, c.signature, 4);
        write(CONFIG, config_entries(c.entries, std::string(c.signature) == "EL32" ? 20 : 24));
        EXPECT_EQ(efi_vendor_table_by_guid(page, CONFIG, c.count, c.wanted.low, c.wanted.high), c.want);
    }
}

TEST(firmware_guids, acpi_guids_in_uefi_byte_order)
{
    // 8868e871-e4f1-11d3-bc22-0080c73c8881 and eb9d2d30-2d88-11d3-9a16-0090273fc14d,
    // first three groups little-endian.
    const u8 acpi20[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                           0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
    const u8 acpi10[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                           0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
    // The low half is bytes 0 to 7 read as one little-endian number and the high half is bytes 8
    // to 15. The constants must match this form, because the lookup compares the two halves with
    // what it reads from the table.
    EXPECT_EQ(get<u64>(acpi20), ACPI_20_TABLE_GUID.low);
    EXPECT_EQ(get<u64>(acpi20 + 8), ACPI_20_TABLE_GUID.high);
    EXPECT_EQ(get<u64>(acpi10), ACPI_10_TABLE_GUID.low);
    EXPECT_EQ(get<u64>(acpi10 + 8), ACPI_10_TABLE_GUID.high);
}

} // namespace
} // namespace firmware_testing
