/* The QEMU stand-in loader at 1 MiB; the placed probe kernel at 16 MiB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
	. = 0x100000;
	.text : { *(.multiboot) *(.text) }
	.data : { *(.data) }
	.bss : { *(.bss) }
	. = 0x1000000;
	.probe : { KEEP(*(.probe)) }
	/DISCARD/ : { *(.comment) *(.note.*) }
}
