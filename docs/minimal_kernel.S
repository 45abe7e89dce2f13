/*
 * A minimal kernel for bootimage, linked by minimal_kernel.ld (see
 * kernel_entry.md). It runs where the image entered it, at its physical
 * address on the image's identity map, so it reaches its own symbols
 * RIP-relative only. It clears its zero-initialised data, keeps the page
 * and its virtual base there, and ends QEMU through the isa-debug-exit
 * port (-device isa-debug-exit,iobase=0xf4,iosize=0x04): 0x10 (QEMU exits
 * with 33) when the virtual base is one the image may choose (2 MiB
 * aligned, the whole footprint inside the kernel mapping from
 * 0xFFFFFFFF80000000 to 0xFFFFFFFFC0000000), else 0x11 (35).
 */
	.set EXIT_PORT, 0xF4
	.set EXIT_PASS, 0x10
	.set EXIT_FAIL, 0x11
	.set PAGE_2M, 0x200000
	.set KERNEL_MAP_BASE, 0xFFFFFFFF80000000
	.set KERNEL_MAP_END, 0xFFFFFFFFC0000000

	.section .head.text, "ax"
	.code64
	.globl	kernel_entry
kernel_entry:
	/* In: RSI = the boot parameter page, interrupts off, direction flag
	   clear. The image copies file data only: the bss holds whatever
	   lay there. */
	movq	%rsi, %rbx
	leaq	bss_start(%rip), %rdi
	leaq	bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	movq	%rbx, boot_page(%rip)

	/* The image relocated this field to the virtual address it chose
	   for kernel_start: the virtual base. */
	movq	kernel_start_virtual(%rip), %rax
	movq	%rax, virtual_base(%rip)

	/* 2 MiB aligned, inside the kernel mapping: at or above its start,
	   with the whole footprint (kernel_start to bss_end, the last
	   section) at or below its end. */
	movq	virtual_base(%rip), %rax
	testl	$(PAGE_2M - 1), %eax
	jnz	1f
	movabsq	$KERNEL_MAP_BASE, %rcx
	cmpq	%rcx, %rax
	jb	1f
	leaq	bss_end(%rip), %rcx
	leaq	kernel_start(%rip), %rdx
	subq	%rdx, %rcx
	movabsq	$KERNEL_MAP_END, %rdx
	subq	%rcx, %rdx
	cmpq	%rdx, %rax
	ja	1f
	movb	$EXIT_PASS, %al
	jmp	2f
1:	movb	$EXIT_FAIL, %al
2:	outb	%al, $EXIT_PORT
3:	hlt
	jmp	3b

	.section .data, "aw"
	.balign	8
kernel_start_virtual:
	.quad	kernel_start

	.section .bss, "aw", @nobits
	.balign	8
boot_page:	.skip 8
virtual_base:	.skip 8

	.section .note.GNU-stack, "", @progbits
