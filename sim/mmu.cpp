/*
 * Simulates address translation for boot code and answers its paging calls. translate_access
 * splits an access into 4 KiB pages, and resolve_page looks each one up in the cache or walks the
 * tables; a miss calls the registered handler and the lookup runs once more. The walk reads
 * entries as physical memory through host(), so it neither uses the cache nor faults itself. The
 * boot::x86 functions at the end change the simulated CR3 and CR4, log the event and drop cached
 * translations. All of this shares one mmu_state, which reset_paging replaces.
 */
#include "mmu.h"

#include "arch/x86/cpu.h"
#include "arch/x86/paging_ops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace sim {
namespace {

// Entry bits as the processor defines them.
constexpr u64 P = 1u << 0;
constexpr u64 RW = 1u << 1;
constexpr u64 US = 1u << 2;
constexpr u64 PS = 1u << 7;
constexpr u64 G = 1u << 8;

constexpr u64 KiB4 = 1ull << 12;
constexpr u64 MiB2 = 1ull << 21;
constexpr u64 GiB1 = 1ull << 30;

// Page-fault error code bits.
constexpr u64 PF_PRESENT = 1u << 0;
constexpr u64 PF_WRITE = 1u << 1;
constexpr u64 PF_RESERVED = 1u << 3;

// One 4 KiB piece of a translation, even when the leaf is a large page. writable combines the
// rights of all levels, so a hit needs no further walk. An entry outlives changes to the tables
// until a flush or a new walk of the page replaces it.
struct cached {
    u64 physical_page;
    bool writable;
    bool global;
};

struct mmu_state {
    bool enabled = false;
    u64 encryption_mask = 0;
    unsigned physical_bits = 52;
    page_fault_handler handler;
    std::map<u64, cached> tlb; // by 4 KiB linear page
    std::vector<u64> faults;
    paging_events events;
};

mmu_state& st()
{
    static mmu_state instance;
    return instance;
}

// Address bits of an entry: 12 up to the physical width, without the
// encryption bit.
u64 frame_mask()
{
    // The separate case for 52 also clamps wider settings. With a width of 40 and the encryption
    // bit at 47, the result keeps bits 12 to 39.
    u64 width = st().physical_bits >= 52 ? (1ull << 52) - 1 : (1ull << st().physical_bits) - 1;
    return width & ~(KiB4 - 1) & ~st().encryption_mask;
}

// Bits from the physical width up to bit 51 must be clear (the encryption
// bit, which lies there, excepted).
u64 reserved_high_bits()
{
    // With a width of 40 this is 0xFFF0000000000; an encryption mask of bit 47 then leaves
    // 0xF7F0000000000. At 52 or more nothing is reserved here.
    u64 above = st().physical_bits >= 52 ? 0 : ((1ull << 52) - 1) & ~((1ull << st().physical_bits) - 1);
    return above & ~st().encryption_mask;
}

// The bits from the top translated one upward must all be equal. With four levels,
// 0x00007FFFFFFFFFFF leaves upper 0 and passes, while 0x0000800000000000 leaves upper 1, neither 0
// nor 0x1FFFF, and fails.
bool canonical(u64 linear, bool five_level)
{
    unsigned bits = five_level ? 57 : 48;
    u64 upper = linear >> (bits - 1);
    u64 all = ~0ull >> (bits - 1);
    return upper == 0 || upper == all;
}

// Returns false and leaves entry untouched when the slot is not mapped. Asking is_mapped first
// matters because host() would fail the test, whereas walk reports a status.
bool read_entry(u64 table, unsigned index, u64& entry)
{
    u64 at = table + 8 * u64(index);
    if (!is_mapped(at, 8))
        return false;
    std::memcpy(&entry, host(at, 8), 8);
    return true;
}

// format may use up to two %llx conversions; the casts give them the type they expect, and a spare
// argument is ignored. Text beyond 159 characters is cut.
[[noreturn]] void failf(const char* format, u64 a, u64 b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, (unsigned long long)a, (unsigned long long)b);
    fail_case(text);
}

} // namespace

translation walk(u64 cr3, bool five_level, u64 linear)
{
    translation t;
    if (!canonical(linear, five_level)) {
        t.status = walk_status::non_canonical;
        return t;
    }
    u64 table = cr3 & frame_mask();
    bool writable = true, user = true;
    for (int level = five_level ? 5 : 4; level >= 1; --level) {
        t.level = level;
        // Nine index bits per level, starting at bit 39 for level 4 and bit 12 for level 1. Linear
        // 0x40201000 gives the indices 0, 1, 1, 1 from level 4 down.
        unsigned index = unsigned(linear >> (12 + 9 * (level - 1))) & 511;
        u64 e;
        if (!read_entry(table, index, e)) {
            t.status = walk_status::outside_memory;
            return t;
        }
        // Tested before the reserved bits, because the processor ignores the other bits of an
        // entry that is not present.
        if (!(e & P)) {
            t.status = walk_status::not_present;
            return t;
        }
        // The page-size bit is reserved in the two upper levels.
        if ((e & reserved_high_bits()) || (level >= 4 && (e & PS))) {
            t.status = walk_status::reserved_bit;
            return t;
        }
        // A right holds only if every level grants it, so one read-only table entry makes all
        // pages below it read-only.
        writable = writable && (e & RW);
        user = user && (e & US);
        u64 size = level == 3 ? GiB1 : level == 2 ? MiB2 : KiB4;
        bool leaf = level == 1 || ((level == 2 || level == 3) && (e & PS));
        if (!leaf) {
            table = e & frame_mask();
            continue;
        }
        u64 frame = e & frame_mask();
        // A large page's frame starts at bit 21 or 30; bit 12 is its PAT
        // bit and the bits between are reserved.
        if (size > KiB4 && (frame & (size - 1) & ~(2 * KiB4 - 1))) {
            t.status = walk_status::reserved_bit;
            return t;
        }
        t.status = walk_status::mapped;
        // Clearing the offset bits of the frame also drops the PAT bit of a large page. A 2 MiB
        // leaf with frame 0x201000 and linear 0x40212345 give 0x200000 | 0x12345 = 0x212345.
        t.physical = (frame & ~(size - 1)) | (linear & (size - 1));
        t.page_size = size;
        t.leaf_entry = e;
        t.writable = writable;
        t.user = user;
        t.global = e & G;
        t.encrypted = st().encryption_mask && (e & st().encryption_mask);
        return t;
    }
    return t; // not reached
}

translation walk(u64 linear)
{
    return walk(cpu().cr3, cpu().cr4 & boot::x86::CR4_LA57, linear);
}

// Walks the current tables directly, so asking delivers no fault and adds nothing to the cache. An
// address without a mapping counts as not encrypted.
bool mapped_encrypted(u64 address)
{
    if (!st().enabled)
        return false;
    translation t = walk(address);
    return t.ok() && t.encrypted;
}

// XOR with a key taken from the address alone, so a second call over the same bytes restores them,
// even if split differently. Byte 0x1003 uses quadword number 0x200 and byte 3 of its key.
void apply_memory_cipher(u8* bytes, u64 length, u64 physical)
{
    for (u64 i = 0; i < length; ++i) {
        // A 64-bit mix of the byte's quadword address, one byte of it per
        // address; bit 0 forced so that no byte keeps its value.
        u64 a = physical + i, k = (a >> 3) * 0x9E3779B97F4A7C15ull;
        k ^= k >> 29;
        k *= 0xBF58476D1CE4E5B9ull;
        k ^= k >> 32;
        bytes[i] ^= u8(k >> (8 * (a & 7))) | 1;
    }
}

// The first page of the region is the top table, which is why used_ starts at 1. map_region hands
// out zeroed memory, so all entries start as not present.
identity_pages::identity_pages(u64 region, u64 pages) : region_(region), pages_(pages)
{
    map_region(region, pages * KiB4);
}

// With pages = 3 this yields region + 0x1000, then region + 0x2000, and the next call ends the
// case.
u64 identity_pages::take()
{
    if (used_ == pages_)
        fail_case("identity_pages: no table page left");
    return region_ + KiB4 * used_++;
}

// Descends from top to level 1, adding missing tables, then overwrites the leaf. The translation
// cache is left alone: a page already accessed keeps its cached translation until a flush, though
// walk sees the new leaf at once.
void identity_pages::map(u64 top, bool five_level, u64 address, bool encrypted)
{
    u64 mask = st().encryption_mask;
    u64 page = address & ~(KiB4 - 1);
    u64 table = top;
    for (int level = five_level ? 5 : 4; level > 1; --level) {
        u64 at = table + 8 * ((page >> (12 + 9 * (level - 1))) & 511);
        u64 e;
        std::memcpy(&e, host(at, 8), 8);
        if (!(e & P)) {
            // New tables grant writing so that the leaf decides, and carry the encryption bit
            // whatever the leaf does. frame_mask removes that bit again before the descent.
            e = take() | P | RW | mask;
            std::memcpy(host(at, 8), &e, 8);
        } else if (e & PS) {
            failf("identity_pages: %#llx lies in a large page (entry %#llx)", address, e);
        }
        table = e & frame_mask();
    }
    u64 leaf = page | P | RW | (encrypted ? mask : 0);
    std::memcpy(host(table + 8 * ((page >> 12) & 511), 8), &leaf, 8);
}

void set_encryption_mask(u64 mask) { st().encryption_mask = mask; }
void set_physical_address_bits(unsigned bits) { st().physical_bits = bits; }

void enable_paging() { st().enabled = true; }
bool paging_enabled() { return st().enabled; }

void set_page_fault_handler(page_fault_handler handler) { st().handler = std::move(handler); }

const std::vector<u64>& page_faults() { return st().faults; }

paging_events& paging_log() { return st().events; }

void flush_translations() { st().tlb.clear(); }

// Assigning to the same object keeps references from paging_log and page_faults valid, but empties
// what they show. Mask, address width, handler and cache go too.
void reset_paging() { st() = mmu_state{}; }

namespace {

// Global entries survive only while CR4.PGE is set; otherwise everything goes. erase returns the
// next iterator, which keeps the loop valid.
void flush_non_global()
{
    bool honour_global = cpu().cr4 & boot::x86::CR4_PGE;
    for (auto it = st().tlb.begin(); it != st().tlb.end();)
        it = honour_global && it->second.global ? std::next(it) : st().tlb.erase(it);
}

u64 resolve_page(u64 page, bool write)
{
    for (int attempt = 0;; ++attempt) {
        auto hit = st().tlb.find(page);
        // A write that hits a read-only entry walks again instead of faulting at once, so a page
        // made writable in the tables since then works without a flush.
        if (hit != st().tlb.end() && (!write || hit->second.writable))
            return hit->second.physical_page;
        translation t = walk(page);
        if (t.ok() && (!write || t.writable)) {
            u64 physical_page = t.physical & ~(KiB4 - 1);
            st().tlb[page] = {physical_page, t.writable, t.global};
            return physical_page;
        }
        // Ends the case before the handler is considered, and nothing is added to the fault list.
        if (t.status == walk_status::outside_memory)
            failf("page walk for %#llx reads a table outside simulated memory (CR3 %#llx)", page, cpu().cr3);
        // A write to an absent page gives 2, a write to a read-only page 3, and a read that meets
        // a reserved bit 9.
        u64 error = (write ? PF_WRITE : 0) | (t.status == walk_status::not_present ? 0 : PF_PRESENT) |
                    (t.status == walk_status::reserved_bit ? PF_RESERVED : 0);
        if (attempt > 0)
            failf("page fault at %#llx again after its handler returned: would loop (error %#llx)", page, error);
        if (!st().handler)
            failf("page fault at %#llx with no handler registered (error %#llx)", page, error);
        // The list and CR2 receive the base of the page: an access at 0x5123 is recorded as
        // 0x5000. A second miss ends the case above and is not recorded.
        st().faults.push_back(page);
        cpu().cr2 = page;
        // Copy: the handler may replace itself.
        page_fault_handler handler = st().handler;
        // The handler may access memory and so change the cache; the next pass looks the page up
        // afresh and holds no iterator across this call.
        handler(error);
    }
}

} // namespace

u64 translate_access(u64 linear, u64 length, bool write)
{
    if (!st().enabled)
        return linear;
    u64 first = linear & ~(KiB4 - 1);
    // A length of 0 counts as one byte. Eight bytes at 0x1FFC end at 0x2003, so pages 0x1000 and
    // 0x2000 are both resolved.
    u64 last = (linear + (length ? length : 1) - 1) & ~(KiB4 - 1);
    u64 base = resolve_page(first, write);
    for (u64 page = first; page != last;) {
        page += KiB4;
        // The caller gets a single physical address for the whole range, so the pages must follow
        // each other. If 0x1000 maps to 0x7000, then 0x2000 must map to 0x8000.
        if (resolve_page(page, write) != base + (page - first))
            failf("access at %#llx crosses into a page that is not physically contiguous (%#llx)", linear, page);
    }
    return base + (linear - first);
}

} // namespace sim

// ---- the paging seam, answered by the simulation ---------------------------

namespace boot::x86 {

namespace {

constexpr u64 TRAMPOLINE_COPY_BYTES = 0xA0;

// The layout of the trampoline copy that its far jump depends on, checked
// independently of the code that copies it.
void check_trampoline_copy(u64 code, const u8* bytes)
{
    // For a copy at 0x9D000 the jump must name 0x9D01D. The operand follows the opcode byte at
    // 0x5F: four bytes of offset, then two of selector. A mismatch is recorded as a test failure,
    // but the run goes on.
    u32 target, expected = u32(code) + 0x1D;
    u16 selector;
    std::memcpy(&target, bytes + 0x60, 4);
    std::memcpy(&selector, bytes + 0x64, 2);
    // What follows the code (the fix-up word, or the EFI stub's NOP fill)
    // is not run.
    EXPECT_EQ(bytes[0x5F], 0xEA) << "far jump opcode of the trampoline copy";
    EXPECT_EQ(target, expected) << "far jump target not relocated to the copy's return path";
    EXPECT_EQ(selector, 0x10) << "far jump selector of the trampoline copy";
}

void check_identity_mapped(const char* which, u64 cr3, bool five_level, u64 address)
{
    sim::translation t = sim::walk(cr3, five_level, address);
    EXPECT_TRUE(t.ok() && t.physical == address)
        << "trampoline: " << std::hex << address << " is not identity-mapped under the " << which
        << " table " << cr3;
}

} // namespace

void load_page_table(u64 value)
{
    sim::cpu().cr3 = value;
    sim::paging_log().page_table_loads++;
    sim::flush_non_global();
}

// Drops global translations as well, whichever bits of CR4 changed.
void load_paging_cr4(u64 value)
{
    sim::cpu().cr4 = value;
    sim::paging_log().cr4_loads++;
    sim::flush_translations();
}

void flush_cache_line(u64 address) { sim::paging_log().flushed_lines.push_back(address); }

void memory_fence() { sim::paging_log().fences++; }

// Translated as a read, so it can deliver a page fault; the value itself is discarded.
void touch_u64(u64 address) { (void)sim::host(sim::translate_access(address, 8, false), 8); }

// Applies the trampoline's effect without executing its bytes: checks first, then the log entry
// with the old CR3 and CR4, then the switch. The registers are set directly, so the load counters
// of paging_log do not move.
void run_paging_trampoline(u64 code, u64 top_table)
{
    auto& c = sim::cpu();
    if (code >= (1ull << 32) || top_table >= (1ull << 32) || (top_table & 0xFFF))
        sim::failf("trampoline at %#llx with table %#llx: both must lie below 4 GiB, the table page-aligned",
                   code, top_table);
    bool five_level = c.cr4 & CR4_LA57;
    if (sim::paging_enabled()) {
        // The code page runs under both tables, and the 32-bit part runs
        // with paging off in between: it must be where it is linked to run.
        check_identity_mapped("old", c.cr3, five_level, code);
        check_identity_mapped("new", top_table, !five_level, code);
    }
    const u8* bytes = sim::host(code, TRAMPOLINE_COPY_BYTES);
    check_trampoline_copy(code, bytes);
    sim::paging_log().trampoline_runs.push_back(
        {code, top_table, std::vector<u8>(bytes, bytes + TRAMPOLINE_COPY_BYTES), c.cr3, c.cr4});
    c.cr3 = u32(top_table);
    c.msrs[MSR_EFER] |= EFER_LME;
    // Toggles between four and five levels, which is why the new table was checked with
    // !five_level. Translations cached under the old tables must go afterwards.
    c.cr4 ^= CR4_LA57;
    sim::flush_translations();
}

} // namespace boot::x86
