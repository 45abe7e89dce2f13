// The instruction decoder on arbitrary bytes, which end flush against an
// inaccessible page (a read past the buffer faults). A decoded length is
// at most 15 and at most the buffer, and is the sum of the parts found;
// the same bytes with more behind them decode alike, and one byte fewer
// runs out of bytes; asking for the parts step by step, in any order,
// ends in the same instruction.
//
// Input: byte 0 (bits 0-1: mode for the whole decode, 1 or 2 meaning
// 64-bit; bits 2-7: the order of the steps), then the bytes.
#include "fuzz_input.h"
#include "fuzz_support.h"

#include "guest/insn_decoder.h"

namespace {

using namespace fuzz::types;
using boot::x86_decode_state;
using fuzz::check;

s32 decode_at(x86_decode_state& s, const std::string& bytes, s32 length, s32 mode)
{
    fuzz::guarded_copy copy(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
    const s32 r = boot::decoder_decode_instruction(&s, copy.data(), length, mode);
    s.start = s.cursor = s.limit = nullptr; // the copy goes away
    return r;
}

u8 sum_of_parts(const x86_decode_state& s)
{
    return u8(s.emulation_prefix_len + s.legacy_prefixes.nbytes + s.rex.nbytes + s.vex.nbytes + s.opcode.nbytes +
              s.modrm.nbytes + s.sib.nbytes + s.disp.nbytes + s.imm1.nbytes + s.imm2.nbytes);
}

bool same_parts(const x86_decode_state& a, const x86_decode_state& b)
{
    auto same = [](const boot::decode_field& x, const boot::decode_field& y) {
        return x.value == y.value && x.nbytes == y.nbytes;
    };
    return same(a.legacy_prefixes, b.legacy_prefixes) && same(a.rex, b.rex) && same(a.vex, b.vex) &&
           same(a.opcode, b.opcode) && same(a.modrm, b.modrm) && same(a.sib, b.sib) && same(a.disp, b.disp) &&
           same(a.imm1, b.imm1) && same(a.imm2, b.imm2) && a.attrs == b.attrs &&
           a.operand_size == b.operand_size && a.address_size == b.address_size &&
           a.total_length == b.total_length && a.emulation_prefix_len == b.emulation_prefix_len;
}

// The steps asked for in an order the input picks, then the length: on an
// instruction that decodes, every step succeeds and the parts are the same.
void check_steps(const std::string& bytes, s32 mode, u8 order, const x86_decode_state& whole)
{
    using step = s32 (*)(x86_decode_state*);
    const step steps[] = {boot::decoder_read_prefixes, boot::decoder_read_opcode,       boot::decoder_read_modrm,
                          boot::decoder_read_sib,      boot::decoder_read_displacement, boot::decoder_read_immediates};
    fuzz::guarded_copy copy(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
    x86_decode_state s;
    boot::decoder_reset(&s, copy.data(), s32(bytes.size()), mode == 1 || mode == 2);
    for (unsigned i = 0; i < 3; ++i)
        check(steps[(order >> (2 * i)) % 6](&s) == boot::DECODE_OK);
    check(boot::decoder_finish_length(&s) == boot::DECODE_OK);
    check(same_parts(s, whole));
}

int one_input(const u8* data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::input_reader in(data, size);
    const u8 control = in.take<u8>();
    const s32 mode = control & 3;
    const std::string bytes = in.bytes(boot::MAX_INSN_LENGTH + 5);
    const s32 length = s32(bytes.size());

    x86_decode_state s;
    fuzz::guarded_copy copy(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
    const s32 r = boot::decoder_decode_instruction(&s, copy.data(), length, mode);
    check(r == boot::DECODE_OK || r == boot::DECODE_NO_BYTES || r == boot::DECODE_INVALID);
    check(s.start == copy.data() && s.cursor >= s.start && s.cursor <= s.limit);
    check(s.limit - s.start == std::min(length, boot::MAX_INSN_LENGTH));
    // A negative length reads nothing.
    {
        x86_decode_state n;
        check(boot::decoder_decode_instruction(&n, copy.data(), -1 - length, mode) == boot::DECODE_NO_BYTES);
        check(n.limit == n.start && n.cursor == n.start);
    }
    if (r == boot::DECODE_OK) {
        check(s.total_length >= 1 && s.total_length <= boot::MAX_INSN_LENGTH && s.total_length <= length);
        check(s.total_length == sum_of_parts(s));
        const x86_decode_state before = s;
        check(boot::decoder_finish_length(&s) == boot::DECODE_OK && same_parts(s, before));
        check(s.operand_size == 2 || s.operand_size == 4 || s.operand_size == 8);
        check(s.address_size == 2 || s.address_size == 4 || s.address_size == 8);
        check(boot::decoder_is_rip_relative(&s) ==
              (s.long_mode && s.modrm.nbytes != 0 && (s.modrm.bytes[0] & 0xC7) == 0x05));

        // Exactly the instruction's bytes decode alike; one fewer cannot.
        const std::string exact = bytes.substr(0, s.total_length);
        x86_decode_state t;
        check(decode_at(t, exact, s32(exact.size()), mode) == boot::DECODE_OK);
        check(same_parts(s, t));
        // Only the forced-emulation prefix depends on what follows it: without
        // the whole prefix, its first bytes are an instruction of their own.
        if (s.emulation_prefix_len == 0)
            check(decode_at(t, exact.substr(0, exact.size() - 1), s32(exact.size()) - 1, mode) ==
                  boot::DECODE_NO_BYTES);
    }
    // A shorter length given over the same bytes reads only that far.
    if (length > 0) {
        x86_decode_state t;
        const s32 cut = length - 1;
        fuzz::guarded_copy shorter(reinterpret_cast<const u8*>(bytes.data()), fuzz::u64(cut));
        const s32 rt = boot::decoder_decode_instruction(&t, shorter.data(), cut, mode);
        if (r == boot::DECODE_OK && s.total_length <= cut)
            check(rt == boot::DECODE_OK && t.total_length == s.total_length);
    }
    if (r == boot::DECODE_OK)
        check_steps(bytes, mode, control >> 2, s);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    boot::attr_tables_install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) { return one_input(data, size); }
