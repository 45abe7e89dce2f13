// The instruction decoder's steps, in the order the parts of an instruction
// appear: prefixes, opcode, ModRM, SIB, displacement, immediates, length.
#include "guest/insn_decoder.h"

#include "decompressor/string.h"

namespace boot {

namespace {

constexpr u32 REX_W = 0x08;
constexpr u8 VEX_W = 0x80; // bit 7 of the third byte of C4 and 62
constexpr u8 OPSIZE_PREFIX = 0x66;
constexpr u8 ADSIZE_PREFIX = 0x67;

u32 prefix_id_of(u8 byte) { return attr_prefix_id(primary_attr_table[byte]); }
bool is_legacy_prefix(u32 id) { return id >= PREFIX_OPSIZE && id <= PREFIX_ADSIZE; }
u32 slot_of(u8 prefix)
{
    const u32 id = prefix_id_of(prefix);
    return id <= PREFIX_REPNE ? id : 0;
}

// Bytes still readable from the cursor.
s64 remaining(const x86_decode_state* s) { return s->limit - s->cursor; }

u8 take_byte(x86_decode_state* s) { return *s->cursor++; }

// n (1, 2 or 4) little-endian bytes, sign-extended from their width.
s32 take_signed(x86_decode_state* s, u32 n)
{
    s32 v;
    if (n == 1)
        v = static_cast<s8>(s->cursor[0]);
    else if (n == 2)
        v = static_cast<s16>(load_le<u16>(s->cursor));
    else
        v = static_cast<s32>(load_le<u32>(s->cursor));
    s->cursor += n;
    return v;
}

// Reads n bytes into a field, or fails when they do not all lie below limit.
s32 read_field(x86_decode_state* s, decode_field* f, u32 n)
{
    if (remaining(s) < static_cast<s64>(n))
        return DECODE_NO_BYTES;
    f->value = take_signed(s, n);
    f->nbytes = static_cast<u8>(n);
    return DECODE_OK;
}

// A far pointer's 16-bit selector: zero-extended, since it is a segment
// number and not a signed quantity.
s32 read_selector(x86_decode_state* s, decode_field* f)
{
    if (remaining(s) < 2)
        return DECODE_NO_BYTES;
    f->value = static_cast<s32>(load_le<u16>(s->cursor));
    s->cursor += 2;
    f->nbytes = 2;
    return DECODE_OK;
}

bool has_vex(const x86_decode_state* s) { return s->vex.nbytes != 0; }
u32 vex_kind(const x86_decode_state* s) { return prefix_id_of(s->vex.bytes[0]); }

// pp of the VEX or EVEX prefix: byte 1 of the two-byte form, else byte 2.
u32 vex_pp(const x86_decode_state* s)
{
    return (vex_kind(s) == PREFIX_VEX2 ? s->vex.bytes[1] : s->vex.bytes[2]) & 3;
}

u32 legacy_last_slot(const x86_decode_state* s) { return slot_of(s->legacy_prefixes.bytes[LAST_PREFIX_SLOT]); }

s32 refuse(x86_decode_state* s)
{
    s->attrs = 0;
    return DECODE_INVALID;
}

void skip_emulation_prefix(x86_decode_state* s)
{
    if (remaining(s) < static_cast<s64>(EMULATION_PREFIX_LENGTH))
        return;
    // "xen" is tried before "qhx"; either is skipped whole.
    for (u32 i = 2; i-- > 0;) {
        if (bytes_differ(s->cursor, emulation_prefixes[i], EMULATION_PREFIX_LENGTH) == 0) {
            s->emulation_prefix_len = EMULATION_PREFIX_LENGTH;
            s->cursor += EMULATION_PREFIX_LENGTH;
            return;
        }
    }
}

// Legacy prefixes: repeats are consumed and counted only; a fifth distinct
// prefix ends the scan and is read as the opcode. Returns the last byte
// consumed (0 for none), or -61 in *result when the bytes ran out.
u8 scan_legacy_prefixes(x86_decode_state* s, s32* result)
{
    decode_field* p = &s->legacy_prefixes;
    u32 held = 0;
    u8 last = 0;
    *result = DECODE_OK;
    while (is_legacy_prefix(prefix_id_of(*s->cursor))) {
        const u8 byte = *s->cursor;
        bool repeat = false;
        for (u32 i = 0; i < held; ++i)
            repeat = repeat || p->bytes[i] == byte;
        if (!repeat) {
            if (held == MAX_LEGACY_PREFIXES)
                break;
            p->bytes[held++] = byte;
            if (byte == OPSIZE_PREFIX)
                s->operand_size ^= 6;
            else if (byte == ADSIZE_PREFIX)
                s->address_size ^= s->long_mode ? 12 : 6;
        }
        ++s->cursor;
        ++p->nbytes;
        last = byte;
        if (s->cursor >= s->limit) {
            *result = DECODE_NO_BYTES;
            return last;
        }
    }
    return last;
}

// Slot 3 holds the last prefix byte; the byte it displaces takes the last
// byte's old place.
void settle_last_prefix(decode_field* p, u8 last)
{
    const u8 old = p->bytes[LAST_PREFIX_SLOT];
    if (old != 0 && old != last) {
        for (u32 i = 0; i < LAST_PREFIX_SLOT; ++i)
            if (p->bytes[i] == last)
                p->bytes[i] = old;
    }
    p->bytes[LAST_PREFIX_SLOT] = last;
}

s32 read_vex_prefix(x86_decode_state* s)
{
    const u32 id = prefix_id_of(*s->cursor);
    if (id != PREFIX_VEX2 && id != PREFIX_VEX3 && id != PREFIX_EVEX)
        return DECODE_OK;
    if (remaining(s) < 2)
        return DECODE_NO_BYTES;
    // Outside long mode C4, C5 and 62 are also LES, LDS and BOUND, whose
    // ModRM cannot have mod 3.
    if (!s->long_mode && (s->cursor[1] & 0xC0) != 0xC0)
        return DECODE_OK;
    decode_field* v = &s->vex;
    if (id == PREFIX_EVEX || id == PREFIX_VEX3) {
        const u32 n = id == PREFIX_EVEX ? 4 : 3;
        if (remaining(s) < static_cast<s64>(n))
            return DECODE_NO_BYTES;
        for (u32 i = 0; i < n; ++i)
            v->bytes[i] = s->cursor[i];
        v->nbytes = static_cast<u8>(n);
        if (s->long_mode && (v->bytes[2] & VEX_W) != 0)
            s->operand_size = 8;
    } else {
        v->bytes[0] = s->cursor[0];
        v->bytes[1] = s->cursor[1];
        v->bytes[2] = s->cursor[1] & 0x7F;
        v->nbytes = 2;
    }
    s->cursor += v->nbytes;
    return DECODE_OK;
}

// Reads one byte of an unsigned part (ModRM, SIB).
s32 read_byte_part(x86_decode_state* s, decode_field* f)
{
    if (remaining(s) <= 0)
        return DECODE_NO_BYTES;
    f->bytes[0] = take_byte(s);
    f->nbytes = 1;
    return DECODE_OK;
}

// One decoding step: nothing when its part is decoded already, else the
// previous step if that has not run, then `body`; the part is marked
// decoded when the body succeeds.
template <class Body>
s32 run_step(x86_decode_state* s, decode_field* part, const decode_field& previous,
             s32 (*previous_step)(x86_decode_state*), Body body)
{
    if (part->decoded)
        return DECODE_OK;
    if (!previous.decoded) {
        const s32 r = previous_step(s);
        if (r != DECODE_OK)
            return r;
    }
    const s32 r = body();
    if (r == DECODE_OK)
        part->decoded = 1;
    return r;
}

} // namespace

void decoder_reset(x86_decode_state* s, const u8* bytes, s32 length, s32 mode)
{
    // A negative length reads nothing rather than running the limit below
    // the start.
    if (length < 0)
        length = 0;
    if (length > MAX_INSN_LENGTH)
        length = MAX_INSN_LENGTH;
    mem_fill(s, 0, sizeof *s);
    s->start = bytes;
    s->cursor = bytes;
    s->limit = bytes + length;
    s->operand_size = 4;
    s->long_mode = mode != 0;
    s->address_size = s->long_mode ? 8 : 4;
}

s32 decoder_decode_instruction(x86_decode_state* s, const u8* bytes, s32 length, s32 mode)
{
    decoder_reset(s, bytes, length, mode == 1 || mode == 2);
    const s32 r = decoder_read_immediates(s);
    if (r != DECODE_OK)
        return r;
    s->total_length = static_cast<u8>(s->cursor - s->start);
    const bool complete = s->opcode.decoded && s->modrm.decoded && s->sib.decoded && s->disp.decoded &&
                          s->imm1.decoded;
    return complete ? DECODE_OK : DECODE_INVALID;
}

s32 decoder_read_prefixes(x86_decode_state* s)
{
    if (s->legacy_prefixes.decoded)
        return DECODE_OK;
    skip_emulation_prefix(s);
    if (remaining(s) <= 0)
        return DECODE_NO_BYTES;

    s32 r;
    const u8 last = scan_legacy_prefixes(s, &r);
    if (r != DECODE_OK)
        return r;
    if (s->legacy_prefixes.nbytes != 0)
        settle_last_prefix(&s->legacy_prefixes, last);

    // REX counts only right before the opcode (or VEX): a legacy prefix
    // after it is taken as the opcode.
    if (s->long_mode && prefix_id_of(*s->cursor) == PREFIX_REX) {
        s->rex.bytes[0] = take_byte(s);
        s->rex.nbytes = 1;
        if (s->rex.bytes[0] & REX_W)
            s->operand_size = 8;
    }
    s->rex.decoded = 1;
    if (remaining(s) <= 0)
        return DECODE_NO_BYTES;
    r = read_vex_prefix(s);
    if (r != DECODE_OK)
        return r;
    s->vex.decoded = 1;
    s->legacy_prefixes.decoded = 1;
    return DECODE_OK;
}

s32 decoder_read_opcode(x86_decode_state* s)
{
    return run_step(s, &s->opcode, s->legacy_prefixes, decoder_read_prefixes, [s] {
        if (remaining(s) <= 0)
            return DECODE_NO_BYTES;
        decode_field* op = &s->opcode;
        op->bytes[0] = take_byte(s);
        op->nbytes = 1;
        if (has_vex(s)) {
            // The map field of the prefix stands in for the escape bytes.
            const u32 kind = vex_kind(s);
            u32 map;
            if (kind == PREFIX_VEX2)
                map = 1;
            else if (kind == PREFIX_VEX3)
                map = s->vex.bytes[1] & 0x1F;
            else
                map = s->vex.bytes[1] & 0x07;
            s->attrs = attr_lookup_vex_map(op->bytes[0], map, vex_pp(s));
            const bool evex_needed = (s->attrs & ATTR_EVEX_ONLY) != 0 && kind != PREFIX_EVEX;
            const bool vex_refused = (s->attrs & ATTR_VEX_ALLOWED) == 0 && attr_group(s->attrs) == 0;
            return evex_needed || vex_refused ? refuse(s) : DECODE_OK;
        }
        s->attrs = primary_attr_table[op->bytes[0]];
        while (attr_escape(s->attrs) != ESCAPE_NONE) {
            if (remaining(s) <= 0)
                return DECODE_NO_BYTES;
            if (op->nbytes == sizeof op->bytes)
                return refuse(s);
            const u8 next = take_byte(s);
            op->bytes[op->nbytes++] = next;
            s->attrs = attr_lookup_escaped(next, legacy_last_slot(s), s->attrs);
        }
        return s->attrs & (ATTR_VEX_ONLY | ATTR_EVEX_ONLY) ? refuse(s) : DECODE_OK;
    });
}

s32 decoder_read_modrm(x86_decode_state* s)
{
    return run_step(s, &s->modrm, s->opcode, decoder_read_opcode, [s] {
        if (s->attrs & ATTR_MODRM) {
            const s32 r = read_byte_part(s, &s->modrm);
            if (r != DECODE_OK)
                return r;
            if (attr_group(s->attrs) != 0) {
                const u32 slot = has_vex(s) ? vex_pp(s) : legacy_last_slot(s);
                s->attrs = attr_lookup_group(s->modrm.bytes[0], slot, s->attrs);
                if (has_vex(s) && (s->attrs & ATTR_VEX_ALLOWED) == 0)
                    return refuse(s);
            }
        }
        if (s->long_mode && (s->attrs & ATTR_DEFAULT64))
            s->operand_size = 8;
        return DECODE_OK;
    });
}

namespace {

u32 modrm_mod(const x86_decode_state* s) { return s->modrm.bytes[0] >> 6; }
u32 modrm_rm(const x86_decode_state* s) { return s->modrm.bytes[0] & 7; }

} // namespace

s32 decoder_read_sib(x86_decode_state* s)
{
    return run_step(s, &s->sib, s->modrm, decoder_read_modrm, [s] {
        const bool has_sib = s->modrm.nbytes != 0 && s->address_size != 2 && modrm_mod(s) != 3 && modrm_rm(s) == 4;
        return has_sib ? read_byte_part(s, &s->sib) : DECODE_OK;
    });
}

s32 decoder_read_displacement(x86_decode_state* s)
{
    return run_step(s, &s->disp, s->sib, decoder_read_sib, [s] {
        if (s->modrm.nbytes == 0 || modrm_mod(s) == 3)
            return DECODE_OK;
        const u32 mod = modrm_mod(s), rm = modrm_rm(s);
        u32 n = 0;
        if (mod == 1)
            n = 1;
        else if (s->address_size == 2)
            n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) || (s->sib.nbytes != 0 && (s->sib.bytes[0] & 7) == 5))
            n = 4;
        return n != 0 ? read_field(s, &s->disp, n) : DECODE_OK;
    });
}

namespace {

// An 8-byte quantity: low half in imm1, high half in imm2.
s32 read_wide(x86_decode_state* s)
{
    if (remaining(s) < 8)
        return DECODE_NO_BYTES;
    read_field(s, &s->imm1, 4);
    read_field(s, &s->imm2, 4);
    return DECODE_OK;
}

s32 read_sized(x86_decode_state* s, u32 size)
{
    return size == 8 ? read_wide(s) : read_field(s, &s->imm1, size);
}

s32 read_immediate_kind(x86_decode_state* s, u32 kind)
{
    switch (kind) {
    case IMM_8:
        return read_field(s, &s->imm1, 1);
    case IMM_16:
        return read_field(s, &s->imm1, 2);
    case IMM_32:
        return read_field(s, &s->imm1, 4);
    case IMM_64:
        return read_wide(s);
    case IMM_FAR_POINTER:
        // Offset of the operand size (sign-extended), then the selector.
        if (s->operand_size != 2 && s->operand_size != 4)
            return DECODE_NO_BYTES;
        if (remaining(s) < static_cast<s64>(s->operand_size) + 2)
            return DECODE_NO_BYTES;
        read_field(s, &s->imm1, s->operand_size);
        return read_selector(s, &s->imm2);
    case IMM_16_OR_32:
        return read_field(s, &s->imm1, s->operand_size == 2 ? 2 : 4);
    case IMM_OPERAND_SIZE:
        return read_sized(s, s->operand_size);
    default:
        return DECODE_OK;
    }
}

} // namespace

s32 decoder_read_immediates(x86_decode_state* s)
{
    return run_step(s, &s->imm1, s->disp, decoder_read_displacement, [s] {
        s32 r;
        if (s->attrs & ATTR_MEM_OFFSET) {
            r = read_sized(s, s->address_size);
        } else {
            const u32 kind = attr_imm_kind(s->attrs);
            r = read_immediate_kind(s, kind);
            if (r == DECODE_OK && kind != IMM_NONE && (s->attrs & ATTR_SECOND_IMM8))
                r = read_field(s, &s->imm2, 1);
        }
        if (r == DECODE_OK)
            s->imm2.decoded = 1;
        return r;
    });
}

s32 decoder_finish_length(x86_decode_state* s)
{
    if (s->total_length != 0)
        return DECODE_OK;
    const s32 r = s->imm1.decoded ? DECODE_OK : decoder_read_immediates(s);
    if (r != DECODE_OK)
        return r;
    s->total_length = static_cast<u8>(s->cursor - s->start);
    return DECODE_OK;
}

bool decoder_is_rip_relative(x86_decode_state* s)
{
    if (!s->long_mode)
        return false;
    // Decoded afresh from its first byte: the state may hold a failed step,
    // which cannot be resumed, and a displacement or immediate cut short
    // makes the ModRM byte meaningless too.
    x86_decode_state whole;
    if (decoder_decode_instruction(&whole, s->start, static_cast<s32>(s->limit - s->start), 1) != DECODE_OK)
        return false;
    return whole.modrm.nbytes != 0 && (whole.modrm.bytes[0] & 0xC7) == 0x05;
}

} // namespace boot
