/* One empty base-relocation block (page 0, 12 bytes, two padding entries):
   the image is relocatable, it merely needs no fix-up. */
	.section .reloc, "a"
	.long 0
	.long 12
	.word 0
	.word 0
	.section .note.GNU-stack, "", @progbits
