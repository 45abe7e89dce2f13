/*
 * The four exception entry stubs of the 64-bit table. Each one leaves a
 * register_frame at the stack pointer, calls its handler with the frame's
 * address and error code, reloads the registers from the (possibly changed)
 * frame and returns with IRETQ. They run on the interrupted stack.
 */
#include "decompressor/exception_frame.h"

	.text
	.code64

/*
 * in:  the processor's frame (and its error code unless push_zero)
 * out: all general registers and RFLAGS as the handler left them in the frame
 */
.macro ENTRY_STUB name, handler, push_zero
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	/* The NMI has no error code: keep the frame's shape. */
	.if \push_zero
	pushq $0
	.endif

	/* Lowest address last: r15 ends at the stack pointer. */
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15

	/* The interrupted code may have run a string instruction backwards;
	   the handler is ordinary code. IRETQ restores the frame's flags. */
	cld
	movq %rsp, %rdi
	movq FRAME_ERROR_CODE(%rsp), %rsi
	call \handler

	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	/* Drop the error code. */
	addq $8, %rsp
	iretq
	.size \name, . - \name
.endm

	ENTRY_STUB page_fault_entry_stub, boot_page_fault_handler, 0
	ENTRY_STUB nmi_entry_stub, nmi_handler_noop, 1
	ENTRY_STUB early_vc_entry_stub, early_vc_exception_handler, 0
	ENTRY_STUB ghcb_vc_entry_stub, ghcb_vc_exception_handler, 0

	.section .note.GNU-stack, "", @progbits
