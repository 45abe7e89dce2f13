/*
 * A minimal linker script for a kernel that bootimage carries (see
 * kernel_entry.md beside it). Link with
 *
 *   cc -c minimal_kernel.S -o minimal_kernel.o
 *   ld -T minimal_kernel.ld --emit-relocs -z max-page-size=0x200000 \
 *      -o kernel.elf minimal_kernel.o
 *
 * --emit-relocs keeps the relocation sections the image moves the kernel
 * by; -z max-page-size=0x200000 gives every PT_LOAD segment p_align 2 MiB.
 * tests/kernel_contract/ links this script with exactly these flags.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

/* The lowest physical address the image takes, and the one offset from
   physical to virtual it accepts: virtual 0xFFFFFFFF81000000. */
KERNEL_PHYS_BASE = 0x1000000;
KERNEL_LINK_OFFSET = 0xFFFFFFFF80000000;

/* The image enters the kernel at its physical entry address. */
ENTRY(kernel_entry_physical)

PHDRS
{
	text PT_LOAD FLAGS(5);	/* read, execute */
	data PT_LOAD FLAGS(6);	/* read, write */
}

SECTIONS
{
	. = KERNEL_LINK_OFFSET + KERNEL_PHYS_BASE;
	kernel_start = .;

	/* Every AT() gives the section its physical load address: the
	   virtual one less the link offset. */
	.text : AT(ADDR(.text) - KERNEL_LINK_OFFSET) {
		KEEP(*(.head.text))
		*(.text .text.*)
		*(.rodata .rodata.*)
	} :text

	/* The writable segment in a 2 MiB page of its own. */
	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - KERNEL_LINK_OFFSET) {
		*(.data .data.*)
	} :data
	/* Not in the file: the image leaves it as it finds it, and the
	   kernel clears it. */
	.bss : AT(ADDR(.bss) - KERNEL_LINK_OFFSET) {
		bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		bss_end = .;
	} :data

	/DISCARD/ : {
		*(.comment)
		*(.eh_frame)
		*(.note.*)
	}
}

kernel_entry_physical = kernel_entry - KERNEL_LINK_OFFSET;
