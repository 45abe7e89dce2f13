/*
 * The two entries at the offsets the boot protocol fixes. Until the entry
 * code is in place they stop the processor.
 */
	.section .head.text.entry32, "ax"
	.code32
	.globl entry32
entry32:
	cli
1:	hlt
	jmp 1b

	.section .head.text.entry64, "ax"
	.code64
	.globl entry64
entry64:
	cli
1:	hlt
	jmp 1b
