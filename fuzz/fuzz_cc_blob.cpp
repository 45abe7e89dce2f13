// The confidential-computing blob, the SEV-SNP CPUID table and the guest
// start-up around them, on arbitrary contents and hypervisor answers. The
// blob (40 bytes) and the table (exactly the length the blob claims) are
// mapped flush against an inaccessible page, so nothing outside what they
// claim can be read. Installation ends the guest with the reason its
// definition gives, or copies the table and takes the maxima from it;
// table lookups answer only from the entries the count makes valid (those
// behind it hold poison) with the fix-ups of their leaves, against a
// model. Start-up follows the status and the protocol's answers to the
// termination, the fatal message or the encryption mask they call for.
#include "fuzz_input.h"
#include "fuzz_machine.h"

#include "decompressor/sev_state.h"
#include "guest/ghcb.h"
#include "guest/sev_cpuid.h"
#include "guest/sev_startup.h"
#include "sim/hypervisor.h"

#include <optional>
#include <vector>

namespace {

using namespace fuzz::types;
using boot::snp_cpuid_entry;
using fuzz::check;

// TABLE_HIGH cut to 32 bits is TABLE_LOW, and BLOB_HIGH cut the same way is 0x3000, so a routine
// that drops the upper half of either address reads a place this case has not mapped.
constexpr u64 PAGE_ADDRESS = 0x90000;
constexpr u64 SYSTEM_TABLE = 0x2000000, CONFIG_TABLE = 0x2100000, RECORDS = 0x2300000;
constexpr u64 BLOB_LOW = 0x3000000, BLOB_HIGH = 0x100003000;
constexpr u64 TABLE_LOW = 0x4000000, TABLE_HIGH = 0x104000000;
// 0xC10 is the 0x10-byte header plus 64 entries of 48 bytes. It has to change together with
// ENTRIES and the entry's layout.
constexpr u32 TABLE_SIZE = 0xC10, TABLE_LONGEST = 0x3000;
constexpr u32 ENTRIES = 64;
constexpr u64 CR4_OSXSAVE = 1u << 18, CR4_PKE = 1u << 22;

const u8 CC_BLOB_GUID[16] = {0x5F, 0x1F, 0x7B, 0x06, 0x26, 0xCF, 0xC5, 0x44,
                             0x85, 0x54, 0x93, 0xD7, 0x77, 0x91, 0x2D, 0x42};

// Leaves the tables and the requests draw from: the fixed-up ones, the
// ranges' first leaves, leaves with sub-leaves and ones without.
constexpr u32 LEAVES[] = {0x0, 0x1, 0x4, 0x7, 0xB, 0xD, 0x14, 0x6, 0x40000000, 0x40000001,
                          0x80000000, 0x80000001, 0x8000001D, 0x8000001E, 0x8000001F};

// 240 of the 256 byte values share the 15 listed leaves evenly, 16 values each; the other 16 take
// a raw leaf, which reaches numbers outside the table's ranges.
u32 pick_leaf(fuzz::input_reader& in)
{
    const u8 c = in.take<u8>();
    return c < 0xF0 ? LEAVES[c % std::size(LEAVES)] : in.take<u32>();
}

// For a leaf not listed here the model ignores the requested sub-leaf, so the first entry with
// that leaf answers: 0x8000001E with sub-leaf 3 may be served by an entry for sub-leaf 0.
bool has_subleaves(u32 leaf)
{
    constexpr u32 with[] = {4, 7, 0xB, 0xD, 0xF, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1D, 0x1E, 0x1F, 0x8000001D};
    return std::find(std::begin(with), std::end(with), leaf) != std::end(with);
}

// The reason pair a guest gives when it ends itself, compared with the single entry expected in
// the hypervisor's termination list.
struct termination {
    u32 set, code;
    bool operator==(const termination&) const = default;
};

// What build laid out in memory, kept so that the model can judge it without asking the code under
// test. An empty blob means the lookup must come back with nothing.
struct blob_case {
    std::optional<u64> blob;   // where the lookup must find it
    u64 table = 0;
    u32 length = 0;
    u32 magic = 0;
    std::vector<u8> table_bytes; // as mapped
};

// There is no bounds check: i must lie below a count that expected_termination accepted, which
// also guarantees at least 0x1000 table bytes. The copy avoids reading an entry through a pointer
// into plain bytes.
snp_cpuid_entry entry_at(const std::vector<u8>& t, u32 i)
{
    snp_cpuid_entry e{};
    std::memcpy(&e, t.data() + 0x10 + i * sizeof e, sizeof e);
    return e;
}

// ---- building the case ---------------------------------------------------

std::vector<u8> build_table(fuzz::input_reader& in, u32 length)
{
    // The claimed length can be any 32-bit number, so the mapping is capped at TABLE_LONGEST. The
    // entries are written to full, which has room for 64 of them, and cut to size at the end;
    // writing straight into a short t would overrun it.
    std::vector<u8> t(std::min(length, TABLE_LONGEST), 0);
    std::vector<u8> full(std::max<u32>(TABLE_SIZE, u32(t.size())), 0);
    const u8 c = in.take<u8>();
    // Bytes below 0xE0 give a valid count from 1 to 64; 0xE0 and 0xE1 give 0 and 65, the nearest
    // counts on either side that must be refused.
    const u32 count = c < 0xE0 ? 1 + c % ENTRIES : c == 0xE0 ? 0 : c == 0xE1 ? ENTRIES + 1 : in.take<u32>();
    std::memcpy(full.data(), &count, 4);
    // Drawn apart from count, so the count may stop before the last random entry or reach into the
    // poison. In the second case the poison entries are valid, and the model answers from them
    // too.
    const u32 n = 1 + in.small_below(ENTRIES);
    for (u32 i = 0; i < ENTRIES; ++i) {
        snp_cpuid_entry e{};
        if (i < n) {
            e.leaf = pick_leaf(in);
            e.subleaf = in.small_below(4);
            const u8 x = in.take<u8>();
            // The lowest set bit decides, so x = 6 gives 3. For leaf 0xD, sub-leaves 0 and 1, the
            // model accepts only 1 or 3 here with xss_in 0; the values 0 and 7 make entries a
            // lookup has to pass over.
            e.xcr0_in = x & 1 ? 1 : x & 2 ? 3 : x & 4 ? 7 : 0;
            e.xss_in = x & 8 ? 1 : 0;
            e.eax = in.take<u32>();
            e.ebx = in.take<u32>();
            e.ecx = in.take<u32>();
            e.edx = in.take<u32>();
        } else {
            // Entries the count may not cover: every request's leaf with
            // answers a lookup must never give.
            e.leaf = LEAVES[i % std::size(LEAVES)];
            // Each run of 15 entries covers the listed leaves with one sub-leaf: i = 20 gives leaf
            // 0xD, sub-leaf 1. Together with xcr0_in = 1 this lets the poison match a real request
            // if a lookup runs past the count.
            e.subleaf = (i / std::size(LEAVES)) % 4;
            e.xcr0_in = 1;
            e.eax = e.ebx = e.ecx = e.edx = 0xBAD00000 | i;
        }
        std::memcpy(full.data() + 0x10 + i * sizeof e, &e, sizeof e);
    }
    // A claimed length of 0 leaves t empty, and its data pointer may then be null, which memcpy
    // does not allow even for zero bytes.
    if (!t.empty())
        std::memcpy(t.data(), full.data(), t.size());
    return t;
}

// Draws the case from the input and places it in memory, recording in c.blob which address must
// win: the EFI table's entry if there is one, otherwise the first blob record if it is usable.
blob_case build(fuzz::input_reader& in, fuzz::machine_case& m, boot::boot_parameter_page& page, u8 flags)
{
    blob_case c;
    // 32-bit firmware names only addresses below 4 GiB.
    const u64 blob = (flags & 4) && (flags & 3) != 2 ? BLOB_HIGH : BLOB_LOW;

    // Where the blob is named: the EFI configuration table (either width),
    // the first type-7 record, both, or neither.
    bool named_by_efi = false;
    if (flags & 3) {
        const bool wide = flags & 1;
        std::memcpy(page.firmware.loader_signature, wide ? "EL64" : "EL32", 4);
        // A 16-byte GUID followed by a pointer of 8 or 4 bytes.
        const u64 entry = wide ? 24 : 20;
        const u32 count = in.small_below(4);
        const u32 at = count ? in.small_below(count + 1) : 0; // count: not there
        std::vector<u8> entries(count * entry, 0x33);
        for (u32 i = 0; i < count; ++i) {
            // Entries other than the chosen one carry a wrong GUID and a wrong address, so picking
            // by position instead of by GUID shows up as a different blob.
            const u64 vendor = i == at ? blob : 0x5555;
            if (i == at)
                std::memcpy(entries.data() + i * entry, CC_BLOB_GUID, 16);
            std::memcpy(entries.data() + i * entry + 16, &vendor, wide ? 8 : 4);
        }
        // The system table ends right behind its configuration table pointer, 0x70 + 8 = 0x78 or
        // 0x44 + 4 = 0x48, so reading a later field runs off the mapped bytes.
        std::vector<u8> st(wide ? 0x78 : 0x48, 0);
        const u64 table = CONFIG_TABLE;
        std::memcpy(st.data() + (wide ? 0x68 : 0x40), &count, 4);
        std::memcpy(st.data() + (wide ? 0x70 : 0x44), &table, wide ? 8 : 4);
        m.place(SYSTEM_TABLE, st.data(), st.size(), st.size());
        page.firmware.system_table_low = u32(SYSTEM_TABLE);
        if (count)
            m.place(CONFIG_TABLE, entries.data(), entries.size(), entries.size());
        named_by_efi = at < count;
        if (named_by_efi)
            c.blob = blob;
    }
    const u32 records = in.small_below(4);
    bool record_seen = false;
    for (u32 i = 0; i < records; ++i) {
        const u8 r = in.take<u8>();
        const u32 type = r & 1 ? boot::BOOT_DATA_CC_BLOB : boot::BOOT_DATA_PCI_ROM;
        // With bit 1 set the data may be too short to hold the 4-byte address, and such a record
        // names no blob.
        std::string data(r & 2 ? in.small_below(4) : 4 + in.small_below(8), '\0');
        const u32 named = r & 4 ? 0 : u32(BLOB_LOW);
        std::memcpy(data.data(), &named, std::min<size_t>(4, data.size()));
        m.add_record(RECORDS + i * 0x1000, type, data);
        // The first record of this type settles the matter even when it is too short or names
        // address 0; a usable one behind it must not be taken.
        if (type == boot::BOOT_DATA_CC_BLOB && !record_seen) {
            record_seen = true;
            if (!named_by_efi && data.size() >= 4 && named)
                c.blob = BLOB_LOW;
        }
    }

    const u8 t = in.take<u8>();
    c.magic = t & 1 ? 0x45444D41 : in.take<u32>();
    c.table = t & 2 ? 0 : t & 4 ? TABLE_HIGH : TABLE_LOW;
    // Without bit 3 the length is 0x1000 or more and passes the length check; a raw length may be
    // anything, including 0.
    c.length = t & 8 ? in.take<u32>() : 0x1000 + in.small_below(3) * 0x800;
    std::vector<u8> b(40, 0);
    std::memcpy(b.data(), &c.magic, 4);
    std::memcpy(b.data() + 0x18, &c.table, 8);
    std::memcpy(b.data() + 0x20, &c.length, 4);
    // The blob is mapped only where the lookup should find it. When none is expected, no memory is
    // placed at either blob address.
    if (c.blob)
        m.place(*c.blob, b.data(), b.size(), b.size());
    c.table_bytes = build_table(in, c.length);
    if (c.table && c.length)
        m.place(c.table, c.table_bytes.data(), c.table_bytes.size(), c.table_bytes.size());
    return c;
}

// ---- the model -------------------------------------------------------------

std::optional<termination> expected_termination(const blob_case& c)
{
    // Needs c.blob to hold a value. The order matters because a case can break several rules and
    // the first one decides: a bad magic with a zero table address ends with {0, 2}, not {1, 4}.
    // The address limit fits the page's 32-bit field for the blob.
    if (*c.blob > 0xFFFFFFFF || c.magic != 0x45444D41)
        return termination{0, 2};
    if (c.table == 0 || c.length <= 0xFFF)
        return termination{1, 4};
    u32 count;
    // The length check above guarantees that these four bytes exist.
    std::memcpy(&count, c.table_bytes.data(), 4);
    if (count == 0 || count > ENTRIES)
        return termination{1, 4};
    return std::nullopt;
}

// Inputs to the fix-ups that do not come from the table: control registers of the simulated CPU
// and the hypervisor's own answers for three leaves.
struct machine_facts {
    u64 cr4, xcr0, xss;
    boot::x86::cpuid_regs leaf1, leaf_b, leaf_8000001e;
};

// The registers mean something only when result is 0; one_input does not compare them otherwise.
struct answer {
    s32 result;
    u32 eax, ebx, ecx, edx;
};

// Leaf 0xD's XSAVE size as defined; -22 when it cannot be given.
s32 xsave_size(const std::vector<snp_cpuid_entry>& valid, const machine_facts& f, u32 subleaf, u32 eax, u32& size)
{
    // With OSXSAVE off, XCR0 does not count and only feature bit 0 is taken as enabled.
    u64 features = f.cr4 & CR4_OSXSAVE ? f.xcr0 : 1;
    if (subleaf == 1) {
        // Sub-leaf 1 needs bit 1 or bit 3 of its EAX, the compacted save forms; only bit 3 brings
        // in the supervisor features from XSS.
        if (!(eax & 0xA))
            return -22;
        if (eax & 8)
            features |= f.xss;
    }
    // 0x240 is the 512-byte legacy area plus the 64-byte header. The 128-bit sum cannot wrap over
    // the at most 62 sizes added, so the range check below sees the exact total.
    unsigned __int128 total = 0x240;
    u64 seen = 0;
    for (const auto& e : valid) {
        if (e.leaf != 0xD || e.subleaf < 2 || e.subleaf > 63 || !(features >> e.subleaf & 1) || (seen >> e.subleaf & 1))
            continue;
        // The first entry for a feature counts and duplicates are skipped, otherwise sub-leaf 1
        // would add the same size twice.
        seen |= u64(1) << e.subleaf;
        // Sub-leaf 1 packs the areas, sub-leaf 0 uses their fixed offsets. With 0x100 bytes at
        // 0x240 and 0x40 bytes at 0x400, sub-leaf 1 gives 0x240 + 0x100 + 0x40 = 0x380 and
        // sub-leaf 0 gives 0x440.
        if (subleaf == 1)
            total += e.eax;
        else
            total = std::max<unsigned __int128>(total, u64(e.ebx) + e.eax);
    }
    // Enabled features from bit 2 up each need an entry: features = 7 without a sub-leaf 2 entry
    // leaves 4 != 0 and fails. Bits 0 and 1 live in the legacy area and need none.
    if ((features & ~u64(3)) != seen || total == 0 || total > 0xFFFFFFFF)
        return -22;
    size = u32(total);
    return 0;
}

// Takes the first matching entry, or zeros when there is none, and then applies the leaf's fix-up.
// The valid entries must be in table order, since duplicates are settled by position.
answer expected_answer(const std::vector<snp_cpuid_entry>& valid, const u32 maxima[3], const machine_facts& f,
                       u32 leaf, u32 subleaf)
{
    answer a{0, 0, 0, 0, 0};
    const snp_cpuid_entry* found = nullptr;
    for (const auto& e : valid) {
        if (e.leaf != leaf || (has_subleaves(leaf) && e.subleaf != subleaf))
            continue;
        if (leaf == 0xD && subleaf <= 1 && !((e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0))
            continue;
        found = &e;
        break;
    }
    if (found) {
        a = {0, found->eax, found->ebx, found->ecx, found->edx};
    } else {
        // A missing leaf inside a range still gets its fix-up on top of zeros, so leaf 1 can
        // return an APIC ID alone; outside the ranges the answer stays zero. The standard range
        // has no lower bound to test.
        const bool in_range = leaf <= maxima[0] || (leaf >= 0x40000000 && leaf <= maxima[1]) ||
                              (leaf >= 0x80000000 && leaf <= maxima[2]);
        if (!in_range)
            return a;
    }
    switch (leaf) {
    case 0x1:
        a.ebx = (a.ebx & 0x00FFFFFF) | (f.leaf1.ebx & 0xFF000000);
        // Bit 9 is taken from the hypervisor in both directions, whereas OSXSAVE below is only
        // ever added: a bit 27 already set in the table stays set with CR4 clear.
        a.edx = (a.edx & ~0x200u) | (f.leaf1.edx & 0x200);
        if (f.cr4 & CR4_OSXSAVE)
            a.ecx |= 1u << 27;
        break;
    case 0x7:
        a.ecx = (a.ecx & ~0x10u) | (f.cr4 & CR4_PKE ? 0x10 : 0);
        break;
    case 0xB:
        a.edx = f.leaf_b.edx;
        break;
    case 0xD:
        // Only EBX is replaced, by the computed size; higher sub-leaves go out as the table has
        // them. An absent sub-leaf 1 has EAX 0 and therefore ends in -22.
        if (subleaf <= 1)
            a.result = xsave_size(valid, f, subleaf, a.eax, a.ebx);
        break;
    case 0x8000001E:
        a.eax = f.leaf_8000001e.eax;
        a.ebx = (a.ebx & ~0xFFu) | (f.leaf_8000001e.ebx & 0xFF);
        a.ecx = (a.ecx & ~0xFFu) | (f.leaf_8000001e.ecx & 0xFF);
        break;
    }
    return a;
}

// ---- start-up ----------------------------------------------------------------

// The guest's status and what the hypervisor answers the protocol's
// questions with (its own answers, or raw ones from the input).
struct guest {
    u64 status = 0;
    // Both are filled by the time set_up_guest returns, so check_bringup may dereference them
    // without a test.
    std::optional<u64> info, features; // raw answers
    u32 vmpl = 0;
};

constexpr u32 ENCRYPTION_BIT = 51;

guest set_up_guest(fuzz::input_reader& in)
{
    guest g;
    // The CPU has to report extended leaves up to 0x8000001F, where EAX bit 1 announces SEV and
    // EBX gives the position of the encryption bit.
    sim::set_cpuid(0x80000000, 0, {0x8000001F, 0, 0, 0});
    sim::set_cpuid(0x8000001F, 0, {1u << 1, ENCRYPTION_BIT, 0, 0});
    const u8 s = in.take<u8>();
    // The low three bits are SEV, SEV-ES and SEV-SNP in any combination, including ones like SNP
    // without ES; the optional 16 bits land in bits 3 to 18.
    g.status = (s & 7) | (s & 8 ? u64(in.take<u16>()) << 3 : 0);
    sim::cpu().msrs[0xC0010131] = g.status;
    auto& hv = sim::hv();
    hv.lowest_version = in.small_below(4);
    hv.highest_version = in.small_below(4);
    hv.feature_bitmap = in.small_below(4);
    g.vmpl = s & 0x80 ? 1 : 0;
    hv.vmpl = g.vmpl;
    if (s & 0x10)
        hv.script_msr(0x002, *(g.info = in.take<u64>()));
    if (s & 0x20)
        hv.script_msr(0x080, *(g.features = in.take<u64>()));
    // The hypervisor's own answers, as the protocol defines them.
    if (!g.info)
        g.info = 0x001 | u64(ENCRYPTION_BIT) << 24 | u64(hv.lowest_version) << 32 | u64(hv.highest_version) << 48;
    if (!g.features)
        g.features = 0x081 | hv.feature_bitmap << 12;
    return g;
}

// What start-up must end in: the protocol's checks in order, each with its
// termination, and the encryption mask once they pass.
void check_bringup(const fuzz::machine_case& m, const guest& g, bool blob, bool stopped)
{
    std::optional<termination> end;
    const char* fatal = nullptr;
    const u64 info = *g.info, features = *g.features;
    const u16 highest = u16(info >> 48), lowest = u16(info >> 32);
    const bool sev = g.status & 1, es = g.status & 2, snp = g.status & 4;
    // The level is the highest version both sides know, capped at 2. Without ES nothing is
    // negotiated, so status 5 (SEV and SNP) has level 0 and ends in the {0, 2} below.
    const u64 level = !es ? 0 : highest < 2 ? highest : 2;
    if (sev && es && ((info & 0xFFF) != 0x001 || highest == 0 || lowest > 2))
        end = termination{0, 1};
    else if (sev && snp && level < 2)
        end = termination{0, 2};
    else if (sev && snp && ((features & 0xFFF) != 0x081 || !(features >> 12 & 1)))
        end = termination{0, 2};
    else if (sev && snp && g.vmpl != 0)
        end = termination{1, 3};
    else if (sev && !snp && blob)
        fatal = "SEV-SNP supported indicated by CC blob, but not SEV status MSR.";
    const auto& ends = sim::hv().terminations;
    // Checked in both directions: a stop without a cause fails just as a missing stop does. A
    // fatal message halts without a termination request, hence the empty list below.
    check(stopped == (end || fatal));
    if (end)
        check(ends.size() == 1 && termination{ends[0].reason_set, ends[0].reason_code} == *end);
    if (fatal)
        check(ends.empty() && m.console().find(fatal) != std::string::npos);
    if (stopped)
        return;
    check(ends.empty() && sev_status_bits == g.status);
    check(memory_encryption_mask == (sev ? u64(1) << ENCRYPTION_BIT : 0));
    if (sev && es)
        check(ghcb_protocol_level == level);
}

// ---- the case --------------------------------------------------------------

void reset_guest_state()
{
    // These globals outlive an input. Left alone, the previous table would break the check that
    // its count is 0 when no blob is found.
    boot::cpuid_table_image = {};
    boot::cpuid_max_standard = boot::cpuid_max_hypervisor = boot::cpuid_max_extended = 0;
    sev_status_bits = 0;
    memory_encryption_mask = 0;
    ghcb_protocol_level = 0;
}

boot::x86::cpuid_regs take_regs(fuzz::input_reader& in)
{
    boot::x86::cpuid_regs r;
    r.eax = in.take<u32>(), r.ebx = in.take<u32>(), r.ecx = in.take<u32>(), r.edx = in.take<u32>();
    return r;
}

int one_input(const u8* data, size_t size)
{
    fuzz::input_reader in(data, size);
    const u8 flags = in.take<u8>();
    fuzz::machine_case m;
    reset_guest_state();
    boot::boot_parameter_page& page = m.page_at(PAGE_ADDRESS);
    // A marker that shows whether the field was written: without a blob, start-up must clear it to
    // 0 while the install routine alone must leave it untouched.
    page.cc_blob_location = 0x7777;
    const blob_case c = build(in, m, page, flags);

    // Start-up with SEV reported but not active: it installs the blob and
    // stops at the status; the blob routine alone otherwise.
    const bool bringup = flags & 8;
    guest g;
    if (bringup)
        g = set_up_guest(in);
    bool installed = false;
    const bool stopped = sim::run_until_halt([&] {
        if (bringup)
            sev_guest_bringup(&page);
        else
            installed = boot::cc_blob_install(&page);
    });
    const auto& ends = sim::hv().terminations;
    // A bad blob decides the outcome even in start-up, so its termination is expected before the
    // status and protocol checks of check_bringup are considered.
    const std::optional<termination> end = c.blob ? expected_termination(c) : std::nullopt;
    if (end) {
        check(stopped && ends.size() == 1 && termination{ends[0].reason_set, ends[0].reason_code} == *end);
        return 0;
    }
    if (bringup) {
        check_bringup(m, g, c.blob.has_value(), stopped);
        if (stopped)
            return 0;
    }
    if (!c.blob) {
        check(!stopped && !installed && ends.empty());
        check(page.cc_blob_location == (bringup ? 0 : 0x7777));
        check(boot::cpuid_table_image.count == 0);
        return 0;
    }
    check(!stopped && ends.empty() && (bringup || installed));
    check(page.cc_blob_location == u32(*c.blob));
    // An accepted table has at least 0x1000 bytes, so 0xC10 can be compared. The comparison
    // includes the entries behind the count.
    check(std::memcmp(&boot::cpuid_table_image, c.table_bytes.data(), TABLE_SIZE) == 0);

    u32 count;
    std::memcpy(&count, c.table_bytes.data(), 4);
    std::vector<snp_cpuid_entry> valid;
    u32 maxima[3] = {0, 0, 0};
    for (u32 i = 0; i < count; ++i) {
        valid.push_back(entry_at(c.table_bytes, i));
        const u32 l = valid.back().leaf;
        // Among duplicates the last one sets the maximum, while a lookup takes the first: leaf 0
        // entries with EAX 0xD and then 0x14 give a maximum of 0x14 but answer leaf 0 with 0xD.
        if (l == 0 || l == 0x40000000 || l == 0x80000000)
            maxima[l == 0 ? 0 : l == 0x40000000 ? 1 : 2] = valid.back().eax;
    }
    check(boot::cpuid_max_standard == maxima[0] && boot::cpuid_max_hypervisor == maxima[1] &&
          boot::cpuid_max_extended == maxima[2]);

    // Lookups, with what only the running system and the hypervisor know.
    machine_facts f;
    f.cr4 = in.take<u8>() & 1 ? CR4_OSXSAVE : 0;
    f.cr4 |= in.take<u8>() & 1 ? CR4_PKE : 0;
    f.xcr0 = in.take<u8>() & 1 ? 0x7 : in.take<u64>();
    f.xss = in.take<u64>();
    f.leaf1 = take_regs(in), f.leaf_b = take_regs(in), f.leaf_8000001e = take_regs(in);
    // The simulated machine gets the same facts the model uses. They are set only after start-up
    // has run, so they cannot affect the checks on it.
    sim::cpu().cr4 = f.cr4;
    sim::cpu().xcr0 = f.xcr0;
    sim::cpu().msrs[0xDA0] = f.xss;
    sim::hv().set_cpuid(0x1, f.leaf1);
    sim::hv().set_cpuid(0xB, f.leaf_b);
    sim::hv().set_cpuid(0x8000001E, f.leaf_8000001e);
    for (u32 r = 0; r < 16 && in.left(); ++r) {
        // The registers start as 1 to 4 so that an answer of zeros has to be written, not just
        // left over.
        boot::cpuid_record q{pick_leaf(in), in.small_below(4), 1, 2, 3, 4};
        const u32 leaf = q.leaf, subleaf = q.subleaf;
        const answer want = expected_answer(valid, maxima, f, leaf, subleaf);
        s32 got = 0;
        check(!sim::run_until_halt([&] { got = boot::cpuid_table_resolve(nullptr, nullptr, &q); }));
        check(got == want.result && q.leaf == leaf && q.subleaf == subleaf);
        if (got == 0)
            check(q.eax == want.eax && q.ebx == want.ebx && q.ecx == want.ecx && q.edx == want.edx);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) { return one_input(data, size); }
