// The probe kernel's checks, run at its high-half virtual address: every
// relocation the image applied is in use by now. Prints one key=value line
// per fact on the first serial port and ends QEMU through isa-debug-exit.
#include "probe_abi.h"
#include "probe_blob.h"
#include "serial_out.h"

#include "arch/x86/types.h"

using namespace boot; // the fixed-width vocabulary only
using namespace serial_out;

struct handover_facts {
    u64 flags;
    u64 page;
    u64 efer;
    u64 cr4;
    u8 idt[16]; // SIDT image: limit u16, base u64
    u64 phys_text;
    u64 virt_text;
};
static_assert(offsetof(handover_facts, page) == HANDOVER_PAGE);
static_assert(offsetof(handover_facts, idt) == HANDOVER_IDT);
static_assert(offsetof(handover_facts, virt_text) == HANDOVER_VIRT_TEXT);
static_assert(sizeof(handover_facts) == HANDOVER_SIZE);

extern "C" {
extern const u8 probe_blob[];
extern const u8 probe_blob_end[];
extern const u8 probe_anchor[];
extern const u8 probe_code[], probe_code_end[];
extern const u8 probe_rodata[], probe_rodata_end[];
extern const u8 probe_data[], probe_data_end[];
extern const u32 probe_bulk_a[];
extern const u32 probe_bulk_b[];
extern const u64 probe_bulk_c[];
extern const u8 probe_text_start[];
extern const u64 probe_fixture_c;
extern const u32 probe_fixture_a;
extern const u32 probe_fixture_b;
extern const u64 probe_fixture_fixed_c;
extern const u32 probe_fixture_local_pc;
extern const u32 probe_fixture_span_end;
[[noreturn]] void probe_main(const handover_facts* handover);

// The compiler may emit calls to these for copies and fills.
void* memset(void* d, int c, std::size_t n)
{
    auto* p = static_cast<u8*>(d);
    while (n--)
        *p++ = u8(c);
    return d;
}
void* memcpy(void* d, const void* s, std::size_t n)
{
    auto* p = static_cast<u8*>(d);
    auto* q = static_cast<const u8*>(s);
    while (n--)
        *p++ = *q++;
    return d;
}
}

namespace {

// Where a symbol really is now, whatever the relocations say.
#define RUN_ADDRESS(symbol)                                                                        \
    ({                                                                                             \
        u64 address_;                                                                              \
        asm("leaq " #symbol "(%%rip), %0" : "=r"(address_));                                       \
        address_;                                                                                  \
    })

constexpr u64 KERNEL_MAP_BASE = 0xFFFFFFFF80000000;
constexpr u64 EFER_LMA = 1u << 10;
constexpr u64 FLAGS_IF = 1u << 9;
constexpr u64 FLAGS_DF = 1u << 10;
constexpr u64 CR4_LA57 = 1u << 12;

// ---- serial port --------------------------------------------------------------

bool all_passed = true;

void fact_check(const char* key, bool ok)
{
    put_text(key);
    put_text(ok ? "=ok\n" : "=fail\n");
    all_passed = all_passed && ok;
}

// ---- CRC-32 (ISO 3309) ------------------------------------------------------------

u32 crc_table[256];

u32 crc32_of(const volatile u8* p, u64 length)
{
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        crc_table[i] = c;
    }
    u32 c = 0xFFFFFFFFu;
    for (u64 i = 0; i < length; ++i)
        c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// ---- the boot parameter page ---------------------------------------------------

template <class T> T page_field(u64 page, u32 offset)
{
    T v;
    memcpy(&v, reinterpret_cast<const void*>(page + offset), sizeof v);
    return v;
}

// The EFI stub leaves its loader signature ("EL64" or "EL32") in the page's
// firmware_info block when it leaves boot services.
bool entered_by_efi_stub(u64 page)
{
    if (page == 0)
        return false;
    u32 signature = page_field<u32>(page, 0x1C0);
    return signature == 0x34364C45 || signature == 0x32334C45;
}

// The TPM event log the EFI stub published as a configuration table
// (b7799cb0-eca2-4943-9667-1fae07b747fa): a 9-byte header (log size, final
// events size, format) and the log, dumped whole for an event-log reader.
// The system table and its configuration tables lie in firmware runtime
// memory below 4 GiB, mapped one to one.
void report_tpm_event_log(u64 page)
{
    static const u8 guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
    const bool wide = page_field<u32>(page, 0x1C0) == 0x34364C45; // "EL64"
    u64 system_table = u64(page_field<u32>(page, 0x1D8)) << 32 | page_field<u32>(page, 0x1C4);
    if (system_table == 0 || system_table >= (u64(4) << 30))
        return;
    u64 count = wide ? page_field<u64>(system_table, 0x68) : page_field<u32>(system_table, 0x40);
    u64 tables = wide ? page_field<u64>(system_table, 0x70) : page_field<u32>(system_table, 0x44);
    const u32 entry_size = wide ? 24 : 20;
    for (u64 i = 0; i < count && i < 256; ++i) {
        u64 entry = tables + i * entry_size;
        bool same = true;
        for (u32 k = 0; k < 16; ++k)
            same = same && page_field<u8>(entry, k) == guid[k];
        if (!same)
            continue;
        u64 table = wide ? page_field<u64>(entry, 16) : page_field<u32>(entry, 16);
        u32 size = page_field<u32>(table, 0);
        fact_hex("tpm.log_format", page_field<u8>(table, 8));
        fact_hex("tpm.log_size", size);
        if (size <= 0x10000)
            fact_bytes("tpm.log", reinterpret_cast<const volatile u8*>(table + 9), size);
        return;
    }
}

void report_page(u64 page)
{
    fact_hex("page.address", page);
    if (page == 0)
        return;
    // The EFI stub's PE entry builds its own page without the image's
    // setup header (loader id 0x21); every other loader copies it in.
    if (page_field<u8>(page, 0x210) != 0x21)
        fact_check("page.header_magic", page_field<u32>(page, 0x202) == 0x53726448); // "HdrS"
    fact_hex("page.protocol_version", page_field<u16>(page, 0x206));
    fact_hex("page.loader_id", page_field<u8>(page, 0x210));
    fact_hex("page.loader_flags", page_field<u8>(page, 0x211));
    fact_hex("page.randomized", (page_field<u8>(page, 0x211) >> 1) & 1);
    fact_hex("page.acpi_root_address", page_field<u64>(page, 0x070));
    fact_hex("page.memory_map_count", page_field<u8>(page, 0x1E8));
    fact_hex("page.boot_data_head", page_field<u64>(page, 0x250));
    u64 cmdline = u64(page_field<u32>(page, 0x0C8)) << 32 | page_field<u32>(page, 0x228);
    fact_hex("page.cmdline_address", cmdline);
    fact_bytes("page.bytes", reinterpret_cast<const volatile u8*>(page), 4096);
    // The RAM disk the loader or the EFI stub placed; its CRC-32 shows that
    // it arrived whole (read where it lies below 4 GiB, which is mapped).
    u64 ramdisk = u64(page_field<u32>(page, 0x0C0)) << 32 | page_field<u32>(page, 0x218);
    u64 ramdisk_length = u64(page_field<u32>(page, 0x0C4)) << 32 | page_field<u32>(page, 0x21C);
    fact_hex("ramdisk.address", ramdisk);
    fact_hex("ramdisk.length", ramdisk_length);
    if (ramdisk && ramdisk + ramdisk_length <= (u64(4) << 30))
        fact_hex("ramdisk.crc32", crc32_of(reinterpret_cast<const volatile u8*>(ramdisk), ramdisk_length));
    if (entered_by_efi_stub(page))
        report_tpm_event_log(page);
    if (cmdline && cmdline < (u64(4) << 30)) {
        put_text("page.cmdline=");
        const char* line = reinterpret_cast<const char*>(cmdline);
        for (u32 i = 0; i < 2048 && line[i]; ++i)
            put_char(line[i] == '\n' ? ' ' : line[i]);
        put_char('\n');
    }
}

// ---- relocations -----------------------------------------------------------------

s64 sign_extend(u32 v) { return s64(s32(v)); }

// Each check compares what a relocated field holds with the run address
// it must name. The table itself holds absolute addresses (64-bit
// relocations in read-only data).
bool list_c_holds_anchor() { return probe_fixture_c == RUN_ADDRESS(probe_anchor); }
bool list_a_holds_anchor() { return u64(sign_extend(probe_fixture_a)) == RUN_ADDRESS(probe_anchor); }
bool list_b_reaches_fixed()
{
    return RUN_ADDRESS(probe_fixture_b) + sign_extend(probe_fixture_b) == PROBE_FIXED_ANCHOR;
}
bool span_end_holds_anchor() { return u64(sign_extend(probe_fixture_span_end)) == RUN_ADDRESS(probe_anchor); }
bool fixed_address_untouched() { return probe_fixture_fixed_c == PROBE_FIXED_ANCHOR; }
bool local_pc_untouched()
{
    return RUN_ADDRESS(probe_fixture_local_pc) + sign_extend(probe_fixture_local_pc) == RUN_ADDRESS(probe_anchor);
}
bool absolute_address_taken() { return reinterpret_cast<u64>(probe_anchor) == RUN_ADDRESS(probe_anchor); }

struct relocation_check {
    const char* key;
    bool (*passes)();
};
const relocation_check relocation_checks[] = {
    {"reloc.list_c", list_c_holds_anchor},
    {"reloc.list_a", list_a_holds_anchor},
    {"reloc.list_b", list_b_reaches_fixed},
    {"reloc.span_end", span_end_holds_anchor},
    {"reloc.fixed_absolute_untouched", fixed_address_untouched},
    {"reloc.local_pc_relative_untouched", local_pc_untouched},
    {"reloc.code_absolute", absolute_address_taken},
};

// The long tables of a kernel of real size (fixtures.S): every entry
// against the run address it must name.
constexpr u64 bulk_entries = PROBE_BULK_RELOCS;
bool bulk_list_a()
{
    const u64 code = RUN_ADDRESS(probe_code);
    for (u64 i = 0; i != bulk_entries; ++i)
        if (u64(sign_extend(probe_bulk_a[i])) != code + 16 * i)
            return false;
    return true;
}
bool bulk_list_b()
{
    const u64 table = RUN_ADDRESS(probe_bulk_b);
    for (u64 i = 0; i != bulk_entries; ++i)
        if (table + 4 * i + sign_extend(probe_bulk_b[i]) != PROBE_FIXED_ANCHOR + 8 * i)
            return false;
    return true;
}
bool bulk_list_c()
{
    const u64 data = RUN_ADDRESS(probe_data);
    for (u64 i = 0; i != bulk_entries; ++i)
        if (probe_bulk_c[i] != data + 8 * i)
            return false;
    return true;
}

// ---- the data blocks ------------------------------------------------------------

u32 blob_crc32() { return crc32_of(probe_blob, u64(probe_blob_end - probe_blob)); }

// A filler region (empty in the small probe): its length and CRC-32.
void check_region(const char* name, const u8* start, const u8* end, u64 size, u32 crc32)
{
    if (size == 0)
        return;
    u32 crc = crc32_of(start, u64(end - start));
    put_text(name);
    fact_hex(".length", u64(end - start));
    put_text(name);
    fact_hex(".crc32", crc);
    put_text(name);
    fact_check(".intact", crc == crc32 && u64(end - start) == size);
}

[[noreturn]] void exit_qemu(bool pass)
{
    out8(PROBE_EXIT_PORT, pass ? PROBE_EXIT_PASS : PROBE_EXIT_FAIL);
    for (;;)
        asm volatile("cli; hlt");
}

} // namespace

void probe_main(const handover_facts* h)
{
    serial_init();
    put_text("probe.start=1\n");

    fact_check("handover.long_mode", (h->efer & EFER_LMA) != 0);
    fact_check("handover.interrupts_disabled", (h->flags & FLAGS_IF) == 0);
    fact_check("handover.direction_clear", (h->flags & FLAGS_DF) == 0);
    u16 idt_limit;
    u64 idt_base;
    memcpy(&idt_limit, h->idt, 2);
    memcpy(&idt_base, h->idt + 2, 8);
    fact_hex("handover.idt_limit", idt_limit);
    fact_hex("handover.idt_base", idt_base);
    // The EFI stub enters the kernel as the firmware left the processor,
    // with the firmware's exception table still loaded; every other road
    // comes through the decompressor, which empties it.
    if (entered_by_efi_stub(h->page))
        put_text("handover.exception_table=firmware\n");
    else
        fact_check("handover.exception_table_empty", idt_limit == 0 && idt_base == 0);
    fact_check("handover.page_given", h->page != 0);
    fact_hex("handover.paging_levels", (h->cr4 & CR4_LA57) ? 5 : 4);
    report_page(h->page);

    fact_hex("kernel.phys_base", h->phys_text);
    fact_hex("kernel.virt_base", h->virt_text);
    fact_hex("kernel.virt_offset", h->virt_text - KERNEL_MAP_BASE);
    fact_check("kernel.running_at_virt_base", RUN_ADDRESS(probe_text_start) == h->virt_text);
    for (const relocation_check& c : relocation_checks)
        fact_check(c.key, c.passes());
    if (bulk_entries != 0) {
        fact_hex("reloc.bulk_entries", bulk_entries);
        fact_check("reloc.bulk_list_a", bulk_list_a());
        fact_check("reloc.bulk_list_b", bulk_list_b());
        fact_check("reloc.bulk_list_c", bulk_list_c());
    }

    u32 crc = blob_crc32();
    fact_hex("blob.length", u64(probe_blob_end - probe_blob));
    fact_hex("blob.crc32", crc);
    fact_check("blob.intact", crc == PROBE_BLOB_CRC32 && u64(probe_blob_end - probe_blob) == PROBE_BLOB_SIZE);
    check_region("filler.code", probe_code, probe_code_end, PROBE_CODE_SIZE, PROBE_CODE_CRC32);
    check_region("filler.rodata", probe_rodata, probe_rodata_end, PROBE_RODATA_SIZE, PROBE_RODATA_CRC32);
    check_region("filler.data", probe_data, probe_data_end, PROBE_DATA_SIZE, PROBE_DATA_CRC32);

    put_text(all_passed ? "probe.result=pass\n" : "probe.result=fail\n");
    exit_qemu(all_passed);
}
