/*
 * Offsets in mixed_mode_context, the firmware state the 32-bit entries save
 * (entry_points.S) and mixed_mode_call returns to (mixed_mode_call.S).
 * firmware_calls.h holds the record and checks them against it.
 */
#pragma once

#define MIXED_CONTEXT_GDTR		0
#define MIXED_CONTEXT_IDTR		10
#define MIXED_CONTEXT_CODE_SELECTOR	20
#define MIXED_CONTEXT_DATA_SELECTOR	22
#define MIXED_CONTEXT_ESP		24
#define MIXED_CONTEXT_HANDLE		28
#define MIXED_CONTEXT_SYSTEM_TABLE	32
#define MIXED_CONTEXT_PAGE		36
