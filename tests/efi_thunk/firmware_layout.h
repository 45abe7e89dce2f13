// Where the thunk test puts things in the emulated machine's memory, shared
// by the test and the 32-bit firmware function it runs.
#pragma once

// What the firmware function saw, written by it (offsets from RECORD).
#define RECORD 0x510000
#define RECORD_SLOTS 0x00    /* the eight argument words above the return address */
#define RECORD_FLAGS 0x20    /* EFLAGS at entry */
#define RECORD_ESP 0x24      /* ESP at entry (pointing at the return address) */
#define RECORD_CR0 0x28
#define RECORD_EFER 0x2C     /* low half */
#define RECORD_CS 0x30       /* six u16: CS, DS, ES, FS, GS, SS */
#define RECORD_GDTR 0x40     /* 6 bytes: limit, 32-bit base */
#define RECORD_IDTR 0x48
#define RECORD_CALLS 0x50    /* incremented by each call */

// The status it returns: an error, bit 31 set.
#define FIRMWARE_STATUS 0x80000005
