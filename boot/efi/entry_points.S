/*
 * The EFI entries in assembly: the two PE entries (the 64-bit one named by
 * AddressOfEntryPoint, the 32-bit one by the compatibility table), the two
 * hand-over entries, the 32-bit road they share into entry32, and the
 * 64-bit landing where entry32 ends on 32-bit firmware. The 64-bit PE
 * entry goes on in C++ (pe_image_entry_body, entry_points.cpp).
 *
 * Like the rest of the image this runs wherever it was loaded: 32-bit code
 * reaches symbols as "symbol - 1b" from the run address of a local label it
 * probes (call and pop), 64-bit code RIP-relative.
 */
#include "arch/x86/layout.h"
#include "efi/mixed_mode_context.h"
#include "image/entry_abi.h"

#define EFI32_LOAD_ERROR	0x80000001
#define EFI32_UNSUPPORTED	0x80000003

/* Clears the zero-initialised data in 64-bit code (direction flag clear);
   changes RAX, RCX and RDI. */
.macro CLEAR_ZERO_INIT_AREA_64
	leaq	zero_init_area(%rip), %rdi
	leaq	zero_init_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
.endm

/* One section for all entries, which only loaders find (image.ld KEEPs
   it): handover_entry_offset names the first hand-over entry, and the
   second lies 0x200 behind it, at the section's end. */
	.section .text.efi_handover, "ax"
	.balign	16
	.code32
	.globl	handover_entry_32
	.hidden	handover_entry_32
	.type	handover_entry_32, @function
/*
 * Hand-over from a 32-bit loader: image handle, system table and page on
 * the stack. Changes only EAX, ECX and EDX before firmware32_common_entry,
 * so that a refusal there can return to the loader with its registers kept.
 */
handover_entry_32:
	call	1f
1:	popl	%eax

	/* Nothing of the stub has run: its data is cleared before anything
	   else, in 32-bit stores. */
	pushl	%edi
	leal	(zero_init_area - 1b)(%eax), %edi
	leal	(zero_init_end - 1b)(%eax), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	movl	%eax, %edx
	xorl	%eax, %eax
	cld
	rep stosl
	movl	%edx, %eax
	popl	%edi

	/* The page goes to mixed_mode_context; the return address is
	   dropped and the arguments come off the stack. */
	movl	12(%esp), %ecx
	movl	%ecx, (mixed_mode_context + MIXED_CONTEXT_PAGE - 1b)(%eax)
	addl	$4, %esp
	popl	%ecx
	popl	%edx
	addl	$4, %esp
	jmp	firmware32_common_entry
	.size	handover_entry_32, . - handover_entry_32

	.code64
	.globl	handover_body_64
	.hidden	handover_body_64
	.type	handover_body_64, @function
handover_body_64:
	cld
	movq	%rdi, %r8
	movq	%rsi, %r9
	movq	%rdx, %r10
	CLEAR_ZERO_INIT_AREA_64
	movq	%r8, %rdi
	movq	%r9, %rsi
	movq	%r10, %rdx
	/* The loader's stack, aligned as a call expects it. */
	andq	$-16, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size	handover_body_64, . - handover_body_64

	.code64
	.globl	pe_image_entry
	.hidden	pe_image_entry
	.type	pe_image_entry, @function
/*
 * 64-bit firmware starts the image here: handle in RCX, system table in
 * RDX. Nothing of the stub has run, so its data is cleared first. On the
 * 32-bit PE road (from the landing) the firmware's loader has zero-filled
 * it, and the stub's state is already in it.
 */
pe_image_entry:
	cmpb	$1, firmware_is_64bit(%rip)
	jne	1f
	cld
	movq	%rcx, %r8
	movq	%rdx, %r9
	CLEAR_ZERO_INIT_AREA_64
	movq	%r8, %rcx
	movq	%r9, %rdx
1:	jmp	pe_image_entry_body
	.size	pe_image_entry, . - pe_image_entry

	.code32
	.globl	pe_image_entry_32
	.hidden	pe_image_entry_32
	.type	pe_image_entry_32, @function
/* 32-bit firmware starts the image here (IA-32 C convention: handle and
   system table on the stack). Returns only when the processor cannot run
   the kernel, or from a refusal in firmware32_common_entry. */
pe_image_entry_32:
	pushl	%ebp
	pushl	%ebx
	pushl	%edi
	call	cpu_long_mode_check
	testl	%eax, %eax
	jnz	1f
	movl	16(%esp), %ecx
	movl	20(%esp), %edx
	jmp	firmware32_common_entry
1:	popl	%edi
	popl	%ebx
	popl	%ebp
	movl	$EFI32_UNSUPPORTED, %eax
	ret
	.size	pe_image_entry_32, . - pe_image_entry_32

	.globl	firmware32_common_entry
	.hidden	firmware32_common_entry
	.type	firmware32_common_entry, @function
/*
 * Both 32-bit roads: ECX = handle, EDX = system table, the firmware's
 * stack. On the PE road EDI, EBX and EBP of the firmware lie on the stack
 * below the return address; on the hand-over road the return address lies
 * 16 bytes below the stack pointer.
 */
firmware32_common_entry:
	call	1f
1:	popl	%eax

	/* entry32 builds its tables where the image runs only from 16 MiB up;
	   below, it would write them at 16 MiB, into memory the firmware did
	   not give us. Refuse such a load and report it to the caller. */
	pushl	%eax
	leal	(entry32 - 1b)(%eax), %eax
	cmpl	$KERNEL_DEFAULT_BASE, %eax
	popl	%eax
	jae	3f
	cmpl	$0, (mixed_mode_context + MIXED_CONTEXT_PAGE - 1b)(%eax)
	jne	2f
	popl	%edi
	popl	%ebx
	popl	%ebp
	movl	$EFI32_LOAD_ERROR, %eax
	ret
2:	subl	$16, %esp
	movl	$EFI32_LOAD_ERROR, %eax
	ret

3:	movl	%eax, %ebp
	sgdt	(mixed_mode_context + MIXED_CONTEXT_GDTR - 1b)(%ebp)
	sidt	(mixed_mode_context + MIXED_CONTEXT_IDTR - 1b)(%ebp)
	movw	%cs, (mixed_mode_context + MIXED_CONTEXT_CODE_SELECTOR - 1b)(%ebp)
	movw	%ds, (mixed_mode_context + MIXED_CONTEXT_DATA_SELECTOR - 1b)(%ebp)
	movl	%esp, (mixed_mode_context + MIXED_CONTEXT_ESP - 1b)(%ebp)
	movl	%ecx, (mixed_mode_context + MIXED_CONTEXT_HANDLE - 1b)(%ebp)
	movl	%edx, (mixed_mode_context + MIXED_CONTEXT_SYSTEM_TABLE - 1b)(%ebp)
	movb	$0, (firmware_is_64bit - 1b)(%ebp)

	/* A temporary page for entry32 below the saved stack pointer: with
	   alignment 4 KiB and a buffer of the image's own size, entry32's
	   target is the image where it stands. */
	subl	$4096, %esp
	movl	%esp, %esi
	movl	$0x1000, PAGE_IMAGE_ALIGNMENT(%esi)
	leal	(image_end - 1b)(%ebp), %eax
	leal	(entry32 - 1b)(%ebp), %ecx
	subl	%ecx, %eax
	movl	%eax, PAGE_IMAGE_BUFFER_SIZE(%esi)

	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	jmp	entry32
	.size	firmware32_common_entry, . - firmware32_common_entry

	.code64
	.globl	mixed_mode_landing64
	.hidden	mixed_mode_landing64
	.type	mixed_mode_landing64, @function
/*
 * entry32 ends here on 32-bit firmware: 64-bit mode on its 4 GiB identity
 * map. The stub runs on the firmware's stack (below 4 GiB, which
 * mixed_mode_call needs), aligned to 16 bytes and then as a function entry
 * expects it, with a return-address slot below.
 */
mixed_mode_landing64:
	leaq	mixed_mode_context(%rip), %rax
	movl	MIXED_CONTEXT_HANDLE(%rax), %edi
	movl	MIXED_CONTEXT_SYSTEM_TABLE(%rax), %esi
	movl	MIXED_CONTEXT_PAGE(%rax), %edx
	movl	MIXED_CONTEXT_ESP(%rax), %esp
	andq	$-16, %rsp
	testl	%edx, %edx
	jz	1f
	subq	$8, %rsp
	jmp	efi_stub_entry
	/* The 32-bit PE road: the x64 convention's home area and return slot. */
1:	subq	$40, %rsp
	movq	%rdi, %rcx
	movq	%rsi, %rdx
	jmp	pe_image_entry
	.size	mixed_mode_landing64, . - mixed_mode_landing64

	/* handover_entry_64 lies 0x200 behind handover_entry_32: the other
	   entries fill the room between (the assembler refuses the .org when
	   they outgrow it). */
	.org	0x200
	.code64
	.globl	handover_entry_64
	.hidden	handover_entry_64
	.type	handover_entry_64, @function
/* Hand-over from a 64-bit loader: handle in RDI, system table in RSI, page
   in RDX (System V). */
handover_entry_64:
	jmp	handover_body_64
	.size	handover_entry_64, . - handover_entry_64

	.section .note.GNU-stack, "", @progbits
