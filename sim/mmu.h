// Simulated paging over the simulated physical memory (sim/machine.h): a
// reference page walker written from the processor's long-mode rules, kept
// apart from the image's own table code so that tests can check that code
// against it; a translation cache; page-fault delivery; and the model of
// the paging-level trampoline's effect.
//
// Page-fault interface (for the exception tables' tests):
//
//   sim::set_page_fault_handler([](u64 error_code) { ... });
//
// registers the handler that stands for the IDT's page-fault gate. While
// paging is enabled (sim::enable_paging), every access of boot code through
// boot::phys (and boot::x86::touch_u64) is translated by the walker from
// CR3 and CR4.LA57 of sim::cpu(). An access that misses sets cpu().cr2 to
// the faulting linear address and calls the handler with the processor's
// error code (bit 0 present/protection, bit 1 write, bit 3 reserved bit
// set); when the handler returns, the access is retried once. A second
// miss on the same access fails the test ("would loop") and ends the case
// like a halt does. A handler may itself access memory (nested faults are
// delivered the same way) and may end the case through boot::halt_forever.
// Without a registered handler a miss fails the test.
#pragma once

#include "machine.h"

#include <functional>
#include <vector>

namespace sim {

// ---- reference walker ------------------------------------------------------

enum class walk_status {
    mapped,
    not_present,
    reserved_bit,   // an entry has a bit set that the processor requires clear
    non_canonical,  // not a page fault on hardware (#GP); reported as a miss here
    outside_memory, // a table lies outside simulated memory
};

struct translation {
    walk_status status = walk_status::not_present;
    u64 physical = 0;
    u64 page_size = 0;  // 4 KiB, 2 MiB or 1 GiB
    u64 leaf_entry = 0;
    int level = 0;      // level of the leaf, or of the entry that stopped the walk
    bool writable = false;
    bool user = false;
    bool global = false;
    bool encrypted = false; // the leaf carries the encryption bit
    bool ok() const { return status == walk_status::mapped; }
};

// Walks linear through the tables rooted at cr3 (4 or 5 levels); reads the
// tables straight from simulated physical memory and caches nothing.
translation walk(u64 cr3, bool five_level, u64 linear);
// The same with CR3 and CR4.LA57 of the simulated processor.
translation walk(u64 linear);

// The encryption bit of entries (removed from every table and frame
// address) and the processor's physical address width (bits above it up to
// bit 51 are reserved in entries). Both reset with sim::reset().
void set_encryption_mask(u64 mask);
void set_physical_address_bits(unsigned bits);

// ---- translated accesses ---------------------------------------------------

// From now on boot code's memory accesses go through the walker; reset()
// turns it off again.
void enable_paging();
bool paging_enabled();

using page_fault_handler = std::function<void(u64 error_code)>;
void set_page_fault_handler(page_fault_handler handler);

// Translates [linear, linear + length) for an access, delivering page
// faults; returns the physical address of linear. The range must be
// physically contiguous. Without paging enabled, returns linear.
u64 translate_access(u64 linear, u64 length, bool write);

// Page faults delivered so far, in order (their CR2 values).
const std::vector<u64>& page_faults();

// ---- the encrypted view -----------------------------------------------------
//
// Simulated memory holds what the guest reads. Anyone else (the hypervisor)
// reading a page the guest maps with the encryption bit sees ciphertext, and
// what it writes there the guest reads back deciphered, as garbage.

// Whether the guest's identity mapping of address carries the encryption
// bit. False while paging is off: the case then models no mappings.
bool mapped_encrypted(u64 address);
// Turns the guest's view of [physical, physical + length) into the outside
// view, and back: every byte changes, by a key that depends on its address.
void apply_memory_cipher(u8* bytes, u64 length, u64 physical);

// ---- tables built from the processor's formats -------------------------------

// Identity maps of single 4 KiB pages for cases that need a mapping without
// running the image's table code. The builder's tables come from a region of
// simulated memory it maps itself; it also extends tables the image built
// (any top table), descending through present tables and replacing a 4 KiB
// leaf of the page, never a large one.
class identity_pages {
public:
    identity_pages(u64 region, u64 pages);
    u64 top() const { return region_; }
    // Writable, encrypted by the mask of set_encryption_mask when asked.
    void map(u64 top, bool five_level, u64 address, bool encrypted);
    void map(u64 address, bool encrypted) { map(top(), false, address, encrypted); }

private:
    u64 take();
    u64 region_, pages_, used_ = 1;
};

// ---- what boot code did to paging ------------------------------------------

struct trampoline_run {
    u64 code;
    u64 top_table;
    std::vector<u8> code_bytes; // the 0xA0 bytes at code when it was called
    u64 cr3_before, cr4_before;
};

struct paging_events {
    int page_table_loads = 0; // CR3 loads through the paging seam
    int cr4_loads = 0;
    int fences = 0;
    std::vector<u64> flushed_lines; // CLFLUSH addresses, in order
    std::vector<trampoline_run> trampoline_runs;
};
paging_events& paging_log();

// Drops every cached translation (what a CR3 load with global pages
// disabled does).
void flush_translations();

// Back to no paging; called by sim::reset().
void reset_paging();

} // namespace sim
