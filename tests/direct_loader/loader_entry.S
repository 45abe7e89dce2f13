/*
 * The direct-road test loader's first and last instructions. QEMU's
 * Multiboot loader starts it in 32-bit protected mode with flat segments
 * and paging off (EAX = the Multiboot magic, EBX = the information
 * record); loader_main does the work in C++ and says how to enter the
 * image. The 32-bit road jumps to entry32 as it is; the 64-bit road first
 * enables long mode on the loader's own tables (4- or 5-level).
 */
#include "loader_abi.h"

#define MULTIBOOT_MAGIC	0x1BADB002
#define CR0_PE		0x00000001
#define CR0_PG		0x80000000
#define CR4_PAE		0x00000020
#define CR4_LA57	0x00001000
#define MSR_EFER	0xC0000080
#define EFER_LME	0x00000100
#define SELECTOR_CODE64	0x08
#define SELECTOR_DATA	0x10

	.section .multiboot, "a"
	.balign	4
	.long	MULTIBOOT_MAGIC
	.long	0
	.long	-MULTIBOOT_MAGIC

	.text
	.code32
	.globl	loader_start
loader_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	$handoff
	pushl	%ebx
	pushl	%eax
	call	loader_main
	addl	$12, %esp

	movl	$handoff, %ebp
	cmpl	$64, HANDOFF_ROAD(%ebp)
	je	enter_long_mode

	/* 32-bit road: flat segments, paging off, ESI = the page. */
	movl	HANDOFF_PAGE(%ebp), %esi
	movl	HANDOFF_ENTRY(%ebp), %eax
	xorl	%ebp, %ebp
	jmp	*%eax

enter_long_mode:
	/* LA57 may only change while paging is off: now. */
	movl	$CR4_PAE, %eax
	cmpl	$5, HANDOFF_LEVELS(%ebp)
	jne	1f
	orl	$CR4_LA57, %eax
1:	movl	%eax, %cr4
	movl	HANDOFF_TOP_TABLE(%ebp), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$EFER_LME, %eax
	wrmsr
	lgdt	loader_gdt_descriptor
	movl	$(CR0_PE | CR0_PG), %eax
	movl	%eax, %cr0
	ljmp	$SELECTOR_CODE64, $long_mode

	.code64
long_mode:
	movl	$SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	/* The upper register halves are undefined after the switch. */
	movl	$handoff, %ebp
	movl	HANDOFF_PAGE(%rbp), %esi
	movl	HANDOFF_ENTRY(%rbp), %eax
	xorl	%ebp, %ebp
	jmp	*%rax

	.data
	.balign	16
loader_gdt:
	.quad	0
	.quad	0x00AF9A000000FFFF	/* 64-bit code */
	.quad	0x00CF92000000FFFF	/* flat data */
loader_gdt_descriptor:
	.word	loader_gdt_descriptor - loader_gdt - 1
	.long	loader_gdt

	.globl	handoff
	.balign	4
handoff:
	.fill	HANDOFF_SIZE, 1, 0

	.bss
	.balign	16
	.skip	16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
