# 32-bit decoder corpus: the emulated instructions with their prefixes,
# 32- and 16-bit addressing forms, immediates of every kind (far pointers
# included), the C4/C5/62 opcodes as LES/LDS/BOUND beside VEX and EVEX, and
# one-byte INC/DEC where long mode has REX.
	.text
	.code32

	cpuid
	rdtsc
	rdtscp
	inb	$0x80, %al
	inw	$0x80, %ax
	inl	$0x80, %eax
	outb	%al, $0x80
	outl	%eax, $0x80
	inb	%dx, %al
	inl	%dx, %eax
	outw	%ax, %dx
	insb
	insw
	insl
	outsb
	outsl
	rep insw
	rep outsb
	rep outsl
	.byte 0x67, 0xf3, 0x6c		# rep insb, 16-bit addressing
	.byte 0x2e, 0x6e
	.byte 0x26, 0x66, 0x6f
	.byte 0xf3, 0x64, 0x6e
	.byte 0x66, 0xed
	.byte 0xf2, 0xe6, 0x10

	movl	(%eax), %ecx
	movl	(%esp), %ecx
	movl	0x12345678, %ecx
	movl	(%ebp,%ebx,2), %ecx
	movl	0x12(%ebp), %ecx
	movl	0x12345(%esi), %ecx
	movl	0x12(%esp,%eax,8), %ecx
	movl	(,%eax,4), %ecx
	movl	%eax, %ecx
	movl	(%bx,%si), %ecx
	movl	(%bp,%di), %ecx
	movl	(%si), %ecx
	movl	0x1234, %ecx
	movl	0x12(%bp), %ecx
	movl	0x1234(%bx,%di), %ecx
	movl	-0x10(%bx), %ecx
	movw	(%bx), %ax

	addb	$0x12, %al
	addw	$0x1234, %ax
	addl	$0x12345678, %eax
	addl	$0x12345678, (%eax)
	addw	$0x1234, 0x10(%bx)
	addl	$3, (%eax)
	imul	$0x12345678, %eax, %ecx
	imul	$0x1234, %ax, %cx
	imul	$3, %eax, %ecx
	pushl	$0x12345678
	pushw	$0x1234
	pushl	$0x12
	movl	$0x12345678, %eax
	movw	$0x1234, %ax
	movb	$0x12, %ah
	movw	$0x1234, (%eax)
	testl	$0x12345678, (%eax)
	testw	$0x1234, %ax
	movl	0x12345678, %eax
	movb	%al, 0x12345678
	.byte 0x67, 0xa1, 0x34, 0x12	# 16-bit offset
	.byte 0x66, 0xa1, 0x78, 0x56, 0x34, 0x12
	ljmp	$0x10, $0x12345678
	lcall	$0x10, $0x12345678
	ljmpw	$0x10, $0x1234
	lcallw	$0x10, $0x1234
	ret	$8
	retw	$8
	lret	$8
	enter	$0x10, $0
	int	$0x21
	aam
	aad	$10
	daa
	pusha
	popa
	pushl	%es
	popl	%ds
	incl	%eax
	decl	%edi
	.byte 0x48			# dec %eax (REX in long mode)
	.byte 0x40
	jmp	1f
1:	call	1b
	.byte 0x66, 0xe8, 0, 0		# call rel16
	jne	1b
	jecxz	1b
	.byte 0x66, 0x0f, 0x85, 0, 0	# jne rel16
	lesl	(%eax), %ecx
	ldsl	0x10(%eax), %ecx
	lesw	(%bx), %cx
	boundl	%eax, (%ecx)
	arpl	%ax, (%ecx)
	pushfl
	popfl
	lodsl
	repne scasb
	lock incl (%eax)
	movl	%cr0, %eax
	sgdt	(%eax)
	invlpg	(%eax)
	movd	%eax, %mm1
	movq	(%eax), %xmm1
	movss	(%eax), %xmm2
	pshufd	$1, %xmm1, %xmm2
	psrlw	$2, %xmm1
	pshufb	(%eax), %xmm1
	palignr	$3, %xmm1, %xmm2
	crc32l	(%eax), %ecx
	movbe	(%eax), %ecx
	rdrand	%eax
	cmpxchg8b (%eax)
	fld	%st(1)
	fstpl	(%eax)
	ud2

	vzeroupper
	vmovups	(%eax), %ymm1
	vaddps	%ymm1, %ymm2, %ymm3
	vpshufd	$1, %ymm1, %ymm2
	vpsrld	$3, %xmm1, %xmm2
	vfmadd231ps (%eax), %ymm2, %ymm3
	vpgatherdd %ymm1, (%eax,%ymm2,4), %ymm3
	andnl	%eax, %ebx, %ecx
	rorx	$3, (%eax), %ecx
	blsil	%eax, %ecx
	kmovw	%k1, %k2
	vmovups	(%eax), %zmm1
	vaddps	%zmm1, %zmm2, %zmm3{%k1}
	vpternlogd $0xca, %zmm1, %zmm2, %zmm3
	vaddph	%zmm1, %zmm2, %zmm3
	vfmadd132ph (%eax), %zmm2, %zmm3
	vcvttps2udq %zmm1, %zmm2
	vpbroadcastd %eax, %zmm2

	.byte 0x66, 0x66, 0x66, 0x90
	.byte 0x66, 0xf3, 0x0f, 0x10, 0xc1
	.byte 0xc5, 0xf8, 0x77
	.byte 0xc4, 0x00
	.byte 0x62, 0x00
	.byte 0x67, 0x8b, 0x06, 0x34, 0x12
