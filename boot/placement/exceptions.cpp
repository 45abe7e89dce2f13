#include "placement/exceptions.h"

#include "arch/x86/layout.h"
#include "arch/x86/physmem.h"
#include "decompressor/console.h"
#include "decompressor/sev_state.h"
#include "decompressor/string.h"
#include "guest/ghcb.h"
#include "guest/vc_handler.h"
#include "placement/identity_map.h"
#include "placement/paging_levels.h"

namespace boot {

// install_early_idt fills it before the image moves, and the move copies
// the initialised data only: both live there, all gates zero at load.
BOOT_EARLY_DATA idt_gate64 decompressor_idt[IDT_VECTORS] = {};
BOOT_EARLY_DATA x86::descriptor_pointer decompressor_idt_descriptor = {IDT_LIMIT, 0};

namespace {

void write_gate(u32 vector, void (*handler)())
{
    u64 address = reinterpret_cast<u64>(handler);
    idt_gate64 gate;
    mem_fill(&gate, 0, sizeof gate);
    gate.offset_low = u16(address);
    gate.selector = CODE64_SELECTOR;
    gate.stack_table = 0;
    gate.type_attributes = GATE_PRESENT_TRAP64;
    gate.offset_middle = u16(address >> 16);
    gate.offset_high = u32(address >> 32);
    memcpy(&decompressor_idt[vector], &gate, sizeof gate);
}

void load_decompressor_idt()
{
    decompressor_idt_descriptor.limit = IDT_LIMIT;
    decompressor_idt_descriptor.base = reinterpret_cast<u64>(decompressor_idt);
    x86::load_idt(decompressor_idt_descriptor);
}

constexpr u64 TABLE_INDEX_MASK = 511;

u64 table_address(u64 entry) { return entry & physical_address_mask & ~u64(0xFFF); }

u64 table_entry(u64 table, u64 index) { return phys::read<u64>(table + index * 8); }

// Whether the 2 MiB region around address already has a present entry in
// the current top table, at level 2 or as a larger leaf above it. Mapping
// such a region again changes nothing (present entries are kept), so the
// faulting access would fault again for ever.
bool region_already_mapped(u64 address)
{
    u64 e = table_entry(top_page_table, (address >> top_level_shift) & TABLE_INDEX_MASK);
    if (!(e & PTE_PRESENT))
        return false;
    if (paging_5level) {
        e = table_entry(table_address(e), (address >> 39) & (level4_entries - 1));
        if (!(e & PTE_PRESENT))
            return false;
    }
    e = table_entry(table_address(e), (address >> 30) & TABLE_INDEX_MASK);
    if (!(e & PTE_PRESENT) || (e & PTE_LARGE))
        return e & PTE_PRESENT;
    e = table_entry(table_address(e), (address >> 21) & TABLE_INDEX_MASK);
    return e & PTE_PRESENT;
}

// The identity maps can grow only once identity_maps_setup has chosen the
// top table and filled the pool.
bool identity_maps_ready() { return top_page_table != 0 && page_table_pool.size != 0; }

} // namespace

void report_page_fault_and_halt(const char* message, u64 error_code, u64 address, u64 instruction_address)
{
    // Inside a #VC handler the console's port writes would raise #VC again.
    if (vc_handler_active())
        vc_terminate();
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex(instruction_address - layout::run_address());
    console_write("\n");
    boot_fatal("Stopping.\n");
}

} // namespace boot

using namespace boot;

extern "C" {

void install_early_idt()
{
    write_gate(VECTOR_VC, early_vc_entry_stub);
    load_decompressor_idt();
}

void install_boot_idt()
{
    write_gate(VECTOR_PAGE_FAULT, page_fault_entry_stub);
    write_gate(VECTOR_NMI, nmi_entry_stub);
    // Always rewritten: the moved image still holds the early #VC gate.
    // Without SEV-ES no #VC can arise; the gate keeps the type but leads
    // nowhere.
    write_gate(VECTOR_VC, (sev_status_bits & sev::status_sev_es) ? ghcb_vc_entry_stub : nullptr);
    load_decompressor_idt();
}

void exceptions_teardown()
{
    ghcb_page_release();
    // No exception can reach a handler from here until the kernel loads
    // its own table.
    decompressor_idt_descriptor.limit = 0;
    decompressor_idt_descriptor.base = 0;
    x86::load_idt(decompressor_idt_descriptor);
}

void nmi_handler_noop(register_frame*, u64) {}

void boot_page_fault_handler(register_frame* frame, u64 error_code)
{
    u64 address = x86::read_cr2();
    u64 region = address & ~(FAULT_REGION - 1);
    bool on_ghcb = address_in_ghcb_page(address);

    if (error_code & PF_REFUSED)
        report_page_fault_and_halt("Unexpected page-fault:", error_code, region, frame->rip);
    if (on_ghcb)
        report_page_fault_and_halt("Page-fault on GHCB page:", error_code, region, frame->rip);
    // Before the maps exist there is nothing to grow; a region that is
    // already mapped would fault again after every retry.
    if (!identity_maps_ready() || region_already_mapped(region))
        report_page_fault_and_halt("Unexpected page-fault:", error_code, region, frame->rip);

    if (kernel_ident_mapping_init(&ident_map_params, top_page_table, region, region + FAULT_REGION) != 0) {
        if (vc_handler_active())
            vc_terminate();
        boot_fatal(IDENT_MAP_FAILED);
    }
    // No TLB flush: only entries that were not present changed.
}

} // extern "C"
