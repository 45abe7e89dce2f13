/*
 * The probe kernel: linked at virtual 0xFFFFFFFF81000000 (plus
 * PROBE_VIRT_SHIFT, which the relink test sets to n x 2 MiB) for physical
 * 0x1000000, like the kernels bootimage carries. Three 2 MiB-aligned
 * loadable segments and a note; the entry point is the first physical byte.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

PROBE_LOAD_OFFSET = 0xFFFFFFFF80000000 + PROBE_VIRT_SHIFT; /* --defsym, 0 for the packed kernel */
PROBE_PHYS_BASE = 0x1000000;

/* An absolute symbol that stays where it is when the kernel moves: the
   PC-relative references to it are the inverse relocations. */
probe_fixed_anchor = 0x5000;

ENTRY(probe_entry_physical)

PHDRS
{
	text PT_LOAD FLAGS(5);
	rodata PT_LOAD FLAGS(4);
	data PT_LOAD FLAGS(6);
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = PROBE_LOAD_OFFSET + PROBE_PHYS_BASE;
	.text : AT(ADDR(.text) - PROBE_LOAD_OFFSET) {
		probe_text_start = .;
		KEEP(*(.head.text))
		*(.text .text.*)
		probe_text_end = .;
	} :text

	. = ALIGN(0x200000);
	.rodata : AT(ADDR(.rodata) - PROBE_LOAD_OFFSET) {
		*(.rodata .rodata.*)
	} :rodata
	.notes : AT(ADDR(.notes) - PROBE_LOAD_OFFSET) {
		KEEP(*(.note.probe))
	} :rodata :note
	.blob : AT(ADDR(.blob) - PROBE_LOAD_OFFSET) ALIGN(64) {
		KEEP(*(.blob))
	} :rodata

	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - PROBE_LOAD_OFFSET) {
		*(.data .data.*)
		/* Last file-backed bytes: a relocation target at the very end
		   of the relocation span. */
		KEEP(*(.span_end))
	} :data
	.bss : AT(ADDR(.bss) - PROBE_LOAD_OFFSET) ALIGN(4096) {
		probe_bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		/* To 4 KiB, where the image rounds the kernel's footprint:
		   the entry touches the byte before probe_bss_end as the
		   footprint's last. */
		. = ALIGN(0x1000);
		probe_bss_end = .;
	} :data
	probe_end = .;

	/DISCARD/ : {
		*(.comment)
		*(.eh_frame)
		*(.note.GNU-stack)
		*(.note.gnu.*)
	}
}

probe_entry_physical = probe_entry - PROBE_LOAD_OFFSET;
