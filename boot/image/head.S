/*
 * The entry code: from whatever state a loader leaves the processor in to
 * the decompressor main, in long mode on identity maps, inside a copy of
 * the image at the end of the decompression buffer.
 *
 *   entry32          image offset 0, 32-bit protected mode, paging off
 *   entry64          image offset 0x200, long mode on identity maps
 *   relocated_entry  runs in the moved copy
 *   (cpu_long_mode_check, the 32-bit processor check, is in cpu_check.S)
 *
 * The image is linked at offset 0 and runs anywhere: 32-bit code reaches
 * other symbols as "symbol - entry32" from the run address it probes
 * (PC-relative at link time, so nothing needs fixing at run time), 64-bit
 * code RIP-relative.
 *
 * Values a loader hands in the page are not trusted: an image_alignment
 * of 0, not a power of two or below 4 KiB is replaced by the header's own;
 * an image_buffer_size below the header's own (below the image's size on
 * the 32-bit firmware road, whose page asks for exactly that) is raised to
 * it, since less leaves no room to decompress in place, and one that is not
 * a multiple of 4 KiB is rounded up, since the page tables lie at the
 * moved image's offsets (both written back, so that the placement sees
 * what the entry code used); on the 32-bit road a target that would wrap
 * past 4 GiB stops the processor.
 */
#include "arch/x86/layout.h"
#include "arch/x86/page_table_bits.h"
#include "entry_abi.h"

/*
 * size := max(size, floor) rounded up to 4 KiB; a sum past 32 bits keeps
 * the largest multiple of 4 KiB that 32 bits hold. 32-bit registers, the
 * same bytes in 32- and 64-bit code; clobbers flags.
 */
.macro BUFFER_SIZE_AT_LEAST floor, size
	cmpl	\floor, \size
	jae	.Lraised\@
	movl	\floor, \size
.Lraised\@:
	addl	$(PAGE_4K - 1), \size
	jnc	.Lrounded\@
	movl	$-1, \size
.Lrounded\@:
	andl	$-PAGE_4K, \size
.endm

	.section .head.text.entry32, "ax"
	.code32
	.globl	entry32
	.hidden	entry32
	.type	entry32, @function
/*
 * In: ESI = the boot parameter page, flat segments, paging off.
 * Keeps: EBP = R (run address of image offset 0), ESI = page,
 *        EDI = T0 (where image offset 0 lies after the move),
 *        EBX = upper half of every identity-map entry (encryption bit).
 */
entry32:
	cld
	cli

	/* Position probe: the call stores its return address in the page's
	   scratch_word, the only memory known to be writable. */
	leal	PAGE_SCRATCH_STACK(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - entry32), %ebp

	/* Our GDT, with its run-time base in the null descriptor that doubles
	   as the GDTR image; our data segments and stack. */
	leal	(head_code_gdt - entry32)(%ebp), %eax
	movl	%eax, (head_code_gdt - entry32 + 2)(%ebp)
	lgdt	(head_code_gdt - entry32)(%ebp)
	movl	$SELECTOR_DATA32, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_top - entry32)(%ebp), %esp
	pushl	$SELECTOR_CODE32
	leal	(2f - entry32)(%ebp), %eax
	pushl	%eax
	lretl
2:
	/* CPUID may raise #VC in an encrypted guest: its gate comes first. */
	call	idt32_install

	call	cpu_long_mode_check
	testl	%eax, %eax
	jnz	halt32

	/* Target: R raised to the alignment, at least 16 MiB; T0 := target +
	   buffer size - image size. 32-bit arithmetic that must not wrap. */
	call	page_alignment32
	leal	-1(%eax), %ecx
	movl	%ebp, %edx
	addl	%ecx, %edx
	jc	halt32
	notl	%ecx
	andl	%ecx, %edx
	cmpl	$KERNEL_DEFAULT_BASE, %edx
	jae	3f
	movl	$KERNEL_DEFAULT_BASE, %edx
3:	movl	$(image_end - entry32), %ebx
	movl	%ebx, %eax
	cmpb	$1, (firmware_is_64bit - entry32)(%ebp)
	jne	4f
	movl	(header_image_buffer_size - entry32)(%ebp), %eax
4:	movl	PAGE_IMAGE_BUFFER_SIZE(%esi), %ecx
	BUFFER_SIZE_AT_LEAST %eax, %ecx
	movl	%ecx, PAGE_IMAGE_BUFFER_SIZE(%esi)
	addl	%edx, %ecx
	jc	halt32
	subl	%ebx, %ecx
	movl	%ecx, %edi

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* Encryption bit p (32..63) for the upper halves of the entries; a
	   position the upper half cannot hold halts like a failed check. */
	call	encryption_bit_position
	xorl	%ebx, %ebx
	testl	%eax, %eax
	jz	5f
	cmpl	$32, %eax
	jb	halt32
	cmpl	$63, %eax
	ja	halt32
	leal	-32(%eax), %ecx
	movl	$1, %ebx
	shll	%cl, %ebx
	movl	$1, (sev_status_bits - entry32)(%ebp)
	movl	$0, (sev_status_bits - entry32 + 4)(%ebp)
5:
	/* The 4 GiB identity map in the target's page_table_area: one level-4
	   table, one level-3 table, four directories of 2 MiB pages. */
	leal	(page_table_area - entry32)(%edi), %edx
	pushl	%edi
	movl	%edx, %edi
	xorl	%eax, %eax
	movl	$(ENTRY32_MAP_BYTES / 4), %ecx
	rep stosl
	popl	%edi
	leal	(0x1000 + ENTRY32_TABLE_FLAGS)(%edx), %eax
	movl	%eax, 0(%edx)
	movl	%ebx, 4(%edx)
	leal	(0x2000 + ENTRY32_TABLE_FLAGS)(%edx), %eax
	xorl	%ecx, %ecx
6:	movl	%eax, 0x1000(%edx,%ecx,8)
	movl	%ebx, 0x1004(%edx,%ecx,8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$ENTRY32_MAP_DIRECTORIES, %ecx
	jb	6b
	movl	$ENTRY32_LEAF_FLAGS, %eax
	xorl	%ecx, %ecx
7:	movl	%eax, 0x2000(%edx,%ecx,8)
	movl	%ebx, 0x2004(%edx,%ecx,8)
	addl	$PAGE_2M, %eax
	incl	%ecx
	cmpl	$(ENTRY32_MAP_DIRECTORIES * 512), %ecx
	jb	7b

	/* Long mode enabled (not yet active), a null LDT, our TSS. */
	movl	%edx, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SELECTOR_TSS, %eax
	ltr	%ax

	call	verify_encryption_bit_32

	/* entry64 of the image where it stands, or on 32-bit firmware (any
	   value but 1) the EFI stub's 64-bit landing. */
	leal	ENTRY64_OFFSET(%ebp), %eax
	cmpb	$1, (firmware_is_64bit - entry32)(%ebp)
	je	8f
	leal	(mixed_mode_landing64 - entry32)(%ebp), %eax
8:

	/* Paging on activates long mode; the far return enters 64-bit code. */
	pushl	$SELECTOR_CODE64
	pushl	%eax
	movl	$CR0_LONG_MODE_ON, %eax
	movl	%eax, %cr0
	lretl

halt32:
	hlt
	jmp	halt32

/* The page's image_alignment when usable (a power of two, at least 4 KiB),
   else the header's; written back. In: ESI = page. Out: EAX. */
page_alignment32:
	movl	PAGE_IMAGE_ALIGNMENT(%esi), %eax
	cmpl	$IMAGE_ALIGNMENT_MIN, %eax
	jb	1f
	leal	-1(%eax), %ecx
	testl	%ecx, %eax
	jz	2f
1:	movl	$IMAGE_ALIGNMENT_DEFAULT, %eax
	movl	%eax, PAGE_IMAGE_ALIGNMENT(%esi)
2:	ret
	.size	entry32, . - entry32

	.section .head.text.entry64, "ax"
	.code64
	.globl	entry64
	.hidden	entry64
	.type	entry64, @function
/*
 * In: RSI = the boot parameter page, long mode on identity maps covering
 * the image, the page and the stack area.
 * Keeps (callee-saved, so they survive every call): RBP = R, R15 = page,
 * R12 = output, R13 = T0.
 */
entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movq	%rsi, %r15
	leaq	entry32(%rip), %rbp

	/* output: R raised to the alignment, at least 16 MiB; T0 := output +
	   buffer size - image size, so the moved image ends at the buffer's
	   end. */
	movl	PAGE_IMAGE_ALIGNMENT(%r15), %eax
	cmpl	$IMAGE_ALIGNMENT_MIN, %eax
	jb	1f
	leal	-1(%eax), %ecx
	testl	%ecx, %eax
	jz	2f
1:	movl	$IMAGE_ALIGNMENT_DEFAULT, %eax
	movl	%eax, PAGE_IMAGE_ALIGNMENT(%r15)
2:	leaq	-1(%rax), %rcx
	leaq	(%rbp,%rcx), %r12
	notq	%rcx
	andq	%rcx, %r12
	cmpq	$KERNEL_DEFAULT_BASE, %r12
	jae	3f
	movl	$KERNEL_DEFAULT_BASE, %r12d
3:	leaq	image_end(%rip), %rbx
	subq	%rbp, %rbx
	movl	header_image_buffer_size(%rip), %eax
	movl	PAGE_IMAGE_BUFFER_SIZE(%r15), %ecx
	BUFFER_SIZE_AT_LEAST %eax, %ecx
	movl	%ecx, PAGE_IMAGE_BUFFER_SIZE(%r15)
	leaq	(%r12,%rcx), %r13
	subq	%rbx, %r13

	/* The stack of the moved image, in memory the copy has not reached. */
	leaq	boot_stack_top(%rip), %rsp
	subq	%rbp, %rsp
	addq	%r13, %rsp

	/* Our GDT: the descriptor's base holds the table's distance from it. */
	leaq	head_gdt_descriptor(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	leaq	5f(%rip), %rax
	pushq	$SELECTOR_CODE64
	pushq	%rax
	lretq
5:
	call	install_early_idt
	movq	%r15, %rdi
	call	sev_guest_bringup

	movq	%cr4, %rax
	andl	$CR4_KEEP_64, %eax
	movq	%rax, %cr4

	/* The paging depth; a new top-level table goes into the moved
	   image's final_top_table. */
	movq	%r15, %rdi
	leaq	final_top_table(%rip), %rsi
	subq	%rbp, %rsi
	addq	%r13, %rsi
	call	adjust_paging_levels

	pushq	$0
	popfq

	/* The initialised contents to T0, 8-byte words from the highest down:
	   T0 lies above R and the two may overlap. */
	leaq	zero_init_area(%rip), %rcx
	subq	%rbp, %rcx
	leaq	-8(%rbp,%rcx), %rsi
	leaq	-8(%r13,%rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	/* The copy's GDT descriptor names the copy's table. */
	leaq	head_gdt_descriptor(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	leaq	head_code_gdt(%rip), %rcx
	subq	%rbp, %rcx
	addq	%r13, %rcx
	movq	%rcx, 2(%rax)
	lgdt	(%rax)

	leaq	relocated_entry(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	jmp	*%rax
	.size	entry64, . - entry64

	.section .text.relocated, "ax"
	.code64
	.globl	relocated_entry
	.hidden	relocated_entry
	.type	relocated_entry, @function
/*
 * In the copy; every address from here on is the copy's. In: R15 = page,
 * R12 = output, RSP = the copy's boot_stack_top (empty).
 */
relocated_entry:
	/* Nothing may run before the zero-initialised data is zero: the boot
	   stack, the globals, the heap and the tables. */
	leaq	zero_init_area(%rip), %rdi
	leaq	zero_init_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_boot_idt
	movq	%r15, %rdi
	call	identity_maps_setup
	movq	%r15, %rdi
	movq	%r12, %rsi
	call	decompressor_main

	/* The kernel: RSI = page, interrupts off, empty exception table. */
	movq	%r15, %rsi
	jmp	*%rax
	.size	relocated_entry, . - relocated_entry

	.section .note.GNU-stack, "", @progbits
