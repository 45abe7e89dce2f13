/*
 * The setup part of bootimage as one real-mode segment, linked at offset 0
 * of it. The image builder writes the first sector area and the header
 * (0x000-0x26B), the version text and the end signature around what this
 * link lays out; the asserts keep the link out of those places.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_entry)

SECTIONS
{
	. = 0x26C;
	.entry : {
		KEEP(*(.entry))
	}
	.text : {
		*(.text .text.*)
		*(.rodata.text_tail)
	}
	code_end = .;
	ASSERT(code_end <= 0x4000, "setup code runs into the compatibility entry table at 0x4000")

	/* Messages, tables and initialised data between the compatibility
	   entry table and the version text. */
	. = 0x4020;
	.rodata : {
		*(.rodata .rodata.*)
	}
	rodata_end = .;
	ASSERT(rodata_end <= 0x44C0, "setup read-only data runs into the version text at 0x44C0")

	/* The version text may take 256 bytes; the initialised data follows. */
	. = 0x45C0;
	.data : {
		*(.data .data.*)
	}
	data_end = .;
	ASSERT(data_end <= 0x4658, "setup data runs into the end signature at 0x4658")

	. = 0x4658;
	.signature : {
		LONG(0x5A5AAA55)
	}

	. = 0x4660;
	.bss (NOLOAD) : {
		zero_init_start = .;
		*(.bss .bss.*)
		*(COMMON)
		zero_init_used = .;
	}
	ASSERT(zero_init_start == 0x4660, "zero-initialised data must start at 0x4660")
	ASSERT(zero_init_used <= 0x59E0, "zero-initialised data overruns the heap start 0x59E0")
	ASSERT(rm_entry == 0x26C, "the entry must lie at 0x26C, where the header's jump goes")

	/DISCARD/ : {
		*(.note*) *(.comment*) *(.eh_frame*) *(.gnu*)
	}
}
