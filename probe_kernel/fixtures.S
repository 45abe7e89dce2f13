/*
 * Deliberate relocation fixtures, one of each kind the image applies, and
 * two that it must leave alone; the probe checks each after the move. Also
 * the version note the image builder copies into bootimage, the block of
 * incompressible data whose CRC the probe checks and, in a kernel of real
 * size, the filler regions (code, read-only and writable data, a large
 * zero-initialised area) and long tables of relocated fields, which the
 * probe checks one by one. PROBE_BULK_RELOCS is the length of each table.
 */
#include "probe_abi.h"

	.section .rodata.anchor, "a"
	.balign	16
	.globl	probe_anchor
probe_anchor:
	.ascii	"probe anchor\0\0\0\0"

	.section .data.fixtures, "aw"
	.balign	8
	.globl	probe_fixture_c, probe_fixture_a, probe_fixture_b
	.globl	probe_fixture_fixed_c, probe_fixture_local_pc
/* List C: 64-bit absolute address of a symbol that moves. */
probe_fixture_c:
	.quad	probe_anchor
/* List A: 32-bit sign-extended absolute address of a symbol that moves. */
probe_fixture_a:
	.reloc	., R_X86_64_32S, probe_anchor
	.long	0
/* List B: 32-bit PC-relative reference from the moving kernel to a
   symbol that does not move. */
probe_fixture_b:
	.reloc	., R_X86_64_PC32, probe_fixed_anchor
	.long	0
/* Neither needs a patch: an absolute address of a fixed symbol, and a
   PC-relative reference between two places that move together. */
	.balign	8
probe_fixture_fixed_c:
	.quad	probe_fixed_anchor
probe_fixture_local_pc:
	.reloc	., R_X86_64_PC32, probe_anchor
	.long	0

/* The last four file-backed bytes of the kernel: a target at the very end
   of the relocation span. */
	.section .span_end, "aw"
	.balign	4
	.globl	probe_fixture_span_end
probe_fixture_span_end:
	.reloc	., R_X86_64_32S, probe_anchor
	.long	0

/* ELF note: owner "Olvek", type 1, the kernel's version text. */
	.section .note.probe, "a"
	.balign	4
	.long	6f - 5f
	.long	8f - 7f
	.long	1
5:	.asciz	"Olvek"
6:	.balign	4
7:	.asciz	PROBE_VERSION_TEXT
8:	.balign	4

	.section .blob, "a"
	.balign	64
	.globl	probe_blob, probe_blob_end
probe_blob:
	.incbin	PROBE_BLOB_FILE
probe_blob_end:

/* Code-like and data-like filler; empty in the small probe. */
	.section .text.filler, "ax"
	.balign	64
	.globl	probe_code, probe_code_end
probe_code:
	.incbin	PROBE_CODE_FILE
probe_code_end:

	.section .rodata.filler, "a"
	.balign	64
	.globl	probe_rodata, probe_rodata_end
probe_rodata:
	.incbin	PROBE_RODATA_FILE
probe_rodata_end:

	.section .data.filler, "aw"
	.balign	64
	.globl	probe_data, probe_data_end
probe_data:
	.incbin	PROBE_DATA_FILE
probe_data_end:

	.section .bss.filler, "aw", @nobits
	.balign	4096
	.if	PROBE_BSS_BYTES
	.skip	PROBE_BSS_BYTES
	.endif

/* The relocation tables: entry i of list A holds probe_code + 16 i, of
   list B reaches probe_fixed_anchor + 8 i, of list C holds probe_data + 8 i
   (a symbol plus an addend, as compiled code has them). A and B lie in
   the text, C in the writable data, as in a kernel. */
	.section .text.bulk, "ax"
	.balign	16
	.globl	probe_bulk_a, probe_bulk_b
probe_bulk_a:
	.set	bulk_i, 0
	.rept	PROBE_BULK_RELOCS
	.reloc	., R_X86_64_32S, probe_code + 16 * bulk_i
	.long	0
	.set	bulk_i, bulk_i + 1
	.endr
probe_bulk_b:
	.set	bulk_i, 0
	.rept	PROBE_BULK_RELOCS
	.reloc	., R_X86_64_PC32, probe_fixed_anchor + 8 * bulk_i
	.long	0
	.set	bulk_i, bulk_i + 1
	.endr

	.section .data.bulk, "aw"
	.balign	8
	.globl	probe_bulk_c
probe_bulk_c:
	.set	bulk_i, 0
	.rept	PROBE_BULK_RELOCS
	.quad	probe_data + 8 * bulk_i
	.set	bulk_i, bulk_i + 1
	.endr

	.section .note.GNU-stack, "", @progbits
