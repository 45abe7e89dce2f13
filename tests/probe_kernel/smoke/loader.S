/*
 * A stand-in for the image's hand-over, for running the probe kernel in
 * QEMU before the entry code exists: a Multiboot kernel that QEMU starts
 * in 32-bit protected mode, with the probe's segments (already placed and
 * relocated) at 16 MiB. It enters long mode on an identity map of the low
 * 4 GiB and jumps to 16 MiB with RSI = a boot parameter page, interrupts
 * off, the direction flag clear and an empty exception table, as the
 * image does.
 */
#define MULTIBOOT_MAGIC	0x1BADB002
#define CR0_PE_PG	0x80000001
#define CR4_PAE		0x20
#define MSR_EFER	0xC0000080
#define EFER_LME	0x100
#define KERNEL_ENTRY	0x1000000

	.section .multiboot, "a"
	.balign	4
	.long	MULTIBOOT_MAGIC
	.long	0
	.long	-MULTIBOOT_MAGIC

	.text
	.code32
	.globl	_start
_start:
	cli
	movl	$stack_top, %esp

	/* 2048 large pages for 4 GiB, four directories, one PDPT, one PML4. */
	movl	$directories, %edi
	movl	$0x83, %eax
	xorl	%edx, %edx
	movl	$2048, %ecx
1:	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$8, %edi
	addl	$0x200000, %eax
	adcl	$0, %edx
	loop	1b
	movl	$pdpt, %edi
	movl	$directories + 3, %eax
	movl	$4, %ecx
2:	movl	%eax, (%edi)
	addl	$8, %edi
	addl	$4096, %eax
	loop	2b
	movl	$pdpt + 3, pml4

	movl	$pml4, %eax
	movl	%eax, %cr3
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$EFER_LME, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$CR0_PE_PG, %eax
	movl	%eax, %cr0
	lgdt	gdt_descriptor
	ljmp	$0x08, $long_mode

	.code64
long_mode:
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	lidt	empty_idt(%rip)
	movl	$boot_page, %esi
	cld
	movl	$KERNEL_ENTRY, %eax
	jmp	*%rax

	.data
	.balign	16
gdt:
	.quad	0
	.quad	0x00AF9A000000FFFF	/* 64-bit code */
	.quad	0x00CF92000000FFFF	/* data */
gdt_descriptor:
	.word	gdt_descriptor - gdt - 1
	.long	gdt
empty_idt:
	.word	0
	.quad	0

	.balign	4096
boot_page:
	.fill	0x202, 1, 0
	.ascii	"HdrS"			/* 0x202 */
	.word	0x020F			/* 0x206 protocol_version */
	.fill	0x228 - 0x208, 1, 0
	.long	cmdline			/* 0x228 cmdline_address_low */
	.fill	4096 - 0x22C, 1, 0
cmdline:
	.asciz	"console=ttyS0 probe.smoke=1"

	.bss
	.balign	4096
pml4:	.skip	4096
pdpt:	.skip	4096
directories: .skip 4 * 4096
	.skip	4096
stack_top:

	.section .probe, "a"
	.incbin	PROBE_IMAGE

	.section .note.GNU-stack, "", @progbits
