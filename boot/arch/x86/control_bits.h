/*
 * Bit numbers of the control registers and EFER that the entry code and
 * the mixed-mode call set and clear in assembly, and the paging seam as
 * masks in C++.
 */
#pragma once

#define CR0_PG_BIT	31
#define CR4_PAE_BIT	5
#define EFER_LME_BIT	8
