/*
 * The setup part of bootimage as one real-mode segment, linked at offset 0
 * of it. The image builder writes the first sector area and the header
 * (0x000-0x26B), the version text and the end signature around what this
 * link lays out; the asserts keep the link out of those places.
 */
#include "setup/layout.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_entry)

SECTIONS
{
	. = RM_ENTRY_OFFSET;
	.entry : {
		KEEP(*(.entry))
	}
	.text : {
		*(.text .text.*)
		*(.rodata.text_tail)
	}
	code_end = .;
	ASSERT(code_end <= RM_COMPAT_TABLE_START, "setup code runs into the compatibility entry table at 0x4000")

	/* Messages, tables and initialised data between the compatibility
	   entry table and the version text. */
	. = RM_COMPAT_TABLE_END;
	.rodata : {
		*(.rodata .rodata.*)
	}
	rodata_end = .;
	ASSERT(rodata_end <= RM_VERSION_TEXT_OFFSET, "setup read-only data runs into the version text at 0x44C0")

	/* The version text may take 256 bytes; the initialised data follows. */
	. = RM_DATA_START;
	.data : {
		*(.data .data.*)
	}
	data_end = .;
	ASSERT(data_end <= RM_SIGNATURE_OFFSET, "setup data runs into the end signature at 0x4658")

	. = RM_SIGNATURE_OFFSET;
	.signature : {
		LONG(RM_SIGNATURE_VALUE)
	}

	. = RM_ZERO_INIT_START;
	.bss (NOLOAD) : {
		zero_init_start = .;
		*(.bss .bss.*)
		*(COMMON)
		zero_init_used = .;
	}
	ASSERT(zero_init_start == RM_ZERO_INIT_START, "zero-initialised data must start at 0x4660")
	ASSERT(zero_init_used <= RM_ZERO_INIT_END, "zero-initialised data overruns the heap start 0x59E0")
	ASSERT(rm_entry == RM_ENTRY_OFFSET, "the entry must lie at 0x26C, where the header's jump goes")

	/DISCARD/ : {
		*(.note*) *(.comment*) *(.eh_frame*) *(.gnu*)
	}
}
