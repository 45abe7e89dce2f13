/*
 * The 32-bit exception table of the 32-bit entry code and its only handler:
 * in an encrypted guest every CPUID raises #VC (vector 29), which is
 * answered here through the hypervisor's MSR protocol. Nothing else can be
 * emulated this early, so any other exit ends the guest.
 *
 * 32-bit protected mode, paging off, flat segments. The code finds its own
 * run address (call/pop): the image is linked at 0 and runs anywhere.
 */

	.set VECTOR_VC, 29
	.set IDT32_VECTORS, 32
	.set IDT32_LIMIT, IDT32_VECTORS * 8 - 1
	.set CODE32_SELECTOR, 0x08
	.set GATE_PRESENT_INTR32, 0x8E00	/* present, privilege 0, 32-bit interrupt gate */

	.set MSR_GHCB, 0xC0010130
	.set EXIT_CPUID, 0x72
	.set CPUID_OPCODE_WORD, 0xA20F		/* 0F A2, read as a little-endian word */
	.set MSR_CPUID_REQUEST, 0x004
	.set MSR_CPUID_RESPONSE, 0x005
	.set RESPONSE_CHECKED_BITS, 0x3FFFFFFF	/* code 11:0, reserved 29:12 */
	.set MSR_TERMINATE_GENERAL, 0x100	/* termination, reason set 0, code 0 */
	.set LEAF_EXTENDED_MAX, 0x80000000
	.set LEAF_ENCRYPTION, 0x8000001F
	.set ENCRYPTION_SEV, 1 << 1

/* VMGEXIT, by its bytes. */
.macro VMGEXIT
	.byte 0xF3, 0x0F, 0x01, 0xD9
.endm

/* Written by idt32_install before the image moves: initialised data. */
	.section .data.early, "aw"
	.p2align 3
	.globl idt32
idt32:
	.fill IDT32_VECTORS, 8, 0
	.size idt32, . - idt32

	.p2align 3
	.globl idt32_descriptor
idt32_descriptor:
	.word IDT32_LIMIT
	.long 0
	.size idt32_descriptor, . - idt32_descriptor

	.text
	.code32

/*
 * idt32_set_gate(handler, vector, table), arguments on the stack (cdecl).
 * Clobbers EAX, ECX, EDX.
 */
	.globl idt32_set_gate
	.type idt32_set_gate, @function
idt32_set_gate:
	movl 4(%esp), %eax		/* handler */
	movl 8(%esp), %ecx		/* vector */
	movl 12(%esp), %edx		/* table */
	leal (%edx,%ecx,8), %edx
	movw %ax, (%edx)
	movw $CODE32_SELECTOR, 2(%edx)
	movw $GATE_PRESENT_INTR32, 4(%edx)
	shrl $16, %eax
	movw %ax, 6(%edx)
	ret
	.size idt32_set_gate, . - idt32_set_gate

/*
 * idt32_install(): gate 29 to vc_handler32, the table's run address into
 * its descriptor, LIDT. First call of the 32-bit entry code, before anything
 * that could execute CPUID. Preserves every register but EAX, ECX, EDX.
 */
	.globl idt32_install
	.type idt32_install, @function
idt32_install:
	pushl %ebx
	call 1f
1:	popl %ebx			/* EBX: run address of 1b */

	leal (idt32 - 1b)(%ebx), %eax
	pushl %eax
	pushl $VECTOR_VC
	leal (vc_handler32 - 1b)(%ebx), %eax
	pushl %eax
	call idt32_set_gate
	addl $12, %esp

	leal (idt32 - 1b)(%ebx), %eax
	movl %eax, (idt32_descriptor + 2 - 1b)(%ebx)
	lidt (idt32_descriptor - 1b)(%ebx)

	popl %ebx
	ret
	.size idt32_install, . - idt32_install

/*
 * msr_cpuid_request32(register index, leaf), arguments on the stack: one
 * MSR-protocol CPUID request (index in bits 31:30, leaf in 63:32).
 * out: EAX 0 and EDX the register's value, or EAX -1. Clobbers ECX.
 */
	.globl msr_cpuid_request32
	.type msr_cpuid_request32, @function
msr_cpuid_request32:
	movl 4(%esp), %eax
	shll $30, %eax
	orl $MSR_CPUID_REQUEST, %eax
	movl 8(%esp), %edx
	movl $MSR_GHCB, %ecx
	wrmsr
	VMGEXIT
	movl $MSR_GHCB, %ecx
	rdmsr
	andl $RESPONSE_CHECKED_BITS, %eax
	cmpl $MSR_CPUID_RESPONSE, %eax
	jne 1f
	xorl %eax, %eax
	ret
1:	movl $-1, %eax
	ret
	.size msr_cpuid_request32, . - msr_cpuid_request32

/*
 * vc_handler32: entered through gate 29 with the error code (the exit
 * code) on the stack above EIP, CS and EFLAGS. Answers CPUID for the leaf
 * in EAX (the sub-leaf in ECX cannot travel in the MSR protocol) when the
 * interrupted instruction is CPUID, checks the two answers the entry code
 * relies on, steps over the two-byte CPUID and returns. Any failure ends the
 * guest.
 */
	/* Stack while the answer is built: */
	.set SAVED_EDI, 0
	.set SAVED_ESI, 4
	.set SAVED_EDX, 8
	.set SAVED_ECX, 12
	.set SAVED_EBX, 16
	.set SAVED_EAX, 20
	.set ERROR_CODE, 24
	.set SAVED_EIP, 28

/* One register of the leaf in EDI into its saved slot; failure terminates. */
.macro ANSWER_REGISTER index, slot
	pushl %edi
	pushl $\index
	call msr_cpuid_request32
	addl $8, %esp
	testl %eax, %eax
	jnz vc32_terminate
	movl %edx, \slot(%esp)
.endm

	.globl vc_handler32
	.type vc_handler32, @function
vc_handler32:
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl %esi
	pushl %edi

	cmpl $EXIT_CPUID, ERROR_CODE(%esp)
	jne vc32_terminate
	/* The hypervisor can inject #VC with any error code: answer only when
	   the interrupted instruction is CPUID itself (flat segments, so EIP is
	   its address). */
	movl SAVED_EIP(%esp), %eax
	cmpw $CPUID_OPCODE_WORD, (%eax)
	jne vc32_terminate

	movl SAVED_EAX(%esp), %edi	/* the leaf */
	ANSWER_REGISTER 0, SAVED_EAX
	ANSWER_REGISTER 1, SAVED_EBX
	ANSWER_REGISTER 2, SAVED_ECX
	ANSWER_REGISTER 3, SAVED_EDX

	/* The entry code trusts these two answers to find the encryption bit. */
	movl SAVED_EAX(%esp), %eax
	cmpl $LEAF_EXTENDED_MAX, %edi
	jne 2f
	cmpl $LEAF_ENCRYPTION, %eax
	jb vc32_terminate
2:	cmpl $LEAF_ENCRYPTION, %edi
	jne 3f
	testl $ENCRYPTION_SEV, %eax
	jz vc32_terminate

3:	addl $2, SAVED_EIP(%esp)	/* CPUID is two bytes long */
	popl %edi
	popl %esi
	popl %edx
	popl %ecx
	popl %ebx
	popl %eax
	addl $4, %esp			/* the error code */
	iret
	.size vc_handler32, . - vc_handler32

/* Termination request, reason set 0 and code 0; again should the
   hypervisor ever resume the guest. */
	.type vc32_terminate, @function
vc32_terminate:
	movl $MSR_GHCB, %ecx
	movl $MSR_TERMINATE_GENERAL, %eax
	xorl %edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp vc32_terminate
	.size vc32_terminate, . - vc32_terminate

	.section .note.GNU-stack, "", @progbits
