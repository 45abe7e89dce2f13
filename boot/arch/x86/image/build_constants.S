/*
 * The values the image builder derives from the kernel it packs. They are
 * reserved here, in assembly, so that the compiler cannot fold the zeros
 * of the link into the code; the builder overwrites them by symbol.
 */
	.section .rodata.build_constants, "a"
	.balign 8
	.globl image_build_constants
	.hidden image_build_constants
	.globl kernel_memory_footprint, kernel_text_length, packed_length, unpacked_length, relocation_span
	.hidden kernel_memory_footprint, kernel_text_length, packed_length, unpacked_length, relocation_span
	.globl header_image_buffer_size
	.hidden header_image_buffer_size
image_build_constants:
kernel_memory_footprint:	.quad 0
kernel_text_length:		.quad 0
packed_length:			.long 0
unpacked_length:		.long 0
relocation_span:		.quad 0
header_image_buffer_size:	.long 0
				.long 0
	.size image_build_constants, . - image_build_constants
