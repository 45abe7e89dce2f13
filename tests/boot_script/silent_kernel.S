/*
 * A kernel that prints and halts: it never writes the isa-debug-exit port,
 * so scripts/boot.sh can only end it at its time limit. Linked as the
 * probe kernel is (probe.ld, at its first physical byte), it runs where the
 * image placed it on the image's identity maps: RIP-relative only.
 */
#include "probe_abi.h"

	.section .head.text, "ax"
	.code64
	/* The name probe.ld takes the entry point from. */
	.globl	probe_entry
probe_entry:
	cli
	/* The text lies in another section: a PC-relative relocation that
	   --emit-relocs keeps, as the image builder requires. */
	leaq	silent_text(%rip), %rsi
	movw	$PROBE_SERIAL_PORT, %dx
1:	lodsb
	testb	%al, %al
	jz	2f
	outb	%al, %dx
	jmp	1b
2:	hlt
	jmp	2b

	.section .rodata, "a"
silent_text:
	.ascii	"silent.start=1\n"
	/* Longer than any cut boot.sh ever made, and no dump: it must reach
	   the console whole. */
	.ascii	"silent.long_line="
	.rept	30
	.ascii	"0123456789"
	.endr
	.ascii	"\n"
	.asciz	"silent.halting=1\n"
