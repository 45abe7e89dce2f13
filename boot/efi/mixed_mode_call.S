/*
 * mixed_mode_call(function, a1..a8) -> u64: calls a 32-bit firmware
 * function from the stub's 64-bit code. Long mode is left for the call
 * (the firmware runs with paging off on its own descriptor tables) and
 * re-entered through the image's 64-bit code selector. Runs only on 32-bit
 * firmware, where the stack, the image, the page tables and every argument
 * lie below 4 GiB and the image is identity-mapped.
 *
 * Leaving long mode loses the upper halves of every register, so all the
 * registers the 64-bit caller expects kept (RBX, RBP, R12-R15) go on the
 * stack, and RSP is zero-extended from ESP on the way back. The 32-bit
 * half needs no data of its own: it gets the function (EDI), the firmware
 * data selector (ESI), the saved descriptor tables (EBX) and the 64-bit
 * return point (EBP) in registers, which the firmware preserves as its
 * calling convention asks.
 */
#include "efi/mixed_mode_context.h"
#include "image/entry_abi.h"

	.text
	.globl mixed_mode_call
	.hidden mixed_mode_call
	.type mixed_mode_call, @function
mixed_mode_call:
	.code64
	push	%rbp
	push	%rbx
	push	%r12
	push	%r13
	push	%r14
	push	%r15
	mov	%ds, %eax
	push	%rax
	mov	%es, %eax
	push	%rax
	mov	%ss, %eax
	push	%rax
	sub	$64, %rsp
	/* Eight argument words as a 32-bit callee finds them above its return
	   address; a6..a8 came on our stack above the return address (64 bytes
	   of block + 9 pushes + return address = 144). */
	mov	%esi, 0(%rsp)
	mov	%edx, 4(%rsp)
	mov	%ecx, 8(%rsp)
	mov	%r8d, 12(%rsp)
	mov	%r9d, 16(%rsp)
	mov	144(%rsp), %eax
	mov	%eax, 20(%rsp)
	mov	152(%rsp), %eax
	mov	%eax, 24(%rsp)
	mov	160(%rsp), %eax
	mov	%eax, 28(%rsp)
	/* The upper half of a u32 argument is undefined in the 64-bit
	   convention. The processor ignores it in 32-bit code, but QEMU's
	   translator calls through the whole register, so it is cleared. */
	mov	%edi, %edi
	sgdt	32(%rsp)
	sidt	48(%rsp)
	lea	32(%rsp), %rbx
	lea	.Lback64(%rip), %rbp
	movzwl	mixed_mode_context+MIXED_CONTEXT_DATA_SELECTOR(%rip), %esi
	lidt	mixed_mode_context+MIXED_CONTEXT_IDTR(%rip)
	lgdt	mixed_mode_context+MIXED_CONTEXT_GDTR(%rip)
	movzwl	mixed_mode_context+MIXED_CONTEXT_CODE_SELECTOR(%rip), %eax
	push	%rax
	lea	.Lcompat32(%rip), %rax
	push	%rax
	lretq

	.code32
.Lcompat32:
	mov	%esi, %ds
	mov	%esi, %es
	mov	%esi, %fs
	mov	%esi, %gs
	mov	%esi, %ss
	mov	%cr3, %eax
	mov	%eax, %cr3
	mov	%cr0, %eax
	btr	$CR0_PG_BIT, %eax
	mov	%eax, %cr0
	mov	$MSR_EFER, %ecx
	rdmsr
	btr	$EFER_LME_BIT, %eax
	wrmsr
	call	*%edi
	mov	%eax, %edi

	cli
	lidt	16(%ebx)
	lgdt	(%ebx)
	mov	%cr4, %eax
	bts	$CR4_PAE_BIT, %eax
	mov	%eax, %cr4
	mov	%cr3, %eax
	mov	%eax, %cr3
	mov	$MSR_EFER, %ecx
	rdmsr
	bts	$EFER_LME_BIT, %eax
	wrmsr
	xor	%eax, %eax
	lldt	%ax
	push	$SELECTOR_CODE64
	push	%ebp
	mov	%cr0, %eax
	bts	$CR0_PG_BIT, %eax
	mov	%eax, %cr0
	lret

	.code64
.Lback64:
	/* The upper half of RSP is undefined after legacy mode; the stack
	   lies below 4 GiB. */
	mov	%esp, %esp
	add	$64, %rsp
	pop	%rax
	mov	%eax, %ss
	pop	%rax
	mov	%eax, %es
	pop	%rax
	mov	%eax, %ds
	xor	%eax, %eax
	mov	%eax, %fs
	mov	%eax, %gs
	pop	%r15
	pop	%r14
	pop	%r13
	pop	%r12
	pop	%rbx
	pop	%rbp
	call	widen_firmware_status	/* status in EDI */
	ret
	.size mixed_mode_call, . - mixed_mode_call

	.section .note.GNU-stack, "", @progbits
