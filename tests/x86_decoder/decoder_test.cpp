// The decoder on hand-worked instructions: prefixes and their slots, REX
// placement, VEX/EVEX in both modes, forced-emulation prefixes, every
// addressing form, every immediate kind, the limits and the result codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guest/insn_decoder.h"
#include "hex_bytes.h"

namespace {

using boot::x86_decode_state;

// The mode argument of decoder_decode_instruction, which takes 1 and 2 as 64-bit code and 0 as
// 32-bit code.
constexpr int LONG = 1, COMPAT = 0;

// One row of the table below, run as a test of its own. The name becomes part of the gtest name,
// so it has to be unique and may hold only letters, digits and underscores.
struct length_case {
    const char* name;
    int mode;
    const char* bytes;
    // Since -1 is the marker for the whole row, a test of a negative length needs another value,
    // such as the -5 of negative_length_reads_nothing.
    int given; // length handed to the decoder; -1: all the bytes
    // 0 for a decoded instruction; -61 when it cannot be completed within the given bytes and the
    // 15-byte limit, and also for a far pointer under REX.W; -22 when the opcode and its prefixes
    // do not go together.
    int result;
    int length; // expected total length when result is 0
};

// Bytes behind a decoded instruction stay unread, so a row may be longer than its expected length:
// F0 2E 3E 26 fill the four prefix slots, 64 is taken as the opcode, and the length is 5 with 90
// left over. At the upper limit, eleven 66 prefixes, 81 C0 and a two-byte immediate make 11 + 2 +
// 2 = 15 and still decode, while eleven prefixes, 48 B8 and eight immediate bytes do not fit and
// give -61.
const length_case length_cases[] = {
    {"repeated_opsize_prefix", LONG, "66 66 66 90", -1, 0, 4},
    {"fifth_distinct_prefix_is_the_opcode", LONG, "F0 2E 3E 26 64 90", -1, 0, 5},
    {"movss_after_two_prefixes", LONG, "66 F3 0F 10 C1", -1, 0, 5},
    {"mov_imm64_with_rex_w", LONG, "48 B8 01 02 03 04 05 06 07 08", -1, 0, 10},
    {"opsize_after_rex_is_the_opcode", LONG, "48 66 90", -1, 0, 2},
    {"xen_emulation_prefix_then_cpuid", LONG, "0F 0B 78 65 6E 0F A2", -1, 0, 7},
    {"qhx_emulation_prefix_then_rdtsc", LONG, "0F 0B 71 68 78 0F 31", -1, 0, 7},
    {"emulation_prefix_cut_by_the_limit_is_ud2", LONG, "0F 0B 78 65", -1, 0, 2},
    {"vzeroupper_long_mode", LONG, "C5 F8 77", -1, 0, 3},
    {"vzeroupper_32bit", COMPAT, "C5 F8 77", -1, 0, 3},
    {"les_in_32bit_code", COMPAT, "C4 00", -1, 0, 2},
    {"lds_with_disp8_in_32bit_code", COMPAT, "C5 40 10", -1, 0, 3},
    {"bound_in_32bit_code", COMPAT, "62 00", -1, 0, 2},
    {"vex_only_andn_without_vex", LONG, "0F 38 F2 C0", -1, -22, 0},
    {"evex_only_conversion_under_c4", LONG, "C4 E1 79 78 C0", -1, -22, 0},
    {"evex_only_conversion_under_evex", LONG, "62 F1 7D 48 78 C0", -1, 0, 6},
    {"vex_map_0_has_no_table", LONG, "C4 E0 79 10 C0", -1, -22, 0},
    {"vex_map_4_has_no_table", LONG, "C4 E4 79 10 C0", -1, -22, 0},
    {"vex_group_member_that_is_not_vex", LONG, "C5 F8 AE 00", -1, -22, 0},
    {"vex_group_member_vpsrld", LONG, "C5 F9 72 D0 05", -1, 0, 5},
    {"vex_undefined_group_10", LONG, "C5 F8 00 C0", -1, -22, 0},
    {"vex_opcode_without_vex_form", LONG, "C5 F8 A2", -1, -22, 0},
    {"three_of_five_bytes", COMPAT, "B8 01 02 03 04", 3, -61, 0},
    {"empty_buffer", LONG, "", -1, -61, 0},
    {"negative_length_reads_nothing", LONG, "90", -5, -61, 0},
    {"prefix_only", LONG, "66", -1, -61, 0},
    {"rex_only", LONG, "48", -1, -61, 0},
    {"escape_at_the_end", LONG, "66 0F", -1, -61, 0},
    {"three_byte_escape_at_the_end", LONG, "0F 38", -1, -61, 0},
    {"vex_cut_after_one_byte", LONG, "C4", -1, -61, 0},
    {"vex3_cut_after_two_bytes", LONG, "C4 E2", -1, -61, 0},
    {"evex_cut_after_three_bytes", LONG, "62 F1 7C", -1, -61, 0},
    {"modrm_missing", LONG, "8B", -1, -61, 0},
    {"sib_missing", LONG, "8B 04", -1, -61, 0},
    {"disp32_cut", LONG, "8B 80 00 00", -1, -61, 0},
    {"imm_cut", LONG, "81 C0 01 02 03", -1, -61, 0},
    {"sixteen_bytes_is_too_long", LONG, "66 66 66 66 66 66 66 66 66 66 66 48 B8 01 02 03 04 05 06 07 08", -1, -61, 0},
    {"fifteen_bytes_fit", LONG, "66 66 66 66 66 66 66 66 66 66 66 81 C0 01 02", -1, 0, 15},
    {"longer_buffers_are_cut_to_fifteen", LONG, "90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90", 17, 0, 1},
    // The instructions the #VC handler emulates.
    {"cpuid", LONG, "0F A2", -1, 0, 2},
    {"rdtsc", LONG, "0F 31", -1, 0, 2},
    {"rdtscp", LONG, "0F 01 F9", -1, 0, 3},
    {"in_al_imm8", LONG, "E4 80", -1, 0, 2},
    {"out_imm8_eax", LONG, "E7 71", -1, 0, 2},
    {"in_ax_dx", LONG, "66 ED", -1, 0, 2},
    {"rep_insw", LONG, "F3 66 6D", -1, 0, 3},
    {"rep_outsb_with_segment_override", LONG, "F3 2E 6E", -1, 0, 3},
    {"outsd_addr32_rex_w", LONG, "67 48 6F", -1, 0, 3},
    // Addressing forms.
    {"sib_with_disp8", LONG, "8B 44 24 08", -1, 0, 4},
    {"sib_base5_mod0_disp32", LONG, "8B 04 25 00 10 00 00", -1, 0, 7},
    {"sib_base5_mod1_disp8", LONG, "8B 44 25 08", -1, 0, 4},
    {"disp32_mod2", LONG, "8B 80 00 10 00 00", -1, 0, 6},
    {"rip_relative", LONG, "8B 05 00 10 00 00", -1, 0, 6},
    {"register_operand_mod3", LONG, "8B C0", -1, 0, 2},
    {"addr16_disp16_rm6", COMPAT, "67 8B 06 34 12", -1, 0, 5},
    {"addr16_mod2_disp16", COMPAT, "67 8B 87 34 12", -1, 0, 5},
    {"addr16_mod1_disp8", COMPAT, "67 8B 46 08", -1, 0, 4},
    {"addr16_rm4_has_no_sib", COMPAT, "67 8B 04", -1, 0, 3},
    {"addr32_in_long_mode_keeps_sib", LONG, "67 8B 04 24", -1, 0, 4},
    // Immediate kinds.
    {"imm8", LONG, "6A 7F", -1, 0, 2},
    {"imm16_ret", LONG, "C2 08 00", -1, 0, 3},
    {"imm16_or_32_with_opsize", LONG, "66 05 01 02", -1, 0, 4},
    {"imm16_or_32_with_rex_w_stays_32", LONG, "48 05 01 02 03 04", -1, 0, 6},
    {"imm_operand_size_16", LONG, "66 B8 01 02", -1, 0, 4},
    {"imm_operand_size_32", COMPAT, "B8 01 02 03 04", -1, 0, 5},
    {"far_pointer_32", COMPAT, "9A 01 02 03 04 05 06", -1, 0, 7},
    {"far_pointer_16", COMPAT, "66 EA 01 02 03 04", -1, 0, 6},
    {"far_pointer_with_rex_w", LONG, "48 9A 01 02 03 04 05 06", -1, -61, 0},
    {"enter_two_immediates", LONG, "C8 10 00 01", -1, 0, 4},
    {"moffs64", LONG, "A1 01 02 03 04 05 06 07 08", -1, 0, 9},
    {"moffs32_addr32", LONG, "67 A1 01 02 03 04", -1, 0, 6},
    {"moffs16_32bit_addr16", COMPAT, "67 A1 01 02", -1, 0, 4},
    {"near_call_ignores_opsize_in_long_mode", LONG, "66 E8 01 02 03 04", -1, 0, 6},
    {"near_call_with_opsize_in_32bit", COMPAT, "66 E8 01 02", -1, 0, 4},
    {"group_f6_test_imm8", LONG, "F6 C0 01", -1, 0, 3},
    {"group_f6_not_has_no_imm", LONG, "F6 D0", -1, 0, 2},
    {"group_f7_test_imm32", LONG, "F7 C0 01 02 03 04", -1, 0, 6},
    {"three_byte_map_imm8", LONG, "66 0F 3A 0F C1 08", -1, 0, 6},
    {"vex3_three_byte_map_imm8", LONG, "C4 E3 79 0F C1 08", -1, 0, 6},
    {"evex_map5_fp16", LONG, "62 F5 7C 48 58 C1", -1, 0, 6},
    {"evex_map6_fp16", LONG, "62 F6 7D 48 98 C1", -1, 0, 6},
    {"rstorssk_under_f3", LONG, "F3 0F 01 28", -1, 0, 4},
    {"bsf_with_opsize", LONG, "66 0F BC C0", -1, 0, 4},
};

class DecoderLength : public ::testing::TestWithParam<length_case> {
protected:
    // Decoding depends on the attribute tables, so they go in before the first case runs, once for
    // the whole suite.
    static void SetUpTestSuite() { boot::attr_tables_install(); }
};

TEST_P(DecoderLength, ResultAndLength)
{
    const length_case& c = GetParam();
    const std::vector<boot::u8> bytes = test_hex::parse(c.bytes);
    // A negative length other than -1 goes to the decoder unchanged, while the buffer below is
    // clamped to zero bytes. Its data() may then be null, so the decoder has to test the length
    // before it touches the pointer.
    const int given = c.given == -1 ? static_cast<int>(bytes.size()) : c.given;
    // Copy into a buffer of exactly `given` bytes, so that a read past the
    // limit trips the address sanitizer.
    std::vector<boot::u8> buffer(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), given > 0 ? given : 0));
    // The state starts out indeterminate, so the decoder itself must set the fields that are
    // checked below, attrs on the error path included.
    x86_decode_state s;
    const int r = boot::decoder_decode_instruction(&s, buffer.data(), given, c.mode);
    EXPECT_EQ(r, c.result);
    // Rows that fail carry 0 as their length, which promises nothing about total_length after an
    // error.
    if (c.result == 0) {
        EXPECT_EQ(s.total_length, c.length);
    }
    // A refused encoding must leave no attribute bits behind. Nothing is checked after -61, so
    // attrs should not be relied on for a cut instruction.
    if (c.result == -22) {
        EXPECT_EQ(s.attrs, 0u);
    }
}

// The generator names the test after its row, so a failure shows the row's name instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Cases, DecoderLength, ::testing::ValuesIn(length_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixture for the tests that look into the decoded state. The tables are installed before each
// test, so a test picked out with a filter runs as it does in the full suite.
class Decoder : public ::testing::Test {
protected:
    void SetUp() override { boot::attr_tables_install(); }

    // Decodes the whole hex text and returns the state by value. A wrong result is a non-fatal
    // failure, so the test goes on with the state as it is. The state keeps pointers into bytes_,
    // which the next call replaces: an older state may still be read for its values, but must not
    // be handed to the decoder again.
    x86_decode_state decode(const char* hex, int mode, int expect = 0)
    {
        bytes_ = test_hex::parse(hex);
        x86_decode_state s;
        EXPECT_EQ(boot::decoder_decode_instruction(&s, bytes_.data(), static_cast<int>(bytes_.size()), mode), expect)
            << hex;
        return s;
    }

    // A member and not a local of decode(), so that the returned state's pointers stay valid and a
    // test can step through the same bytes again.
    std::vector<boot::u8> bytes_;
};

// As a rule, slots 0 to 2 hold distinct prefixes in the order they first appear, and slot 3 holds
// the last prefix read, which selects the opcode table. With fewer than four distinct prefixes,
// slot 3 repeats one from an earlier slot, and 0 marks an unused slot.
void expect_slots(const x86_decode_state& s, boot::u8 a, boot::u8 b, boot::u8 c, boot::u8 d)
{
    EXPECT_EQ(s.legacy_prefixes.bytes[0], a);
    EXPECT_EQ(s.legacy_prefixes.bytes[1], b);
    EXPECT_EQ(s.legacy_prefixes.bytes[2], c);
    EXPECT_EQ(s.legacy_prefixes.bytes[3], d);
}

TEST_F(Decoder, RepeatedPrefixIsCountedAndSwitchesOnce)
{
    const auto s = decode("66 66 66 90", LONG);
    // nbytes counts the bytes consumed and not the slots in use, because the instruction length is
    // built from it: 3 + 1 = 4.
    EXPECT_EQ(s.legacy_prefixes.nbytes, 3);
    EXPECT_EQ(s.operand_size, 2);
    expect_slots(s, 0x66, 0, 0, 0x66);
    EXPECT_EQ(s.opcode.bytes[0], 0x90);
}

TEST_F(Decoder, FourDistinctPrefixesAreHeld)
{
    const auto s = decode("F0 2E 3E 26 64 90", LONG);
    EXPECT_EQ(s.legacy_prefixes.nbytes, 4);
    expect_slots(s, 0xF0, 0x2E, 0x3E, 0x26);
    // 64 is a prefix too, but with the four slots taken it ends the scan and is stored as the
    // opcode.
    EXPECT_EQ(s.opcode.bytes[0], 0x64);
}

TEST_F(Decoder, LastPrefixSelectsTheMandatoryPrefixTable)
{
    const auto s = decode("66 F3 0F 10 C1", LONG);
    // 66 and F3 select different instructions for 0F 10. F3 comes last and is copied to slot 3, so
    // the lookup uses the F3 entry; an attrs value from the 66 entry would mean that the first
    // prefix had won.
    expect_slots(s, 0x66, 0xF3, 0, 0xF3);
    EXPECT_EQ(s.attrs, boot::ATTR_MODRM | boot::ATTR_VEX_ALLOWED);
    EXPECT_EQ(s.opcode.nbytes, 2);
    EXPECT_EQ(s.modrm.bytes[0], 0xC1);
}

TEST_F(Decoder, LastPrefixDisplacesTheFourthWhenItRepeatsAnEarlierOne)
{
    const auto s = decode("66 F3 2E 3E 66 90", LONG);
    // After 66 F3 2E 3E the slots are full, with 3E in slot 3. The second 66 is now the last
    // prefix but already sits in slot 0, so the two change places: 3E goes to slot 0 and 66 to
    // slot 3. No prefix is lost, and the table lookup can go on reading slot 3. The repeat is
    // still counted, hence nbytes 5 and a length of 5 + 1 = 6.
    expect_slots(s, 0x3E, 0xF3, 0x2E, 0x66);
    EXPECT_EQ(s.legacy_prefixes.nbytes, 5);
    EXPECT_EQ(s.operand_size, 2);
    EXPECT_EQ(s.total_length, 6);
}

TEST_F(Decoder, RexWWidensTheImmediate)
{
    const auto s = decode("48 B8 01 02 03 04 05 06 07 08", LONG);
    EXPECT_EQ(s.operand_size, 8);
    EXPECT_EQ(s.rex.bytes[0], 0x48);
    // An eight-byte immediate is split into two little-endian halves, low in imm1 and high in
    // imm2. The values are signed, so code that joins them has to zero-extend the low half first,
    // or its top bit would spill into the high half.
    EXPECT_EQ(static_cast<boot::u32>(s.imm1.value), 0x04030201u);
    EXPECT_EQ(static_cast<boot::u32>(s.imm2.value), 0x08070605u);
    EXPECT_EQ(s.imm1.nbytes, 4);
    EXPECT_EQ(s.imm2.nbytes, 4);
}

TEST_F(Decoder, RexIsAnOpcodeIn32BitCode)
{
    const auto s = decode("48 B8 01 02 03 04", COMPAT);
    // Outside 64-bit mode 48 is DEC EAX, complete in one byte; B8 already belongs to the next
    // instruction.
    EXPECT_EQ(s.total_length, 1);
    EXPECT_EQ(s.rex.nbytes, 0);
    EXPECT_EQ(s.opcode.bytes[0], 0x48);
}

TEST_F(Decoder, LegacyPrefixAfterRexIsTheOpcode)
{
    const auto s = decode("48 66 90", LONG);
    EXPECT_EQ(s.rex.bytes[0], 0x48);
    // A REX prefix counts only directly before the opcode, so nothing after it is scanned as a
    // legacy prefix. The length is 1 + 1 = 2, and 90 is left unread.
    EXPECT_EQ(s.opcode.bytes[0], 0x66);
    EXPECT_EQ(s.total_length, 2);
}

TEST_F(Decoder, ForcedEmulationPrefixIsSkipped)
{
    const auto s = decode("0F 0B 78 65 6E 0F A2", LONG);
    // 0F 0B is UD2 by itself and becomes a prefix only together with 78 65 6E. The five bytes are
    // kept out of the opcode field but count in the length: 5 + 2 = 7.
    EXPECT_EQ(s.emulation_prefix_len, 5);
    EXPECT_EQ(s.opcode.nbytes, 2);
    EXPECT_EQ(s.opcode.bytes[0], 0x0F);
    EXPECT_EQ(s.opcode.bytes[1], 0xA2);
    EXPECT_EQ(s.total_length, 7);
}

TEST_F(Decoder, TwoByteVexKeepsItsByteWithoutBit7)
{
    const auto s = decode("C5 F8 77", LONG);
    EXPECT_EQ(s.vex.nbytes, 2);
    EXPECT_EQ(s.vex.bytes[0], 0xC5);
    EXPECT_EQ(s.vex.bytes[1], 0xF8);
    // A three-byte VEX has W in bit 7 of its last byte, while the two-byte form has a register bit
    // there and no W. The copy in bytes[2] drops that bit, F8 & 7F = 78, so code that reads W,
    // vector length and prefix from bytes[2] works for both forms. nbytes stays 2 because the copy
    // is not part of the instruction.
    EXPECT_EQ(s.vex.bytes[2], 0x78);
    EXPECT_EQ(s.attrs, boot::ATTR_VEX_ALLOWED);
}

TEST_F(Decoder, VexWAndEvexWGiveOperandSize8OnlyInLongMode)
{
    // W is bit 7 of the third byte: clear in 79, set in F9. It has to be ignored in 32-bit code,
    // where F8 still gives operand size 4.
    EXPECT_EQ(decode("C4 E2 79 F7 C0", LONG).operand_size, 4) << "SHLX, W clear";
    EXPECT_EQ(decode("C4 E2 F9 F7 C0", LONG).operand_size, 8) << "SHLX, W set";
    EXPECT_EQ(decode("C4 E2 F8 F2 C0", LONG).operand_size, 8);
    EXPECT_EQ(decode("C4 E2 F8 F2 C0", COMPAT).operand_size, 4);
    EXPECT_EQ(decode("62 F1 FD 48 10 C1", LONG).operand_size, 8);
    EXPECT_EQ(decode("62 F1 7C 48 10 C1", LONG).operand_size, 4);
}

TEST_F(Decoder, Default64OperandSizeSurvivesOpsize)
{
    EXPECT_EQ(decode("66 8F C0", LONG).operand_size, 8);
    EXPECT_EQ(decode("66 8F C0", COMPAT).operand_size, 2);
    EXPECT_EQ(decode("66 50", LONG).operand_size, 8);
    // The ModRM reg field decides within opcode FF: D0 is 11 010 000, member 2, a near call with a
    // 64-bit default; C0 is 11 000 000, member 0, which follows the 66 prefix down to 2. The
    // default therefore has to come from the group member and not from the opcode alone.
    EXPECT_EQ(decode("66 FF D0", LONG).operand_size, 8) << "near call through a register";
    EXPECT_EQ(decode("66 FF C0", LONG).operand_size, 2) << "INC has no 64-bit default";
}

TEST_F(Decoder, AddressSizePrefixSwitches)
{
    EXPECT_EQ(decode("67 90", LONG).address_size, 4);
    EXPECT_EQ(decode("67 90", COMPAT).address_size, 2);
    EXPECT_EQ(decode("90", LONG).address_size, 8);
    // Switching on each copy would cancel out, 4 to 2 and back to 4.
    EXPECT_EQ(decode("67 67 90", COMPAT).address_size, 2) << "a repeat switches nothing";
}

TEST_F(Decoder, ParticipantsOfTheInstruction)
{
    const auto s = decode("F3 67 65 48 C7 84 91 80 00 00 00 78 56 34 12", LONG);
    // 84 is mod 2, rm 4, which calls for a SIB byte and a four-byte displacement. The parts add up
    // to the limit exactly: 4 prefix bytes, opcode, ModRM, SIB, 4 and 4 make 15. The displacement
    // 80 00 00 00 stays positive, as only a lone 80 byte would be sign-extended to -128.
    EXPECT_EQ(s.modrm.bytes[0], 0x84);
    EXPECT_EQ(s.sib.bytes[0], 0x91);
    EXPECT_EQ(s.disp.value, 0x80);
    EXPECT_EQ(s.disp.nbytes, 4);
    EXPECT_EQ(s.imm1.value, 0x12345678);
    EXPECT_EQ(s.address_size, 4);
    EXPECT_EQ(s.total_length, 15);
    const auto neg = decode("83 40 F0 FF", LONG);
    EXPECT_EQ(neg.disp.value, -16) << "disp8 sign-extended";
    EXPECT_EQ(neg.imm1.value, -1) << "imm8 sign-extended";
    const auto far = decode("66 9A 34 12 78 56", COMPAT);
    EXPECT_EQ(far.imm1.value, 0x1234);
    EXPECT_EQ(far.imm2.value, 0x5678);
    const auto enter = decode("C8 00 01 FF", LONG);
    // ENTER has a 16-bit immediate followed by an 8-bit one: 00 01 is 0x100, and FF is extended to
    // -1.
    EXPECT_EQ(enter.imm1.value, 0x100);
    EXPECT_EQ(enter.imm2.value, -1);
    EXPECT_EQ(enter.imm2.nbytes, 1);
}

TEST_F(Decoder, RipRelativeOnlyInLongMode)
{
    auto s = decode("8B 05 00 10 00 00", LONG);
    // 05 is mod 0, rm 5, which means RIP plus disp32 in 64-bit code but a plain absolute disp32 in
    // 32-bit code. 45 has the same rm with mod 1, so it is rbp plus disp8, and 0F A2 has no ModRM
    // byte at all.
    EXPECT_TRUE(boot::decoder_is_rip_relative(&s));
    s = decode("8B 05 00 10 00 00", COMPAT);
    EXPECT_FALSE(boot::decoder_is_rip_relative(&s));
    s = decode("8B 45 00", LONG);
    EXPECT_FALSE(boot::decoder_is_rip_relative(&s));
    s = decode("0F A2", LONG);
    EXPECT_FALSE(boot::decoder_is_rip_relative(&s));
    s = decode("0F 38 F2 05 00 00 00 00", LONG, -22);
    EXPECT_FALSE(boot::decoder_is_rip_relative(&s)) << "decoding error";
}

// Any decoding error, also one after the ModRM step, means "not
// RIP-relative", whether the state comes from a full decode or from steps.
TEST_F(Decoder, RipRelativeIsFalseOnEveryDecodingError)
{
    struct Case {
        const char* name;
        const char* bytes;
        int result;
        bool rip_relative;
    };
    const Case cases[] = {
        {"whole_disp32", "8B 05 11 22 33 44", 0, true},
        {"disp32_cut_short", "8B 05 11 22 33", -61, false},
        {"imm32_cut_short", "C7 05 11 22 33 44 01 02", -61, false},
        {"modrm_missing", "8B", -61, false},
        {"vex_only_opcode_without_vex", "0F 38 F2 05 00 00 00 00", -22, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This call also fills bytes_, so it must come before the stepwise decode below, which
        // reads the same bytes.
        auto s = decode(c.bytes, LONG, c.result);
        EXPECT_EQ(boot::decoder_is_rip_relative(&s), c.rip_relative);
        x86_decode_state partial;
        boot::decoder_reset(&partial, bytes_.data(), static_cast<int>(bytes_.size()), 1);
        (void)boot::decoder_read_modrm(&partial);
        // In imm32_cut_short the ModRM byte and the displacement are whole, and just the immediate
        // lacks two of its four bytes. The answer must still be false here, so the query cannot
        // rest on the ModRM byte alone but has to take the rest of the instruction into account.
        EXPECT_EQ(boot::decoder_is_rip_relative(&partial), c.rip_relative) << "after the ModRM step only";
    }
}

// Only a far pointer's offset is sign-extended; its selector is a segment
// number, taken zero-extended.
TEST_F(Decoder, FarPointerSelectorIsZeroExtended)
{
    struct Case {
        const char* name;
        const char* bytes;
        boot::s32 offset;
        boot::s32 selector;
    };
    const Case cases[] = {
        {"jmp_far_32_selector_f000", "EA 78 56 34 12 00 F0", 0x12345678, 0xF000},
        {"call_far_32_selector_8000", "9A 00 00 00 80 00 80", boot::s32(0x80000000u), 0x8000},
        {"jmp_far_16_selector_ffff_offset_negative", "66 EA 00 80 FF FF", -0x8000, 0xFFFF},
        {"call_far_16_selector_below_8000", "66 9A 34 12 FF 7F", 0x1234, 0x7FFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = decode(c.bytes, COMPAT);
        // The operand size sets the width of the offset: under 66, 00 80 is a 16-bit offset and
        // becomes -0x8000, while the selector FF FF behind it must stay 0xFFFF and not turn into
        // -1.
        EXPECT_EQ(s.imm1.value, c.offset);
        EXPECT_EQ(s.imm2.value, c.selector);
        // The selector has two bytes in both forms; only the offset shrinks under 66.
        EXPECT_EQ(s.imm2.nbytes, 2);
    }
}

TEST_F(Decoder, StepsDecodeOnlyWhatTheyNeed)
{
    const auto bytes = test_hex::parse("66 0F 3A 0F C1 08");
    x86_decode_state s;
    boot::decoder_reset(&s, bytes.data(), static_cast<int>(bytes.size()), 2);
    EXPECT_EQ(s.long_mode, 1);
    EXPECT_EQ(boot::decoder_read_modrm(&s), 0);
    EXPECT_TRUE(s.legacy_prefixes.decoded && s.opcode.decoded && s.modrm.decoded);
    EXPECT_FALSE(s.sib.decoded || s.disp.decoded || s.imm1.decoded);
    // The cursor stands behind 66, 0F 3A 0F and C1. total_length stays 0 until
    // decoder_finish_length has read the remaining immediate byte.
    EXPECT_EQ(s.cursor - s.start, 5);
    EXPECT_EQ(s.total_length, 0);
    EXPECT_EQ(boot::decoder_finish_length(&s), 0);
    EXPECT_EQ(s.total_length, 6);
    // A finished step returns success without moving the cursor, so callers may repeat steps in
    // any order and the bytes are not consumed twice.
    EXPECT_EQ(boot::decoder_read_prefixes(&s), 0) << "already decoded";
    EXPECT_EQ(s.cursor - s.start, 6);
}

TEST_F(Decoder, ModeNumbersOfTheTwoEntries)
{
    const auto bytes = test_hex::parse("90");
    x86_decode_state s;
    boot::decoder_reset(&s, bytes.data(), 1, 0);
    EXPECT_EQ(s.long_mode, 0);
    EXPECT_EQ(s.address_size, 4);
    // decoder_reset takes a non-zero mode such as 7 as 64-bit and stores it as 1, whereas
    // decoder_decode_instruction below accepts just 1 and 2, and treats 3 and -1 like 0.
    boot::decoder_reset(&s, bytes.data(), 1, 7);
    EXPECT_EQ(s.long_mode, 1);
    EXPECT_EQ(s.address_size, 8);
    for (int mode : {1, 2}) {
        ASSERT_EQ(boot::decoder_decode_instruction(&s, bytes.data(), 1, mode), 0);
        EXPECT_EQ(s.long_mode, 1) << mode;
    }
    for (int mode : {0, 3, -1}) {
        ASSERT_EQ(boot::decoder_decode_instruction(&s, bytes.data(), 1, mode), 0);
        EXPECT_EQ(s.long_mode, 0) << mode;
    }
}

TEST_F(Decoder, EncodingErrorClearsAttrs)
{
    const auto s = decode("F2 0F 6F C1", LONG, -22);
    EXPECT_EQ(s.attrs, 0u) << "VMOVDQU8 exists only under EVEX";
    // Opcode 0F 41 is shared with mask-register instructions under VEX. The legacy form must not
    // be refused along with them, neither plain nor after 66.
    const auto k = decode("0F 41 C1", LONG);
    EXPECT_EQ(k.total_length, 3) << "CMOVNO without VEX";
    const auto k66 = decode("66 0F 41 C1", LONG);
    EXPECT_EQ(k66.total_length, 4) << "CMOVNO with operand-size prefix";
}

TEST_F(Decoder, LimitIsFifteenBytes)
{
    // The buffer really holds 20 bytes, so the limit of 15 comes from the decoder and not from the
    // data.
    std::vector<boot::u8> bytes(20, 0x90);
    x86_decode_state s;
    ASSERT_EQ(boot::decoder_decode_instruction(&s, bytes.data(), 20, 1), 0);
    EXPECT_EQ(s.limit - s.start, 15);
}

} // namespace
