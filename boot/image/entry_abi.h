/*
 * Facts the entry code (head.S) uses as numbers: boot parameter page
 * offsets, the GDT's selectors, the control-register values. Shared with
 * the C++ side, which checks them against its own records.
 */
#pragma once

/* Boot parameter page. */
#define PAGE_SCRATCH_STACK	0x1E8	/* just above scratch_word (0x1E4) */
#define PAGE_IMAGE_ALIGNMENT	0x230
#define PAGE_IMAGE_BUFFER_SIZE	0x260

/* The setup header's own image_alignment: what a loader's unusable value
   is replaced with. */
#define IMAGE_ALIGNMENT_DEFAULT	0x200000
#define IMAGE_ALIGNMENT_MIN	0x1000

/* Selectors of head_code_gdt. */
#define SELECTOR_CODE32		0x08
#define SELECTOR_CODE64		0x10
#define SELECTOR_DATA32		0x18
#define SELECTOR_TSS		0x20

/* entry64 lies at this image offset. */
#define ENTRY64_OFFSET		0x200

#define CR0_LONG_MODE_ON	0x80050033 /* PE, MP, ET, NE, WP, AM, PG */
#define CR4_PAE			0x00000020
#define CR4_KEEP_64		0x00001060 /* PAE, MCE, LA57 */
#define MSR_EFER		0xC0000080
#define EFER_LME_BIT		8

/* The 4 GiB identity map of entry32, at the start of page_table_area. */
#define IDMAP_BYTES		0x6000
#define IDMAP_TABLE_FLAGS	0x007	/* present, writable, user */
#define IDMAP_LARGE_FLAGS	0x183	/* present, writable, 2 MiB page, global */
#define IDMAP_DIRECTORIES	4
#define PAGE_2M			0x200000
#define PAGE_4K			0x1000
