/*
 * The setup program's assembly: the entry at 0x26C, the BIOS call, the
 * loader's real-mode hook and the switch to protected mode. Calls follow
 * the C++ code's convention: arguments in EAX, EDX, ECX; 32-bit return
 * addresses (calll/retl).
 */
#include "setup/layout.h"

	.code16
	.section .entry, "ax"

/*
 * Entry. DS is the setup segment; CS, SS and SP are whatever the loader
 * chose, the high half of ESP is unknown and the zero-initialised data
 * holds whatever was in memory.
 */
	.globl rm_entry
rm_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Stack: keep SP when SS is DS; otherwise SS := DS with SP at the top
	   of the area the loader left us (the heap's reserve, or 1 KiB above
	   the zero-initialised data). A reserve ending below that 1 KiB would
	   put the stack into our own data, so the stack never goes lower; one
	   past the segment's end means its top. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$RM_ZERO_INIT_END + RM_DEFAULT_STACK, %dx
	testb	$RM_LOADER_FLAG_CAN_USE_HEAP, RM_HEADER_LOADER_FLAGS
	jz	2f
	movw	RM_HEADER_SETUP_HEAP_END, %cx
	addw	$RM_HEAP_END_RESERVE, %cx
	sbbw	%bx, %bx
	orw	%bx, %cx
	cmpw	%dx, %cx
	jb	2f
	movw	%cx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xFFFC, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS := DS. */
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$RM_SIGNATURE_VALUE, RM_SIGNATURE_OFFSET
	jne	rm_no_signature

	movw	$RM_ZERO_INIT_START, %di
	movw	$(RM_ZERO_INIT_END - RM_ZERO_INIT_START) / 4, %cx
	xorl	%eax, %eax
	rep	stosl

	calll	rm_main
	jmp	rm_halt_forever

/* A truncated load: the message must lie in the first sectors, so it is
   here, and printed without the console's data (not cleared yet). */
rm_no_signature:
	movw	$rm_no_signature_text, %si
1:	lodsb
	testb	%al, %al
	jz	rm_halt_forever
	movb	$0x0E, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	1b

rm_no_signature_text:
	.ascii	"\007No setup signature found...\r\n"
	.byte	0

	.globl rm_halt_forever
rm_halt_forever:
1:	hlt
	jmp	1b

	.text

/*
 * rm_bios_call(vector: AL, in: EDX, out: ECX). The INT's vector byte is
 * patched; the record is popped into the registers, and what comes back
 * is pushed as a new record and copied out.
 */
	.globl rm_bios_call
	.type rm_bios_call, @function
rm_bios_call:
	cmpb	%al, 3f + 1
	je	1f
	movb	%al, 3f + 1
	jmp	1f			/* flush the stale prefetched byte */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	subw	$44, %sp
	movzwl	%sp, %esp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep	movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
3:	int	$0x00
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* out: the caller's ECX, in the saved registers above the record. */
	movl	44 + 24(%esp), %edi
	testw	%di, %di
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep	movsl
4:	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size rm_bios_call, . - rm_bios_call

/* rm_call_realmode_hook(hook: EAX = segment << 16 | offset). */
	.globl rm_call_realmode_hook
	.type rm_call_realmode_hook, @function
rm_call_realmode_hook:
	pushal
	movl	%eax, rm_hook_address
	lcallw	*rm_hook_address
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	popal
	retl
	.size rm_call_realmode_hook, . - rm_call_realmode_hook

/*
 * rm_mode_switch_jump(entry: EAX, page: EDX). The far jump's target is
 * linked as a segment offset; CS × 16 makes it linear.
 */
	.globl rm_mode_switch_jump
	.type rm_mode_switch_jump, @function
rm_mode_switch_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f
	jmp	1f			/* flush the prefetched jump */
1:	movw	$RM_SELECTOR_DATA, %cx
	movw	$RM_SELECTOR_TSS, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xEA		/* ljmpl $RM_SELECTOR_CODE, $linear tail */
2:	.long	rm_protected_mode_tail
	.word	RM_SELECTOR_CODE
	.size rm_mode_switch_jump, . - rm_mode_switch_jump

	.code32
rm_protected_mode_tail:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.bss
	.balign 4
rm_hook_address:
	.long	0
.section .note.GNU-stack,"",@progbits
