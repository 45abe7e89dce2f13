/* Shared by the loader's assembly and C++: what loader_main hands back. */
#pragma once

#define HANDOFF_ROAD 0      /* 32 or 64 */
#define HANDOFF_ENTRY 4     /* entry32, or entry64 for the 64-bit road */
#define HANDOFF_PAGE 8      /* the boot parameter page */
#define HANDOFF_TOP_TABLE 12 /* 64-bit road: the loader's own top-level table */
#define HANDOFF_LEVELS 16   /* 64-bit road: 4 or 5 */
#define HANDOFF_SIZE 20
