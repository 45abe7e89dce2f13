/*
 * A kernel that says it started and then shuts the processor down: it
 * loads an empty interrupt table and raises an exception, which finds no
 * handler, nor does the double fault it turns into. A triple fault resets
 * the machine, and QEMU, told not to reboot, ends at once with status 0:
 * the likeliest end of a new kernel's first boot. Linked as the probe
 * kernel is (probe.ld); RIP-relative only.
 */
#include "probe_abi.h"

	.section .head.text, "ax"
	.code64
	/* The name probe.ld takes the entry point from. */
	.globl	probe_entry
probe_entry:
	cli
	leaq	reset_text(%rip), %rsi
	movw	$PROBE_SERIAL_PORT, %dx
	movl	$reset_text_end - reset_text, %ecx
	rep outsb
	lidt	empty_table(%rip)
	ud2

	.section .rodata, "a"
reset_text:
	.ascii	"reset.faulting=1\n"
reset_text_end:
	/* Limit 0, base 0: no vector has a gate. */
empty_table:
	.word	0
	.quad	0
