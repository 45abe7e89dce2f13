// The 64-bit exception table of the decompressor, the entry stubs that turn
// an exception into a call of an ordinary handler, the page-fault handler
// that grows the identity map on demand, and the removal of the table before
// the kernel is entered.
//
// One table is loaded twice: first with only the #VC gate to the early
// handler (64-bit entry, before guest start-up), then, in the moved image,
// with page fault, NMI and the full #VC gate.
#pragma once

#include "arch/x86/cpu.h"
#include "decompressor/exception_frame.h"

namespace boot {

// The processor's 16-byte 64-bit gate.
struct [[gnu::packed]] idt_gate64 {
    u16 offset_low;
    u16 selector;
    u8 stack_table;
    u8 type_attributes;
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(idt_gate64) == 16);

inline constexpr u32 IDT_VECTORS = 32;
inline constexpr u16 IDT_LIMIT = IDT_VECTORS * sizeof(idt_gate64) - 1; // 0x1FF

inline constexpr u32 VECTOR_NMI = 2;
inline constexpr u32 VECTOR_PAGE_FAULT = 14;
inline constexpr u32 VECTOR_VC = 29;

// The 64-bit code segment of the image's GDT.
inline constexpr u16 CODE64_SELECTOR = 0x10;
// Present, privilege 0, 64-bit trap gate.
inline constexpr u8 GATE_PRESENT_TRAP64 = 0x8F;

// Written by install_early_idt before the image moves: initialised data.
extern idt_gate64 decompressor_idt[IDT_VECTORS];
extern x86::descriptor_pointer decompressor_idt_descriptor;

// Page-fault error-code bits.
inline constexpr u64 PF_PRESENT = 1u << 0;
inline constexpr u64 PF_WRITE = 1u << 1;
inline constexpr u64 PF_USER = 1u << 2;
inline constexpr u64 PF_RESERVED_BIT = 1u << 3;
// Faults the handler never maps: protection, user mode, reserved bit.
inline constexpr u64 PF_REFUSED = PF_PRESENT | PF_USER | PF_RESERVED_BIT;

inline constexpr u64 FAULT_REGION = 2ull << 20; // mapped per fault

// Prints the fault report on the early console and halts. The address is
// the 2 MiB region of the fault, the instruction address is made relative
// to the image's first byte.
[[noreturn]] void report_page_fault_and_halt(const char* message, u64 error_code, u64 address,
                                             u64 instruction_address);

} // namespace boot

extern "C" {
// Called by the entry code.
void install_early_idt();
void install_boot_idt();
void exceptions_teardown();

// Called by the entry stubs with the frame and its error-code field.
void boot_page_fault_handler(boot::register_frame* frame, boot::u64 error_code);
void nmi_handler_noop(boot::register_frame* frame, boot::u64 error_code);

// Entered by the processor only (exception_stubs.S).
void page_fault_entry_stub();
void nmi_entry_stub();
void early_vc_entry_stub();
void ghcb_vc_entry_stub();
}
