/*
 * Facts the entry code (head.S) uses as numbers: boot parameter page
 * offsets, the GDT's selectors, the control-register values. The linker
 * script reads ENTRY64_OFFSET; entry_abi_check.cpp checks the page offsets
 * against the C++ records, bootpack the selectors against the GDT it
 * writes. Sizes the C++ side uses as well live in arch/x86/layout.h.
 */
#pragma once

#include "arch/x86/control_bits.h"

/* Boot parameter page. */
#define PAGE_SCRATCH_STACK	0x1E8	/* just above scratch_word (0x1E4) */
#define PAGE_IMAGE_ALIGNMENT	0x230
#define PAGE_IMAGE_BUFFER_SIZE	0x260

/* The setup header's own image_alignment: what a loader's unusable value
   is replaced with. */
#define IMAGE_ALIGNMENT_DEFAULT	0x200000
#define IMAGE_ALIGNMENT_MIN	0x1000

/* Selectors of head_code_gdt (mixed_mode_call returns to long mode
   through SELECTOR_CODE64 too). */
#define SELECTOR_CODE32		0x08
#define SELECTOR_CODE64		0x10
#define SELECTOR_DATA32		0x18
#define SELECTOR_TSS		0x20

/* entry64 lies at this image offset. */
#define ENTRY64_OFFSET		0x200

#define CR0_LONG_MODE_ON	0x80050033 /* PE, MP, ET, NE, WP, AM, PG */
#define CR4_PAE			(1 << CR4_PAE_BIT)
#define CR4_KEEP_64		0x00001060 /* PAE, MCE, LA57 */
#define MSR_EFER		0xC0000080
