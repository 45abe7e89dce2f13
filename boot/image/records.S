/*
 * Records whose exact bytes the image builder writes: the GDT of the entry
 * code with its descriptor, and the info record that loaders read. Reserved
 * here so that code and the builder find them by name.
 */
	.section .data.early, "aw"
	.balign 16
	.globl head_gdt_descriptor, head_code_gdt
	.hidden head_gdt_descriptor, head_code_gdt
head_gdt_descriptor:
	.fill 16, 1, 0
	.size head_gdt_descriptor, 16
head_code_gdt:
	.fill 48, 1, 0
	.size head_code_gdt, 48

	.section .rodata.info_record, "a"
	.balign 4
	.globl info_record
	.hidden info_record
info_record:
	.fill 16, 1, 0
	.size info_record, 16
