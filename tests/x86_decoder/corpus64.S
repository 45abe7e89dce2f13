# 64-bit decoder corpus: every instruction the #VC handler emulates with its
# prefixes, every ModRM/SIB/displacement form, RIP-relative addressing,
# every immediate kind, and VEX and EVEX forms. Only objdump's view of the
# instruction boundaries matters; nothing here runs.
	.text
	.code64

# Emulated instructions.
	cpuid
	rdtsc
	rdtscp
	inb	$0x80, %al
	inw	$0x80, %ax
	inl	$0x80, %eax
	outb	%al, $0x80
	outw	%ax, $0x80
	outl	%eax, $0x80
	inb	%dx, %al
	inw	%dx, %ax
	inl	%dx, %eax
	outb	%al, %dx
	outw	%ax, %dx
	outl	%eax, %dx
	insb
	insw
	insl
	outsb
	outsw
	outsl
	rep insb
	rep insw
	rep insl
	rep outsb
	rep outsw
	rep outsl
	.byte 0xf2, 0x6c		# repne insb
	.byte 0xf3, 0x66, 0x6d		# rep insw, prefixes swapped
	.byte 0x67, 0x6c		# insb with 32-bit addressing
	.byte 0x67, 0xf3, 0x6e		# rep outsb, 32-bit addressing
	.byte 0x2e, 0x6e		# outsb from CS
	.byte 0x3e, 0x6f		# outsl from DS
	.byte 0x26, 0x6f		# outsl from ES
	.byte 0x64, 0xf3, 0x6f		# rep outsl from FS
	.byte 0x65, 0x66, 0x6f		# outsw from GS
	.byte 0x36, 0x6e		# outsb from SS
	.byte 0x48, 0x6d		# insl with REX.W
	.byte 0xf3, 0x48, 0x6f		# rep outsl with REX.W
	.byte 0x66, 0xe5, 0x40		# in ax, imm8
	.byte 0x48, 0xed		# in eax, dx with REX.W
	.byte 0x66, 0x67, 0xf3, 0x2e, 0x6f
	.byte 0xf3, 0xe4, 0x10		# in al, imm8 with REP
	.byte 0xf2, 0xee		# out dx, al with REPNE

# ModRM forms: every mod, every rm, with and without SIB.
	movl	(%rax), %ecx
	movl	(%rcx), %ecx
	movl	(%rdx), %ecx
	movl	(%rbx), %ecx
	movl	(%rsp), %ecx
	movl	0x12345678, %ecx
	movl	(%rsi), %ecx
	movl	(%rdi), %ecx
	movl	0x12(%rax), %ecx
	movl	-0x12(%rbp), %ecx
	movl	0x12(%rsp), %ecx
	movl	0x1234(%rax), %ecx
	movl	-0x12345(%rbp), %ecx
	movl	0x1234(%rsp), %ecx
	movl	%eax, %ecx
	movl	(%r8), %ecx
	movl	(%r12), %ecx
	movl	(%r13), %ecx
	movl	0x10(%r12), %r9d
	movl	(%rax,%rbx), %ecx
	movl	(%rax,%rbx,2), %ecx
	movl	(%rax,%rbx,4), %ecx
	movl	(%rax,%rbx,8), %ecx
	movl	0x7f(%rax,%rbx,8), %ecx
	movl	0x80(%rax,%rbx,8), %ecx
	movl	(,%rbx,4), %ecx
	movl	0x1000(,%rbx,4), %ecx
	movl	(%rbp,%rbx,4), %ecx
	movl	(%r13,%r14,4), %ecx
	.byte 0x8b, 0x0c, 0x24		# (%rsp) through a SIB without index
	movl	0x1234, %eax
	leaq	0x10(%rip), %rax
	movl	-0x100(%rip), %ecx
	addq	$0x7f, 0x1000(%rip)
	cmpl	$0x12345678, 0x20(%rip)
	movl	(%eax), %ecx
	movl	0x10(%esp), %ecx
	movl	(%eax,%ebx,2), %ecx
	movl	0x10(%eip), %ecx

# Immediate kinds.
	addb	$0x12, %al
	addw	$0x1234, %ax
	addl	$0x12345678, %eax
	addq	$-0x1234, %rax
	addb	$1, (%rax)
	addw	$0x1234, (%rax)
	addl	$0x12345678, (%rax)
	addl	$3, (%rax)
	imul	$0x12345678, %eax, %ecx
	imul	$0x12, %eax, %ecx
	imul	$0x1234, %ax, %cx
	pushq	$0x12
	pushq	$0x12345678
	pushw	$0x1234
	movb	$0x12, %al
	movw	$0x1234, %ax
	movl	$0x12345678, %eax
	movabsq	$0x123456789abcdef0, %rax
	movabsq	$0x123456789abcdef0, %r15
	movb	$0x12, (%rax)
	movw	$0x1234, (%rax)
	movl	$0x12345678, (%rax)
	movq	$-1, (%rax)
	testb	$0x12, (%rax)
	testw	$0x1234, (%rax)
	testl	$0x12345678, (%rax)
	testb	$0x12, %al
	testl	$0x12345678, %eax
	rolb	$3, %al
	shll	$3, (%rax)
	sarl	%eax
	shrl	%cl, %eax
	ret	$0x10
	lretq	$0x10
	ret
	lretl
	enter	$0x10, $1
	leave
	int	$0x80
	int3
	movabs	0x1122334455667788, %al
	movabs	0x1122334455667788, %rax
	movabs	%al, 0x1122334455667788
	movabs	%eax, 0x1122334455667788
	.byte 0x67, 0xa1, 0x44, 0x33, 0x22, 0x11	# 32-bit offset
	jmp	1f
	jmp	2f
1:	je	1b
	jne	2f
	loop	1b
	jrcxz	1b
	call	2f
	.byte 0x66, 0xe8, 0, 0, 0, 0	# call with 0x66: still rel32
	.byte 0x66, 0xe9, 0, 0, 0, 0	# jmp with 0x66
	.byte 0x66, 0x0f, 0x84, 0, 0, 0, 0
	.fill 0x90, 1, 0x90
2:	jg	1b
	xbegin	2b
	xabort	$0x12
	shldl	$3, %eax, (%rcx)
	shrdq	%cl, %rax, %rcx
	btl	$5, (%rax)
	btsq	$63, %rax
	pushq	(%rax)
	popq	(%rax)
	pushw	(%rax)
	callq	*(%rax)
	callq	*%rax
	jmpq	*0x10(%rip)
	ljmp	*(%rax)
	lcall	*(%rax)
	incl	(%rax)
	decb	%al
	notl	%eax
	negq	(%rax)
	mull	%ecx
	idivq	(%rax)
	pushq	%rax
	pushq	%r15
	popq	%rbx
	pushfq
	popfq
	pushq	%fs
	popq	%gs
	xchgl	%eax, %ecx
	pause
	nop
	nopw	0x0(%rax,%rax,1)
	nopl	0x0(%rax)
	xchgq	%rax, (%rcx)
	lock cmpxchgq %rcx, (%rdx)
	lock xaddl %eax, (%rbx)
	rep movsb
	rep stosq
	repne scasb
	lodsq
	cmpsw
	cmc
	hlt
	ud2
	syscall
	sysretq
	swapgs
	wrmsr
	rdmsr
	rdpmc
	movsxd	(%rax), %rcx
	movsbl	(%rax), %ecx
	movzwl	%ax, %ecx
	bsfl	%eax, %ecx
	bsrw	%ax, %cx
	popcntl	%eax, %ecx
	tzcntq	(%rax), %rcx
	lzcntw	%ax, %cx
	bswap	%eax
	bswap	%r12
	cmovnel	(%rax), %ecx
	cmovow	%ax, %cx
	sete	%al
	setb	(%rax)
	cmpxchg16b (%rax)
	rdrand	%eax
	rdseed	%rcx
	rdpid	%rax
	movq	%cr0, %rax
	movq	%rax, %cr4
	movq	%dr7, %rax
	lgdt	(%rax)
	sidt	0x10(%rsp)
	invlpg	(%rax)
	lidt	(%rax)
	sldt	%eax
	ltr	%ax
	verr	(%rax)
	lar	%ax, %ecx
	lsl	(%rax), %eax
	clflush	(%rax)
	clflushopt (%rax)
	clwb	(%rax)
	lfence
	mfence
	sfence
	fxsave	(%rax)
	xsave	(%rax)
	xrstor	0x40(%rsp)
	xsavec	(%rax)
	xsaves	(%rax)
	ldmxcsr	(%rax)
	stmxcsr	(%rax)
	rdfsbase %rax
	wrgsbase %rcx
	prefetcht0 (%rax)
	prefetchnta 0x40(%rax)
	prefetchw (%rax)
	endbr64
	rdsspq	%rax
	incsspq	%rax
	monitor
	mwait
	xgetbv
	xsetbv
	vmcall
	vmlaunch
	vmxoff
	vmptrld	(%rax)
	vmclear	(%rax)
	vmxon	(%rax)
	vmread	%rax, %rcx
	vmwrite	(%rax), %rcx
	invept	(%rax), %rcx
	invpcid	(%rax), %rcx
	stac
	clac
	wrpkru
	rdpkru
	movbe	(%rax), %ecx
	movbe	%cx, (%rax)
	crc32b	%al, %ecx
	crc32q	(%rax), %rcx
	crc32w	%ax, %ecx
	adcx	%eax, %ecx
	adox	(%rax), %rcx
	movdiri	%eax, (%rcx)
	movdir64b (%rax), %rcx
	enqcmd	(%rax), %rcx
	fldl	(%rax)
	fadd	%st(1), %st
	fnstsw	%ax
	fistpll	0x10(%rsp)
	fwait

# SSE with mandatory prefixes.
	movups	(%rax), %xmm1
	movupd	%xmm1, %xmm2
	movss	(%rax), %xmm3
	movsd	%xmm3, 0x10(%rax)
	movhlps	%xmm1, %xmm2
	movddup	(%rax), %xmm1
	movshdup %xmm1, %xmm2
	cvtsi2sd %rax, %xmm1
	cvttss2si (%rax), %eax
	cvtpi2ps (%rax), %xmm1
	ucomiss	%xmm1, %xmm2
	comisd	(%rax), %xmm2
	sqrtss	%xmm1, %xmm2
	rsqrtps	(%rax), %xmm2
	andnpd	%xmm1, %xmm2
	cvtps2pd %xmm1, %xmm2
	cvttps2dq %xmm1, %xmm2
	maxsd	(%rax), %xmm1
	punpcklbw %mm1, %mm2
	punpcklqdq %xmm1, %xmm2
	packssdw (%rax), %xmm3
	movd	%eax, %mm1
	movq	%rax, %xmm1
	movdqa	(%rax), %xmm1
	movdqu	%xmm1, (%rax)
	movq	%mm1, %mm2
	pshufw	$0x1b, %mm1, %mm2
	pshufd	$0x1b, (%rax), %xmm2
	pshufhw	$0x1b, %xmm1, %xmm2
	pshuflw	$0x1b, %xmm1, %xmm2
	psrlw	$3, %mm1
	psraw	$3, %xmm1
	pslld	$3, %xmm1
	psrlq	$3, %mm1
	psrldq	$3, %xmm1
	pslldq	$3, %xmm1
	pcmpeqb	%xmm1, %xmm2
	emms
	haddpd	%xmm1, %xmm2
	hsubps	(%rax), %xmm2
	movq	%xmm1, %rax
	movq	(%rax), %xmm1
	cmpps	$3, %xmm1, %xmm2
	cmpsd	$1, (%rax), %xmm2
	movnti	%eax, (%rcx)
	pinsrw	$2, %eax, %mm1
	pinsrw	$2, (%rax), %xmm1
	pextrw	$2, %xmm1, %eax
	shufpd	$1, %xmm1, %xmm2
	addsubps %xmm1, %xmm2
	movq2dq	%mm1, %xmm2
	movdq2q	%xmm1, %mm2
	pmovmskb %xmm1, %eax
	cvtdq2pd %xmm1, %xmm2
	cvttpd2dq (%rax), %xmm2
	movntdq	%xmm1, (%rax)
	lddqu	(%rax), %xmm1
	maskmovdqu %xmm1, %xmm2
	pmaddwd	%mm1, %mm2
	paddd	(%rax), %xmm1
	ud1	(%rax), %eax
	ud0	(%rax), %eax

# Three-byte maps.
	pshufb	%mm1, %mm2
	pshufb	(%rax), %xmm2
	pmulhrsw %xmm1, %xmm2
	pblendvb %xmm0, %xmm1, %xmm2
	ptest	%xmm1, %xmm2
	pabsd	%xmm1, %xmm2
	pmovsxbw (%rax), %xmm1
	pmovzxdq %xmm1, %xmm2
	pcmpgtq	%xmm1, %xmm2
	pminsd	%xmm1, %xmm2
	pmulld	0x10(%rax), %xmm2
	phminposuw %xmm1, %xmm2
	sha1nexte %xmm1, %xmm2
	sha256rnds2 %xmm1, %xmm2
	sha256msg2 (%rax), %xmm2
	gf2p8mulb %xmm1, %xmm2
	aesenc	%xmm1, %xmm2
	aesimc	(%rax), %xmm2
	roundps	$1, %xmm1, %xmm2
	roundsd	$1, (%rax), %xmm2
	blendpd	$3, %xmm1, %xmm2
	palignr	$3, %mm1, %mm2
	palignr	$3, %xmm1, %xmm2
	pextrb	$1, %xmm1, %eax
	pextrq	$1, %xmm1, (%rax)
	extractps $1, %xmm1, %eax
	pinsrd	$1, %eax, %xmm1
	insertps $1, %xmm1, %xmm2
	dpps	$1, %xmm1, %xmm2
	mpsadbw	$1, %xmm1, %xmm2
	pclmulqdq $1, %xmm1, %xmm2
	pcmpistri $1, %xmm1, %xmm2
	pcmpestrm $1, (%rax), %xmm2
	sha1rnds4 $1, %xmm1, %xmm2
	gf2p8affineqb $1, %xmm1, %xmm2
	aeskeygenassist $1, %xmm1, %xmm2

# VEX forms.
	vzeroupper
	vzeroall
	vmovups	(%rax), %ymm1
	vmovss	%xmm1, %xmm2, %xmm3
	vaddps	%ymm1, %ymm2, %ymm3
	vaddsd	(%rax), %xmm2, %xmm3
	vcvtsi2ss %rax, %xmm1, %xmm2
	vpshufd	$0x1b, %ymm1, %ymm2
	vpsrld	$3, %ymm1, %ymm2
	vpslldq	$3, %xmm1, %xmm2
	vpxor	%ymm9, %ymm10, %ymm11
	vmovdqu	(%r9,%r10,8), %ymm12
	vldmxcsr (%rax)
	vstmxcsr (%rax)
	vpermilps %ymm1, %ymm2, %ymm3
	vtestps	%ymm1, %ymm2
	vcvtph2ps %xmm1, %ymm2
	vpermps	%ymm1, %ymm2, %ymm3
	vbroadcastss (%rax), %ymm1
	vbroadcastf128 (%rax), %ymm1
	vmaskmovps (%rax), %ymm1, %ymm2
	vpermd	%ymm1, %ymm2, %ymm3
	vpsrlvd	%ymm1, %ymm2, %ymm3
	vpbroadcastb %xmm1, %ymm2
	vpgatherdd %ymm1, (%rax,%ymm2,4), %ymm3
	vgatherqps %xmm1, 0x10(%rax,%ymm2,8), %xmm3
	vfmadd132ps %ymm1, %ymm2, %ymm3
	vfnmsub231sd (%rax), %xmm2, %xmm3
	vfmaddsub213pd %ymm1, %ymm2, %ymm3
	vpdpbusd %ymm1, %ymm2, %ymm3
	vaesenc	%ymm1, %ymm2, %ymm3
	vpclmulqdq $1, %ymm1, %ymm2, %ymm3
	vpermq	$0x1b, %ymm1, %ymm2
	vpblendd $3, %ymm1, %ymm2, %ymm3
	vperm2f128 $1, %ymm1, %ymm2, %ymm3
	vinsertf128 $1, %xmm1, %ymm2, %ymm3
	vextracti128 $1, %ymm1, (%rax)
	vcvtps2ph $1, %ymm1, (%rax)
	vblendvps %ymm4, %ymm1, %ymm2, %ymm3
	vpblendvb %xmm4, (%rax), %xmm2, %xmm3
	vroundss $1, %xmm1, %xmm2, %xmm3
	vpextrw	$1, %xmm1, %eax
	andnl	%eax, %ebx, %ecx
	blsrq	(%rax), %rcx
	blsil	%eax, %ecx
	bzhil	%eax, %ebx, %ecx
	bextrq	%rax, (%rbx), %rcx
	pdep	%eax, %ebx, %ecx
	pext	(%rax), %rbx, %rcx
	mulx	%eax, %ebx, %ecx
	shlx	%eax, %ebx, %ecx
	sarx	%rax, (%rbx), %rcx
	shrx	%eax, %ebx, %ecx
	rorx	$3, %eax, %ecx
	kandw	%k1, %k2, %k3
	kandb	%k1, %k2, %k3
	knotq	%k1, %k2
	kmovw	%k1, %k2
	kmovd	%eax, %k1
	kmovq	%k1, %rax
	kmovb	(%rax), %k1
	kortestw %k1, %k2
	kshiftrw $3, %k1, %k2
	kunpckbw %k1, %k2, %k3
	ldtilecfg (%rax)
	sttilecfg (%rax)
	tilerelease
	tilezero %tmm1
	tileloadd (%rax,%rbx,1), %tmm2
	tilestored %tmm2, (%rax,%rbx,1)
	tdpbssd	%tmm1, %tmm2, %tmm3
	tdpbf16ps %tmm1, %tmm2, %tmm3

# EVEX forms.
	vmovups	(%rax), %zmm1
	vmovups	%zmm1, 0x40(%rax)
	vmovups	0x1000(%rax), %zmm1
	vaddps	%zmm1, %zmm2, %zmm3{%k1}{z}
	vaddpd	(%rax){1to8}, %zmm2, %zmm3
	vaddps	{rn-sae}, %zmm1, %zmm2, %zmm3
	vmovdqu8 %zmm1, %zmm2
	vmovdqu16 (%rax), %zmm2
	vmovdqa64 %zmm1, (%rax)
	vpxorq	%zmm17, %zmm18, %zmm19
	vpshufd	$0x1b, %zmm1, %zmm2
	vprold	$3, %zmm1, %zmm2
	vprorq	$3, (%rax), %zmm2
	vpsraq	$3, %zmm1, %zmm2
	vcvttps2udq %zmm1, %zmm2
	vcvttpd2uqq %zmm1, %zmm2
	vcvtusi2sd %rax, %xmm1, %xmm2
	vcvtudq2ps %zmm1, %zmm2
	vcvtpd2qq %zmm1, %zmm2
	vcvttss2usi %xmm1, %eax
	vpmovuswb %zmm1, %ymm2
	vpmovqd	%zmm1, (%rax)
	vptestnmb %zmm1, %zmm2, %k1
	vpmovm2d %k1, %zmm2
	vpbroadcastmw2d %k1, %zmm2
	vpermi2w %zmm1, %zmm2, %zmm3
	vpbroadcastd %eax, %zmm2
	vpexpandb (%rax), %zmm2
	vpcompressd %zmm1, (%rax)
	vpconflictq %zmm1, %zmm2
	vpscatterdd %zmm1, (%rax,%zmm2,4){%k1}
	vgatherpf0dps (%rax,%zmm1,4){%k1}
	vscatterpf1qps (%rax,%zmm1,8){%k1}
	vrcp14ps %zmm1, %zmm2
	vgetexpss %xmm1, %xmm2, %xmm3
	vpopcntd %zmm1, %zmm2
	vpshldvw %zmm1, %zmm2, %zmm3
	vdpbf16ps %zmm1, %zmm2, %zmm3
	vcvtne2ps2bf16 %zmm1, %zmm2, %zmm3
	vp2intersectd %zmm1, %zmm2, %k2
	vpmadd52luq %zmm1, %zmm2, %zmm3
	vpshufbitqmb %zmm1, %zmm2, %k1
	valignd	$3, %zmm1, %zmm2, %zmm3
	vpternlogd $0xca, %zmm1, %zmm2, %zmm3
	vpcmpud	$1, %zmm1, %zmm2, %k1
	vinsertf32x8 $1, %ymm1, %zmm2, %zmm3
	vshufi32x4 $1, %zmm1, %zmm2, %zmm3
	vrangeps $1, %zmm1, %zmm2, %zmm3
	vfixupimmsd $1, %xmm1, %xmm2, %xmm3
	vfpclassps $1, %zmm1, %k1
	vpshldd	$3, %zmm1, %zmm2, %zmm3
	vrndscaleph $1, %zmm1, %zmm2
	vgetmantph $1, %zmm1, %zmm2
	vcmpph	$1, %zmm1, %zmm2, %k1
	vcmpsh	$1, %xmm1, %xmm2, %k1
	vaddph	%zmm1, %zmm2, %zmm3
	vaddsh	(%rax), %xmm2, %xmm3
	vmovsh	(%rax), %xmm1
	vmovw	%eax, %xmm1
	vmovw	%xmm1, (%rax)
	vcvtsh2si %xmm1, %rax
	vcvttph2w %zmm1, %zmm2
	vcvtuw2ph %zmm1, %zmm2
	vcvtph2psx %ymm1, %zmm2
	vcvtsh2ss %xmm1, %xmm2, %xmm3
	vscalefph %zmm1, %zmm2, %zmm3
	vrsqrtsh %xmm1, %xmm2, %xmm3
	vfmadd132ph %zmm1, %zmm2, %zmm3
	vfnmsub231sh (%rax), %xmm2, %xmm3
	vfmaddcph %zmm1, %zmm2, %zmm3
	vfcmulcsh %xmm1, %xmm2, %xmm3
	kaddw	%k1, %k2, %k3

# Prefix combinations the decoder must count right.
	.byte 0x66, 0x66, 0x66, 0x90
	.byte 0xf0, 0x2e, 0x3e, 0x26, 0xff, 0x00
	.byte 0x66, 0xf3, 0x0f, 0x10, 0xc1
	.byte 0x48, 0x8b, 0x05, 0, 0, 0, 0
	.byte 0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8
	.byte 0x66, 0x0f, 0xbc, 0xc0
	.byte 0x67, 0x48, 0x8d, 0x44, 0x24, 0x10
	.byte 0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0
	.byte 0x66, 0x8f, 0xc0
	.byte 0xc5, 0xf8, 0x77
