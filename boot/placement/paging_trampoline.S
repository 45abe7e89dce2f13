/*
 * The paging-level trampoline: a template that adjust_paging_levels (and
 * the EFI stub) copy below 4 GiB and call with one argument, the new
 * top-level table. The depth (CR4.LA57) can only change with paging off,
 * so the code leaves long mode through 32-bit compatibility code, loads the
 * table, toggles LA57 and comes back. Position independent apart from the
 * far jump's target, which the copier relocates through
 * trampoline_jump_fixup.
 *
 * The GDT in force provides selector 0x08 as flat 32-bit code and 0x10 as
 * 64-bit code. Between leaving and re-entering long mode no memory is used
 * apart from these instructions.
 */
#include "placement/paging_levels.h"

/* Stops the assembly when a block does not end at its fixed offset. */
.macro at offset
	.if (. - paging_trampoline_code) != \offset
	.error "paging trampoline layout moved"
	.endif
.endm

	.section .text.trampoline, "ax"
	.balign 16
	.globl paging_trampoline_code
	.type paging_trampoline_code, @function
paging_trampoline_code:
	.code64
	/* In: rdi = new top-level table (below 4 GiB). Keep the callee-saved
	   registers and the stack pointer's high half, which 32-bit code
	   cannot hold. */
	push	%r15
	push	%r14
	push	%r13
	push	%r12
	push	%rbp
	push	%rbx
	mov	%rsp, %rbx
	shr	$32, %rbx
	/* Far return into the 32-bit part, through the flat 32-bit code
	   selector. */
	push	$TRAMPOLINE_CODE_SELECTOR32
	lea	protected_path(%rip), %rax
	push	%rax
	lretq

	at TRAMPOLINE_RETURN_PATH
return_path:
	/* Back in 64-bit mode with the new depth. */
	shl	$32, %rbx
	or	%rbx, %rsp
	pop	%rbx
	pop	%rbp
	pop	%r12
	pop	%r13
	pop	%r14
	pop	%r15
	ret

	at TRAMPOLINE_PROTECTED_PATH
protected_path:
	.code32
	/* Paging off: long mode becomes inactive. */
	mov	%cr0, %eax
	btrl	$31, %eax
	mov	%eax, %cr0
	/* The new top-level table. */
	mov	%edi, %cr3
	/* Long mode enabled in EFER, written only when it was not: under an
	   encrypted guest every write is an exit. */
	mov	$0xC0000080, %ecx
	rdmsr
	btsl	$8, %eax
	/* jc over the 2-byte wrmsr, spelt out so that every instruction here
	   has a fixed length and the offsets stay assembly-time constants. */
	.byte	0x72, 0x02
	wrmsr
	/* Toggle the depth. */
	mov	%cr4, %eax
	btcl	$12, %eax
	mov	%eax, %cr4
	/* Paging on: long mode active again, still in 32-bit code. */
	mov	%cr0, %eax
	btsl	$31, %eax
	mov	%eax, %cr0

	at TRAMPOLINE_FAR_JUMP
	/* Far jump to the return path through the 64-bit code selector; the
	   copier adds its base to the target offset. */
	ljmpl	$TRAMPOLINE_CODE_SELECTOR64, $(return_path - paging_trampoline_code)

	at TRAMPOLINE_CODE_SIZE
	.globl trampoline_jump_fixup
	.type trampoline_jump_fixup, @object
trampoline_jump_fixup:
	.word	TRAMPOLINE_JUMP_TARGET
	/* Zero padding up to the bytes the copier takes. */
	.fill	TRAMPOLINE_TEMPLATE_SIZE - (. - paging_trampoline_code), 1, 0
	.size	trampoline_jump_fixup, 2
	.size	paging_trampoline_code, TRAMPOLINE_TEMPLATE_SIZE
	.code64

	/* No executable stack wanted (the host tests link this too). */
	.section .note.GNU-stack, "", @progbits
