/*
 * The 32-bit processor check of the entry code and of the 32-bit EFI
 * entry: can this processor run the kernel?
 */

	.section .text.cpu_check, "ax"
	.code32
	.globl	cpu_long_mode_check
	.hidden	cpu_long_mode_check
	.type	cpu_long_mode_check, @function
/*
 * 0 when the processor can run the kernel, 1 when it cannot. 32-bit code;
 * preserves EFLAGS (and the callee-saved registers).
 */
cpu_long_mode_check:
	pushfl
	pushl	%ebx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	9f

	/* On Intel family 6 from model 0xD on (and later families) a
	   firmware setting can hide execute-disable: undo it. */
	cmpl	$0x756E6547, %ebx	/* "Genu" */
	jne	2f
	cmpl	$0x49656E69, %edx	/* "ineI" */
	jne	2f
	cmpl	$0x6C65746E, %ecx	/* "ntel" */
	jne	2f
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx
	andl	$0x0FF00F00, %ecx
	shrl	$8, %ecx
	cmpl	$6, %ecx
	ja	1f
	jb	2f
	movl	%eax, %ecx
	andl	$0x000F00F0, %ecx
	shrl	$4, %ecx
	cmpl	$0xD, %ecx
	jb	2f
1:	movl	$0x1A0, %ecx
	rdmsr
	btrl	$(34 - 32), %edx
	jnc	2f
	wrmsr
2:
	/* FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2. */
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx
	cmpl	$0x07008161, %edx
	jne	9f
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	9f
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx		/* long mode */
	jnc	9f
	xorl	%eax, %eax
	jmp	10f
9:	movl	$1, %eax
10:	popl	%ebx
	popfl
	ret
	.size	cpu_long_mode_check, . - cpu_long_mode_check

	.section .note.GNU-stack, "", @progbits
