/* bootimage inside the loader, as the firmware would read it from a file. */
	.section .rodata.embedded_image, "a"
	.balign	4096
	.globl	embedded_image
	.hidden	embedded_image
embedded_image:
	.incbin	BOOTIMAGE_FILE
	.globl	embedded_image_end
	.hidden	embedded_image_end
embedded_image_end:

/* One empty base-relocation block (page 0, 12 bytes, two padding entries):
   the loader is relocatable, it merely needs no fix-up. loader.ld gathers
   it into the PE section .reloc; the input section has a name of its own,
   since the 32-bit assembler takes every .rel* section for an ELF
   relocation table and warns when one is allocated. */
	.section .base_relocation_block, "a", @progbits
	.long	0
	.long	12
	.word	0
	.word	0
	.section .note.GNU-stack, "", @progbits
