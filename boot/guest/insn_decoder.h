// Table-driven decoder of one x86 instruction (32- or 64-bit code, at most
// 15 bytes): prefixes, opcode, ModRM, SIB, displacement, immediates and the
// length. Every property of an opcode comes from its attribute word; the
// decoder itself knows no opcode.
//
// The steps run in instruction order and each pulls the previous one when
// that has not run yet, so asking for a part decodes exactly as much as the
// part needs. Results: 0, DECODE_NO_BYTES (-61: a needed byte lies at or
// beyond the limit) or DECODE_INVALID (-22: the encoding is not valid; then
// attrs is 0).
#pragma once

#include "arch/x86/types.h"
#include "guest/insn_attr.h"

namespace boot {

inline constexpr s32 DECODE_OK = 0;
inline constexpr s32 DECODE_NO_BYTES = -61;
inline constexpr s32 DECODE_INVALID = -22;

inline constexpr s32 MAX_INSN_LENGTH = 15;
inline constexpr u32 MAX_LEGACY_PREFIXES = 4;
inline constexpr u32 LAST_PREFIX_SLOT = 3;

// Forced-emulation prefixes: UD2 followed by a three-letter signature; a
// hypervisor-aware guest puts one before an instruction it wants emulated.
inline constexpr u32 EMULATION_PREFIX_LENGTH = 5;
inline constexpr u8 emulation_prefixes[2][EMULATION_PREFIX_LENGTH] = {
    {0x0F, 0x0B, 'q', 'h', 'x'},
    {0x0F, 0x0B, 'x', 'e', 'n'},
};

// One part of the instruction. `decoded` is set once the step that fills the
// part has run, also when the instruction has no such part.
struct decode_field {
    union {
        s32 value;
        u8 bytes[4];
    };
    u8 decoded;
    u8 nbytes;
};

struct x86_decode_state {
    decode_field legacy_prefixes; // distinct legacy prefixes; slot 3 the last one
    decode_field rex;
    decode_field vex;    // C5: both bytes, then byte 1 without bit 7; C4: 3; 62: 4
    decode_field opcode; // escape bytes included
    decode_field modrm;
    decode_field sib;
    decode_field disp; // sign-extended to 32 bits
    decode_field imm1;
    decode_field imm2;
    s32 emulation_prefix_len;
    opcode_attr attrs;
    u8 operand_size;
    u8 address_size;
    u8 total_length;
    u8 long_mode;
    const u8* start;
    const u8* limit;
    const u8* cursor;
};

// Mode 1 or 2: 64-bit code; any other value: 32-bit code.
s32 decoder_decode_instruction(x86_decode_state* s, const u8* bytes, s32 length, s32 mode);
// Initialisation only. Mode 0: 32-bit code; any other value: 64-bit code.
void decoder_reset(x86_decode_state* s, const u8* bytes, s32 length, s32 mode);

s32 decoder_read_prefixes(x86_decode_state* s);
s32 decoder_read_opcode(x86_decode_state* s);
s32 decoder_read_modrm(x86_decode_state* s);
s32 decoder_read_sib(x86_decode_state* s);
s32 decoder_read_displacement(x86_decode_state* s);
s32 decoder_read_immediates(x86_decode_state* s);
s32 decoder_finish_length(x86_decode_state* s);

bool decoder_is_rip_relative(x86_decode_state* s);

} // namespace boot
