/* The direct-road loader at 8 MiB, out of the way of an image loaded at
   1 MiB (where boot loaders put the protected-mode part) and of its
   output at 16 MiB.
   QEMU places the modules (bootimage) behind its end. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

PHDRS
{
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = 0x800000;
	loader_image_start = .;
	.text : { *(.multiboot) *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) } :text
	. = ALIGN(4096);
	.data : { *(.data .data.*) } :data
	.bss : { *(.bss .bss.*) *(COMMON) } :data
	loader_image_end = .;
	/DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) }
}
