/* Shared by the probe kernel's assembly and C++: the record of the
   hand-over state, the serial port and the isa-debug-exit codes. */
#pragma once

#define PROBE_SERIAL_PORT 0x3F8
#define PROBE_EXIT_PORT 0xF4
/* QEMU exits with (code << 1) | 1: 33 for pass, 35 for fail. */
#define PROBE_EXIT_PASS 0x10
#define PROBE_EXIT_FAIL 0x11

#define HANDOVER_FLAGS 0
#define HANDOVER_PAGE 8
#define HANDOVER_EFER 16
#define HANDOVER_CR4 24
#define HANDOVER_IDT 32 /* SIDT image: limit u16, base u64 */
#define HANDOVER_PHYS_TEXT 48
#define HANDOVER_VIRT_TEXT 56
#define HANDOVER_SIZE 64

/* The absolute symbol of the linker script that the kernel's inverse
   relocations refer to (probe.ld defines it with the same value). */
#define PROBE_FIXED_ANCHOR 0x5000

/* What the image builder copies into bootimage as its version text. */
#define PROBE_VERSION_TEXT "6.1.0-probe (probe@olvek.invalid) #1 SMP PREEMPT_RT Olvek 6.1.0-1 2026-12-18"
