/*
 * A 32-bit firmware function as IA-32 UEFI firmware runs one: arguments on
 * the stack above the return address, EBX, EBP, ESI, EDI and ESP kept, EAX,
 * ECX, EDX and the arithmetic flags clobbered, the direction flag clear on
 * return. It records what it finds (its slots, flags, control registers,
 * selectors, descriptor tables) at RECORD. Assembled into the test binary
 * as data; the test copies the bytes into the emulated machine.
 */
#include "firmware_layout.h"

	.section .rodata
	.globl	firmware_function_start, firmware_function_end
firmware_function_start:
	.code32
	pushl	%ebp
	movl	%esp, %ebp
	pushfl
	popl	%eax
	movl	%eax, RECORD + RECORD_FLAGS
	leal	4(%ebp), %eax
	movl	%eax, RECORD + RECORD_ESP
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
	movl	8 + 4 * \n(%ebp), %ecx
	movl	%ecx, RECORD + RECORD_SLOTS + 4 * \n
	.endr
	movw	%cs, RECORD + RECORD_CS
	movw	%ds, RECORD + RECORD_CS + 2
	movw	%es, RECORD + RECORD_CS + 4
	movw	%fs, RECORD + RECORD_CS + 6
	movw	%gs, RECORD + RECORD_CS + 8
	movw	%ss, RECORD + RECORD_CS + 10
	movl	%cr0, %eax
	movl	%eax, RECORD + RECORD_CR0
	movl	$0xC0000080, %ecx
	rdmsr
	movl	%eax, RECORD + RECORD_EFER
	sgdtl	RECORD + RECORD_GDTR
	sidtl	RECORD + RECORD_IDTR
	incl	RECORD + RECORD_CALLS
	/* The direction flag may be set inside; it is clear at the return. */
	std
	cld
	movl	$0xC1C1C1C1, %ecx
	movl	$0xD1D1D1D1, %edx
	cmpl	%ecx, %edx
	movl	$FIRMWARE_STATUS, %eax
	popl	%ebp
	ret
firmware_function_end:

	.section .note.GNU-stack, "", @progbits
