/*
 * Layout of the frame the exception entry stubs build, for the stubs
 * (assembly) and for register_frame (C++), which checks it.
 */
#pragma once

/* Fifteen general registers pushed by the stub, then the error code, then
   the processor's five-word interrupt frame. */
#define FRAME_ERROR_CODE 120
#define FRAME_RIP 128
#define FRAME_SIZE 168
