/*
 * The encryption-bit (C-bit) routines that run before any C++ can: the
 * position probe and the check of the 32-bit entry code (32-bit protected
 * mode, paging off), and the check made before a new top-level table is
 * loaded in long mode.
 *
 * A check writes a random value through the tables in force and reads it
 * back through the new ones. Under SEV the two views agree only when the new
 * tables carry the encryption bit where the processor expects it; a wrong
 * bit reads ciphertext, and the boot stops without a message rather than
 * run on memory the hypervisor may see.
 */
#include "guest/sev_abi.h"

	.hidden sev_status_bits
	.hidden memory_encryption_mask

/* Written by both checks; in the early data because the 32-bit check runs
   before the image moves. */
	.section .data.early, "aw"
	.balign 8
	.globl encryption_check_scratch
	.hidden encryption_check_scratch
	.type encryption_check_scratch, @object
encryption_check_scratch:
	.quad 0
	.size encryption_check_scratch, 8

	.text
	.code32

/*
 * u32 encryption_bit_position(void)
 * 32-bit cdecl. Returns the encryption bit's position, or 0 when the machine
 * is not an SEV guest. Keeps EBX, ESI, EDI, EBP (the entry code holds the
 * boot page in ESI). Under SEV-ES the CPUIDs go through the 32-bit #VC
 * handler.
 */
	.globl encryption_bit_position
	.hidden encryption_bit_position
	.type encryption_bit_position, @function
encryption_bit_position:
	pushl	%ebx

	/* No memory-encryption leaf: not a guest. */
	movl	$CPUID_EXTENDED_MAX_LEAF, %eax
	cpuid
	cmpl	$CPUID_MEMORY_ENCRYPTION_LEAF, %eax
	jb	.Lposition_none

	/* SEV not supported: not a guest. EBX keeps the position field. */
	movl	$CPUID_MEMORY_ENCRYPTION_LEAF, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$CPUID_SEV_SUPPORTED_BIT, %eax
	jnc	.Lposition_none

	/* SEV not active: not a guest. */
	movl	$SEV_STATUS_MSR, %ecx
	rdmsr
	btl	$0, %eax
	jnc	.Lposition_none

	/* An active guest whose bit cannot be set in the upper half of the
	   entry code's 64-bit entries cannot be mapped: stop as a failed check
	   does, before anyone shifts by a negative count. */
	movl	%ebx, %eax
	andl	$ENCRYPTION_BIT_POSITION_MASK, %eax
	cmpl	$ENCRYPTION_BIT_LOWEST_32BIT_ROAD, %eax
	jb	.Lposition_unusable
	popl	%ebx
	ret

.Lposition_none:
	xorl	%eax, %eax
	popl	%ebx
	ret

.Lposition_unusable:
	hlt
	jmp	.Lposition_unusable
	.size encryption_bit_position, . - encryption_bit_position

/*
 * void verify_encryption_bit_32(void)
 * 32-bit cdecl, paging off, CR3 holding the new tables and EFER.LME set.
 * Returns with CR0 restored when the check passes or there is nothing to
 * check; keeps EBX, ESI, EDI, EBP.
 */
	.globl verify_encryption_bit_32
	.hidden verify_encryption_bit_32
	.type verify_encryption_bit_32, @function
verify_encryption_bit_32:
	pushl	%ebx
	pushl	%esi
	pushl	%edi

	/* EDX := run address of 1: (no PC-relative addressing in 32-bit code). */
	call	1f
1:	popl	%edx

	/* Only the entry code's bit 0 can be set here. */
	cmpl	$0, (sev_status_bits - 1b)(%edx)
	je	.Lcheck32_done

	/* Two random halves; RDRAND may have none ready yet. */
2:	rdrand	%esi
	jnc	2b
3:	rdrand	%edi
	jnc	3b
	movl	%esi, (encryption_check_scratch - 1b)(%edx)
	movl	%edi, (encryption_check_scratch + 4 - 1b)(%edx)

	/* Paging on: from here memory is read through the new tables. */
	movl	%cr0, %ebx
	movl	$CHECK_CR0_PROTECTED_PAGED, %eax
	movl	%eax, %cr0
	cmpl	(encryption_check_scratch - 1b)(%edx), %esi
	jne	.Lcheck32_failed
	cmpl	(encryption_check_scratch + 4 - 1b)(%edx), %edi
	jne	.Lcheck32_failed
	movl	%ebx, %cr0

.Lcheck32_done:
	popl	%edi
	popl	%esi
	popl	%ebx
	ret

.Lcheck32_failed:
	hlt
	jmp	.Lcheck32_failed
	.size verify_encryption_bit_32, . - verify_encryption_bit_32

	.code64

/*
 * u64 verify_encryption_bit_64(u64 top_table)
 * SysV ABI. Returns top_table when the check passes or there is nothing to
 * check; CR3 and CR4 are as they were. Uses only call-clobbered registers.
 */
	.globl verify_encryption_bit_64
	.hidden verify_encryption_bit_64
	.type verify_encryption_bit_64, @function
verify_encryption_bit_64:
	movq	%rdi, %rax
	cmpq	$0, memory_encryption_mask(%rip)
	je	.Lcheck64_done
	cmpq	$0, sev_status_bits(%rip)
	je	.Lcheck64_done

	/* No global translation may outlive the CR3 switch below. */
	movq	%cr4, %rsi
	movq	%rsi, %rdx
	andq	$~CR4_GLOBAL_PAGES, %rdx
	movq	%rdx, %cr4

	/* A random value, stored through the tables in force. */
1:	rdrand	%rdx
	jnc	1b
	movq	%rdx, encryption_check_scratch(%rip)

	/* Read it back through the new tables. MOV to a control register
	   leaves the flags undefined, so compare only after both restores. */
	movq	%cr3, %rcx
	movq	%rdi, %cr3
	movq	encryption_check_scratch(%rip), %r8
	movq	%rcx, %cr3
	movq	%rsi, %cr4
	cmpq	%r8, %rdx
	jne	.Lcheck64_failed

.Lcheck64_done:
	ret

.Lcheck64_failed:
	movq	$CHECK_FAILED_STACK_POINTER, %rsp
2:	hlt
	jmp	2b
	.size verify_encryption_bit_64, . - verify_encryption_bit_64

	.section .note.GNU-stack, "", @progbits
