/*
 * Entry of the probe kernel, at its first physical byte. Runs where it was
 * placed, on the loader's identity maps, so everything up to the jump to
 * the high half is position independent (RIP-relative only). It records
 * the hand-over state before touching it (after a read of the first byte
 * of its footprint and a read and write of the last), clears its own
 * zero-initialised data (the image copies file data only), builds page
 * tables that map the low 4 GiB one to one and the kernel at the virtual
 * address its relocated fixtures name, and continues at that virtual
 * address.
 */
#include "probe_abi.h"

#define PTE_PRESENT	0x001
#define PTE_WRITABLE	0x002
#define PTE_LARGE	0x080
#define TABLE_FLAGS	(PTE_PRESENT | PTE_WRITABLE)
#define LARGE_FLAGS	(PTE_PRESENT | PTE_WRITABLE | PTE_LARGE)
#define PAGE_2M		0x200000
#define MSR_EFER	0xC0000080
#define CR4_LA57_BIT	12
#define KERNEL_MAP_BASE	0xFFFFFFFF80000000

	.section .head.text, "ax"
	.code64
	.globl probe_entry
probe_entry:
	/* Before anything else, on the tables it was handed: the first byte
	   of the memory the kernel occupies read, and the last, the end of
	   the zero-initialised area, read and written back. A byte left
	   unmapped faults here, with no exception table to catch it. The
	   first is text, which the EFI stub may have had the firmware make
	   read-only: no store there. Moves only, so the flags stay as they
	   were handed over. */
	movb	probe_text_start(%rip), %al
	movb	probe_bss_end-1(%rip), %al
	movb	%al, probe_bss_end-1(%rip)

	/* The flags next: a stack in the initialised data, since nothing
	   else is known to be writable yet. */
	leaq	probe_early_stack_top(%rip), %rsp
	pushfq
	popq	%r12
	cli
	cld
	movq	%rsi, %r15

	leaq	probe_bss_start(%rip), %rdi
	leaq	probe_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	leaq	probe_stack_top(%rip), %rsp

	leaq	probe_handover(%rip), %rdi
	movq	%r12, HANDOVER_FLAGS(%rdi)
	movq	%r15, HANDOVER_PAGE(%rdi)
	movl	$MSR_EFER, %ecx
	rdmsr
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	%rax, HANDOVER_EFER(%rdi)
	movq	%cr4, %rax
	movq	%rax, HANDOVER_CR4(%rdi)
	sidt	HANDOVER_IDT(%rdi)

	/* Where we run, and where we are meant to run: the 64-bit fixture
	   holds the relocated virtual address of probe_anchor. */
	leaq	probe_text_start(%rip), %rbx
	movq	%rbx, HANDOVER_PHYS_TEXT(%rdi)
	leaq	probe_anchor(%rip), %rax
	subq	%rbx, %rax
	movq	probe_fixture_c(%rip), %r13
	subq	%rax, %r13
	movq	%r13, HANDOVER_VIRT_TEXT(%rdi)

	/* Both 2 MiB aligned, the virtual one inside the kernel mapping. */
	movq	%r13, %rax
	orq	%rbx, %rax
	testl	$(PAGE_2M - 1), %eax
	jnz	early_fail
	movabsq	$KERNEL_MAP_BASE, %rax
	cmpq	%rax, %r13
	jb	early_fail

	/* Identity map of the low 4 GiB in 2 MiB pages. */
	leaq	probe_pd_low(%rip), %rdi
	movl	$LARGE_FLAGS, %eax
	movl	$(4 * 512), %ecx
1:	movq	%rax, (%rdi)
	addq	$8, %rdi
	addq	$PAGE_2M, %rax
	loop	1b
	leaq	probe_pdpt_low(%rip), %rdi
	leaq	probe_pd_low(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movl	$4, %ecx
2:	movq	%rax, (%rdi)
	addq	$8, %rdi
	addq	$4096, %rax
	loop	2b

	/* Placed above 4 GiB: the gigabyte the code runs in, one to one as
	   well, for the instructions between the CR3 load and the jump to
	   the high half. */
	movq	%rbx, %rax
	shrq	$30, %rax
	cmpq	$4, %rax
	jb	9f
	cmpq	$512, %rax
	jae	early_fail
	leaq	probe_pdpt_low(%rip), %rdi
	leaq	probe_pd_ident(%rip), %rdx
	orq	$TABLE_FLAGS, %rdx
	movq	%rdx, (%rdi,%rax,8)
	shlq	$30, %rax
	orq	$LARGE_FLAGS, %rax
	leaq	probe_pd_ident(%rip), %rdi
	movl	$512, %ecx
10:	movq	%rax, (%rdi)
	addq	$8, %rdi
	addq	$PAGE_2M, %rax
	loop	10b
9:
	/* The kernel at its virtual address: from the directory slot of
	   virt_text to the end of that gigabyte. */
	movq	%r13, %rax
	shrq	$21, %rax
	andl	$511, %eax
	leaq	probe_pd_high(%rip), %rdi
	leaq	(%rdi,%rax,8), %rdi
	movl	$512, %ecx
	subl	%eax, %ecx
	movq	%rbx, %rax
	orq	$LARGE_FLAGS, %rax
3:	movq	%rax, (%rdi)
	addq	$8, %rdi
	addq	$PAGE_2M, %rax
	loop	3b
	movq	%r13, %rax
	shrq	$30, %rax
	andl	$511, %eax
	leaq	probe_pdpt_high(%rip), %rdi
	leaq	probe_pd_high(%rip), %rdx
	orq	$TABLE_FLAGS, %rdx
	movq	%rdx, (%rdi,%rax,8)

	leaq	probe_pml4(%rip), %rdi
	leaq	probe_pdpt_low(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movq	%rax, (%rdi)
	leaq	probe_pdpt_high(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movq	%rax, 511*8(%rdi)

	/* Under 5-level paging one more level, whose first and last slots
	   both lead to the same fourth level. */
	movq	%cr4, %rax
	btq	$CR4_LA57_BIT, %rax
	jnc	4f
	leaq	probe_pml5(%rip), %rdi
	leaq	probe_pml4(%rip), %rax
	orq	$TABLE_FLAGS, %rax
	movq	%rax, (%rdi)
	movq	%rax, 511*8(%rdi)
4:	movq	%rdi, %cr3

	/* An absolute 64-bit address: reaching probe_high at all needs the
	   image's 64-bit relocations. */
	movabsq	$probe_high, %rax
	jmp	*%rax

probe_high:
	/* A sign-extended 32-bit absolute address: a list-A relocation. */
	movq	$probe_stack_top, %rsp
	leaq	probe_handover(%rip), %rdi
	call	probe_main
5:	hlt
	jmp	5b

/* Nothing to report through: say so on the serial port, unconfigured as
   it may be, and end the run. */
early_fail:
	leaq	early_fail_text(%rip), %rsi
	movw	$PROBE_SERIAL_PORT, %dx
6:	lodsb
	testb	%al, %al
	jz	7f
	outb	%al, %dx
	jmp	6b
7:	movb	$PROBE_EXIT_FAIL, %al
	outb	%al, $PROBE_EXIT_PORT
8:	hlt
	jmp	8b

early_fail_text:
	.asciz	"probe.result=fail (run address or relocated virtual address not 2 MiB aligned)\n"

	.section .data, "aw"
	.balign 16
	.fill	64, 1, 0
probe_early_stack_top:
	.globl	probe_handover
	.balign	16
probe_handover:
	.fill	HANDOVER_SIZE, 1, 0

	.section .bss, "aw", @nobits
	.balign	4096
probe_pml5:	.skip 4096
probe_pml4:	.skip 4096
probe_pdpt_low:	.skip 4096
probe_pd_low:	.skip 4 * 4096
probe_pdpt_high: .skip 4096
probe_pd_high:	.skip 4096
probe_pd_ident:	.skip 4096
	.balign	16
	.skip	16384
probe_stack_top:

	.section .note.GNU-stack, "", @progbits
