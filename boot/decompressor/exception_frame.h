/*
 * Layout of the frame the exception entry stubs build, for the stubs
 * (assembly) and for register_frame (C++), which checks it. Shared by the
 * exception dispatch (placement) and the #VC handlers (guest) that both
 * read it.
 */
#pragma once

/* Fifteen general registers pushed by the stub, then the error code, then
   the processor's five-word interrupt frame. */
#define FRAME_ERROR_CODE 120
#define FRAME_RIP 128
#define FRAME_SIZE 168

#ifndef __ASSEMBLER__

#include "arch/x86/types.h"

#include <cstddef>

namespace boot {

// What every entry stub leaves at the stack pointer and hands to its
// handler. A handler may change any field: the stub reloads the general
// registers from the frame and returns through rip, cs, rflags, rsp, ss.
struct register_frame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    u64 rax, rcx, rdx, rsi, rdi;
    u64 error_code; // from the processor; 0 (pushed by the stub) for the NMI
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(register_frame) == FRAME_SIZE);
static_assert(offsetof(register_frame, error_code) == FRAME_ERROR_CODE);
static_assert(offsetof(register_frame, rip) == FRAME_RIP);

} // namespace boot

#endif
