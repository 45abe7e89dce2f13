// The #VC exception handlers of the 64-bit tables. Under SEV-ES and SEV-SNP
// the processor raises #VC (vector 29) for every instruction the hypervisor
// intercepts, with the instruction's exit code as error code; the handler
// gets the result from the hypervisor, writes it into the interrupted
// registers and steps over the instruction. Every failure ends the guest.
//
// The 32-bit table and its handler are assembly (idt32.S).
#pragma once

#include "arch/x86/types.h"
#include "decompressor/exception_frame.h"

namespace boot {

// Exit codes of the intercepted instructions that are emulated.
inline constexpr u64 EXIT_RDTSC = 0x6E;
inline constexpr u64 EXIT_CPUID = 0x72;
inline constexpr u64 EXIT_IOIO = 0x7B;
inline constexpr u64 EXIT_RDTSCP = 0x87;
// Exception intercepts: never emulated.
inline constexpr u64 EXIT_EXCEPTION_FIRST = 0x40;
inline constexpr u64 EXIT_EXCEPTION_LAST = 0x5F;

// The two answers the entry code trusts to find the encryption bit.
inline constexpr u32 LEAF_EXTENDED_MAX = 0x80000000;
inline constexpr u32 LEAF_ENCRYPTION = 0x8000001F;
inline constexpr u32 ENCRYPTION_SEV_SUPPORTED = 1u << 1;

// IOIO exit information (SW_EXITINFO1 of exit 0x7B).
inline constexpr u64 IOIO_IN = 1u << 0;
inline constexpr u64 IOIO_STRING = 1u << 2;
inline constexpr u64 IOIO_REP = 1u << 3;
inline constexpr u64 IOIO_DATA_8 = 1u << 4;
inline constexpr u64 IOIO_DATA_16 = 1u << 5;
inline constexpr u64 IOIO_DATA_32 = 1u << 6;
inline constexpr u64 IOIO_ADDRESS_16 = 1u << 7;
inline constexpr u64 IOIO_ADDRESS_32 = 1u << 8;
inline constexpr u64 IOIO_ADDRESS_64 = 1u << 9;
inline constexpr u32 IOIO_SEGMENT_SHIFT = 10;
inline constexpr u64 IOIO_SEGMENT_ES = 0;
inline constexpr u64 IOIO_SEGMENT_DS = 3;
inline constexpr u32 IOIO_PORT_SHIFT = 16;

// String I/O moves at most this many bytes per exit (the GHCB shared buffer).
inline constexpr u64 STRING_IO_BUFFER_BYTES = 2032;

// Whether a #VC handler is running. Code that a handler can reach (the
// page-fault handler) must then execute no intercepted instruction: it
// would raise #VC inside the handler.
// Nonzero while a #VC handler runs (early data: the early handler runs
// before the image moves).
extern u32 vc_handler_nesting;
bool vc_handler_active();

// Termination of a failed #VC emulation: reason set 0, code 0.
[[noreturn]] void vc_terminate();

} // namespace boot

extern "C" {
// Called by the #VC entry stubs with the interrupted frame and the exit code.
void early_vc_exception_handler(boot::register_frame* frame, boot::u64 exit_code);
void ghcb_vc_exception_handler(boot::register_frame* frame, boot::u64 exit_code);

// The 32-bit side (idt32.S), called by the 32-bit entry code.
void idt32_install();
}
