/*
 * Enters a copy of an entry stub as the processor would: a 16-byte aligned
 * interrupt frame (SS, RSP, RFLAGS, CS, RIP, and the error code when the
 * exception has one) on the current stack, every general register loaded
 * from a record, then a jump to the stub. The stub's IRETQ (same privilege,
 * user mode) returns to harness_return, which stores every register.
 *
 * harness_enter(stub, in, out, error code, push error code, rflags)
 * in/out: harness_registers (r15 ... rdi as in register_frame), then on
 * out rflags and rsp after the return.
 */
	.text
	.globl harness_enter
	.type harness_enter, @function
harness_enter:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rdx, harness_out(%rip)
	movq %rdi, harness_stub(%rip)
	movq %rsp, harness_interrupted_rsp(%rip)

	/* The processor's frame. */
	movq %rsp, %rax
	andq $-16, %rsp
	movq %ss, %r10
	pushq %r10
	pushq %rax
	pushq %r9
	movq %cs, %r10
	pushq %r10
	leaq harness_return(%rip), %r10
	pushq %r10
	testq %r8, %r8
	jz 1f
	pushq %rcx
1:
	movq 0*8(%rsi), %r15
	movq 1*8(%rsi), %r14
	movq 2*8(%rsi), %r13
	movq 3*8(%rsi), %r12
	movq 4*8(%rsi), %rbp
	movq 5*8(%rsi), %rbx
	movq 6*8(%rsi), %r11
	movq 7*8(%rsi), %r10
	movq 8*8(%rsi), %r9
	movq 9*8(%rsi), %r8
	movq 10*8(%rsi), %rax
	movq 11*8(%rsi), %rcx
	movq 12*8(%rsi), %rdx
	movq 14*8(%rsi), %rdi
	movq 13*8(%rsi), %rsi
	jmp *harness_stub(%rip)

	/* A handler may send the return here instead (frame's rip changed). */
	.globl harness_alternate_return
harness_alternate_return:
	movq $1, harness_took_alternate(%rip)

	.globl harness_return
harness_return:
	pushq %rax
	movq harness_out(%rip), %rax
	movq %r15, 0*8(%rax)
	movq %r14, 1*8(%rax)
	movq %r13, 2*8(%rax)
	movq %r12, 3*8(%rax)
	movq %rbp, 4*8(%rax)
	movq %rbx, 5*8(%rax)
	movq %r11, 6*8(%rax)
	movq %r10, 7*8(%rax)
	movq %r9, 8*8(%rax)
	movq %r8, 9*8(%rax)
	movq %rcx, 11*8(%rax)
	movq %rdx, 12*8(%rax)
	movq %rsi, 13*8(%rax)
	movq %rdi, 14*8(%rax)
	popq %rbx
	movq %rbx, 10*8(%rax)
	pushfq
	popq %rbx
	movq %rbx, 15*8(%rax)
	movq %rsp, 16*8(%rax)
	cld

	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size harness_enter, . - harness_enter

	.data
	.p2align 3
harness_out:
	.quad 0
harness_stub:
	.quad 0
	.globl harness_interrupted_rsp
harness_interrupted_rsp:
	.quad 0
	.globl harness_took_alternate
harness_took_alternate:
	.quad 0

	.section .note.GNU-stack, "", @progbits
