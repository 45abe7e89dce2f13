/*
 * The protected-mode part of bootimage, linked to run at image offset 0.
 * Everything it contains finds its own run address; the entry offsets 0 and
 * 0x200 are fixed by the boot protocol, every other position is found by
 * name.
 */
#include "arch/x86/layout.h"
#include "image/entry_abi.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry32)

SECTIONS
{
	. = 0;
	image_start = .;

	.head.text : {
		KEEP(*(.head.text.entry32))
		. = ENTRY64_OFFSET;
		KEEP(*(.head.text.entry64))
	}

	.rodata.payload : {
		payload_start = .;
		KEEP(*(.rodata.payload))
		payload_end = .;
	}

	/* The link drops unreferenced sections (--gc-sections); KEEP holds
	   those that only loaders or the image builder find by name. */
	.text : ALIGN(64) {
		KEEP(*(.text.relocated))
		KEEP(*(.text.efi_handover))
		*(.text EXCLUDE_FILE(*paging_trampoline.S.o) .text.*)
	}

	.trampoline : ALIGN(16) {
		*(.text.trampoline)
	}

	.rodata : ALIGN(64) {
		KEEP(*(.rodata.info_record .rodata.build_constants))
		*(.rodata .rodata.*)
		*(.data.rel.ro .data.rel.ro.*)
	}

	.data : ALIGN(4096) {
		data_start = .;
		early_data_start = .;
		KEEP(*(.data.early))
		early_data_end = .;
		*(.data .data.*)
		data_end = .;
	}

	/* Must stay empty: anything here needs fixing up at run time. */
	.got : { *(.got) *(.got.plt) }
	.rela.dyn : { *(.rela.*) }
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }

	.bss (NOLOAD) : ALIGN(4096) {
		zero_init_area = .;
		. += 0x4000;
		boot_stack_top = .;
		heap_area_start = .;
		*(.bss.heap_area)
		*(.bss.crc32_table)
		*(.bss .bss.*)
		*(COMMON)
		/* relocated_entry clears it in 8-byte words. */
		. = ALIGN(8);
		zero_init_end = .;
	}

	. = ALIGN(4096);
	page_table_area = .;
	. += PAGE_TABLE_AREA_BYTES;
	final_top_table = .;
	. += PAGE_4K;
	image_end = .;

	/* The boot protocol's entry offsets; entry64 copies the initialised
	   contents and relocated_entry clears zero_init_area in 8-byte words. */
	ASSERT(entry32 == 0, "entry32 must lie at image offset 0")
	ASSERT(entry64 == ENTRY64_OFFSET, "entry64 must lie at image offset 0x200")
	ASSERT(heap_area_start == _ZN4boot9heap_areaE, "the boot heap must start at heap_area_start")
	ASSERT(zero_init_area % 8 == 0 && zero_init_end % 8 == 0, "zero_init_area must be whole 8-byte words")

	/* Bookkeeping of the position-independent link, beyond the image and
	   never loaded. */
	.dynamic : { *(.dynamic) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }

	/DISCARD/ : {
		*(.note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
		*(.interp)
	}
}
