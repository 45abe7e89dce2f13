// gen_attr_tables on small maps: the operand letters, the combination of
// forms, the prefix-variant bit, EVEX maps, group tables and their slots,
// and the refusal of malformed lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

// One generator run read back as numbers. The vectors stay empty when the run fails or writes
// nothing, so a test has to assert the status before it indexes them.
struct generated {
    // The raw result of std::system, where 0 means that the generator ran and exited with success.
    int status = -1;
    std::vector<unsigned> primary;                    // 256
    std::vector<unsigned> maps;                       // 5 x 4 x 256
    std::vector<unsigned> groups;                     // n x 8
    // Entry i names the group and prefix slot of the i-th run of eight words in groups.
    std::vector<std::pair<unsigned, unsigned>> slots; // (group, prefix slot)

    // Families follow each other, each with four prefix slots (0 none, 1 66, 2 F3, 3 F2) of 256
    // opcodes. Family 0 is the 0F map and family 4 is evex6, so map(4, 0, 0x13) reads word 16 *
    // 256 + 19 = 4115. at() throws on a short table instead of reading past its end.
    unsigned map(unsigned family, unsigned slot, unsigned op) const { return maps.at((family * 4 + slot) * 256 + op); }
};

// Collects the table words in text order, so a word's position in the result is its table index.
// Only lower-case words of six hex digits match, which is the form the generator has to print.
std::vector<unsigned> words_in(const std::string& text)
{
    std::vector<unsigned> out;
    static const std::regex word("0x([0-9a-f]{6})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
        out.push_back(static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 16)));
    return out;
}

// Writes the map text to a scratch file, runs the generator on it and cuts the C++ it produced
// into its tables by searching for the array names.
generated generate(const std::string& map_text)
{
    const test_support::scratch_dir scratch;
    generated g;
    const std::string map_path = scratch / "map.txt", out_path = scratch / "out.cpp";
    // The temporary stream is closed at the end of this statement, so the map is on disk before
    // the generator reads it.
    std::ofstream(map_path) << map_text;
    // Error output is discarded because the malformed maps are expected to fail.
    const std::string cmd = std::string("'") + GEN_ATTR_TABLES + "' " + map_path + " " + out_path + " 2>/dev/null";
    g.status = std::system(cmd.c_str());
    std::stringstream text;
    text << std::ifstream(out_path).rdbuf();
    const std::string s = text.str();
    if (g.status != 0 || s.empty())
        return g;
    // The cuts below rely on the arrays being written in this order, with the primary table ahead
    // of the first name. If a name is absent, a later substr throws std::out_of_range.
    const size_t maps_at = s.find("opcode_map_attr_tables"), groups_at = s.find("group_attr_table_data"),
                 slots_at = s.find("group_table_slots[");
    g.primary = words_in(s.substr(0, maps_at));
    g.maps = words_in(s.substr(maps_at, groups_at - maps_at));
    g.groups = words_in(s.substr(groups_at, slots_at - groups_at));
    static const std::regex slot(R"(\{(\d+), (\d)\})");
    const std::string tail = s.substr(slots_at);
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), slot); it != std::sregex_iterator(); ++it)
        g.slots.emplace_back(std::stoul((*it)[1].str()), std::stoul((*it)[2].str()));
    return g;
}

// The attribute bits as the generator must emit them; a change to the word layout has to be
// repeated here.
constexpr unsigned MODRM = 1u << 14, D64 = 1u << 15, IMM2 = 1u << 16, MOFFS = 1u << 17, VARIANT = 1u << 18,
                   VEX = 1u << 19, VEX_ONLY = 1u << 20, EVEX_ONLY = 1u << 21;
// The immediate kind fills the three bits below MODRM: kind(7) is 0x3800 and MODRM is 0x4000.
// MODRM | kind(1) is therefore 0x4800.
constexpr unsigned kind(unsigned k) { return k << 11; }

TEST(OpcodeMapGenerator, OperandLettersGiveModrmAndImmediates)
{
    struct {
        const char* operands;
        unsigned attrs;
    } const cases[] = {
        {"Cd", MODRM}, {"Dd", MODRM}, {"Ev", MODRM}, {"Gv", MODRM}, {"Mq", MODRM}, {"Nq", MODRM},
        {"Pq", MODRM}, {"Qq", MODRM}, {"Rd", MODRM}, {"Sw", MODRM}, {"Ux", MODRM}, {"Vx", MODRM},
        {"Wx", MODRM}, {"al,Ib", kind(1)}, {"Jb", kind(1)}, {"Iw", kind(2)}, {"Iz", kind(6)},
        {"Jz", kind(6)}, {"Iv", kind(7)}, {"Ap", kind(5)}, {"al,Ob", MOFFS}, {"Ov,rax", MOFFS},
        {"Iw,Ib", kind(2) | IMM2}, {"Vx,Hx,Wx,Lx", MODRM | kind(1)}, {"Xb,Yb", 0}, {"Fv", 0},
        {"By,Ey", MODRM}, {"-", 0}, {"dx,eax", 0},
    };
    // Each case becomes one line whose opcode is its index in the array. The 28 cases take 00 to
    // 1b, clear of the fixed lines at f0 to f2.
    std::string map = "map primary\n";
    unsigned op = 0;
    for (const auto& c : cases) {
        char line[64];
        std::snprintf(line, sizeof line, "%02x - insn %s\n", op++, c.operands);
        map += line;
    }
    const generated g = generate(map + "f0 - push reg d64\nf1 - pfx - pfx=11\nf2 - esc - esc=3\n");
    ASSERT_EQ(g.status, 0);
    // The table is full size although the map defines few opcodes.
    ASSERT_EQ(g.primary.size(), 256u);
    for (unsigned i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(g.primary[i], cases[i].attrs) << cases[i].operands;
    EXPECT_EQ(g.primary[0xF0], D64);
    // A pfx value sits in the lowest bits and an esc value starts at bit 4, so esc=3 reads back as
    // 48.
    EXPECT_EQ(g.primary[0xF1], 11u);
    EXPECT_EQ(g.primary[0xF2], 3u << 4);
}

// Lines that share an opcode and a prefix merge into one word, while different prefixes keep
// separate words. The variant bit goes only into the no-prefix word, to tell a reader of that word
// that a prefixed form has other attributes or is the only one.
TEST(OpcodeMapGenerator, FormsCombinePerPrefixSlot)
{
    const generated g = generate("map 0f\n"
                                 "41 - kandw Vk,Hk,Uk vexonly\n"
                                 "41 - cmovno Gv,Ev\n"
                                 "42 - kandnw Vk,Hk,Uk vexonly\n"
                                 "43 66 vcvt Vx,Wx evexonly\n"
                                 "44 - a Vx,Wx vexonly\n"
                                 "44 - b Vx,Wx evexonly\n"
                                 "45 f2 c Vx,Wx,Ib vex\n"
                                 "45 - d Pq,Qq\n"
                                 "46 -,66,f2 bsf Gv,Ev\n"
                                 "46 f3 tzcnt Gv,Ev\n"
                                 "map evex6\n"
                                 "13 - e Vx,Wx\n");
    ASSERT_EQ(g.status, 0);
    ASSERT_EQ(g.maps.size(), 5u * 4 * 256);
    EXPECT_EQ(g.map(0, 0, 0x41), MODRM | VEX) << "a legacy form keeps the opcode decodable without VEX";
    EXPECT_EQ(g.map(0, 0, 0x42), MODRM | VEX | VEX_ONLY);
    EXPECT_EQ(g.map(0, 0, 0x43), VARIANT) << "no form without a prefix";
    EXPECT_EQ(g.map(0, 1, 0x43), MODRM | VEX | EVEX_ONLY);
    EXPECT_EQ(g.map(0, 0, 0x44), MODRM | VEX | VEX_ONLY) << "VEX- and EVEX-only forms: VEX-only";
    EXPECT_EQ(g.map(0, 0, 0x45), MODRM | VARIANT);
    // The immediate belongs to the F2 form alone: this word is 0x84800, while the no-prefix word
    // above has no immediate kind.
    EXPECT_EQ(g.map(0, 3, 0x45), MODRM | VEX | kind(1));
    // A prefix without a form of its own stays zero; it does not inherit the no-prefix form.
    EXPECT_EQ(g.map(0, 2, 0x45), 0u);
    // One line with "-,66,f2" fills three slots, and the F3 line fills the fourth.
    for (unsigned slot = 0; slot < 4; ++slot)
        EXPECT_EQ(g.map(0, slot, 0x46), MODRM | (slot == 0 ? VARIANT : 0)) << slot;
    EXPECT_EQ(g.map(4, 0, 0x13), MODRM | VEX | EVEX_ONLY) << "EVEX maps are EVEX-only";
}

// A group gets a table of eight words, indexed by member number, for each prefix slot that one of
// its lines names. Members can be given as a range (/0-1) or a list (/2,4).
TEST(OpcodeMapGenerator, GroupTablesExistForTheSlotsTheirMembersUse)
{
    const generated g = generate("group 6\n"
                                 "/0-1 - test Eb,Ib\n"
                                 "/2 66 x Ux,Ib vex\n"
                                 "group 9\n"
                                 "/2,4 - call Ev d64\n"
                                 "/7 f3 y -\n");
    ASSERT_EQ(g.status, 0);
    const std::vector<std::pair<unsigned, unsigned>> slots = {{6, 0}, {6, 1}, {9, 0}, {9, 2}};
    ASSERT_EQ(g.slots, slots);
    ASSERT_EQ(g.groups.size(), 4u * 8);
    // Member 2 exists only under 66, so its no-prefix word holds nothing but the variant bit.
    const std::vector<unsigned> g6 = {MODRM | kind(1), MODRM | kind(1), VARIANT, 0, 0, 0, 0, 0};
    const std::vector<unsigned> g6_66 = {0, 0, MODRM | kind(1) | VEX, 0, 0, 0, 0, 0};
    const std::vector<unsigned> g9 = {0, 0, MODRM | D64, 0, MODRM | D64, 0, 0, VARIANT};
    // The F3 member has no operands and so no attributes. Its table is still emitted, which means
    // that the slot list, not a nonzero word, shows whether a table exists.
    const std::vector<unsigned> g9_f3 = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned>(g.groups.begin(), g.groups.begin() + 8), g6);
    EXPECT_EQ(std::vector<unsigned>(g.groups.begin() + 8, g.groups.begin() + 16), g6_66);
    EXPECT_EQ(std::vector<unsigned>(g.groups.begin() + 16, g.groups.begin() + 24), g9);
    EXPECT_EQ(std::vector<unsigned>(g.groups.begin() + 24, g.groups.end()), g9_f3);
}

// Each map breaks one rule, and the generator must answer with a failing exit status rather than
// skip the line.
TEST(OpcodeMapGenerator, MalformedLinesAreRefused)
{
    const char* const maps[] = {
        "map primary\n00 - a Ex frob\n",         // unknown flag
        "map primary\n00 - a Ix\n",              // unknown immediate
        "map primary\n00 66 a Ev\n",             // mandatory prefix in the one-byte map
        "map 0f\n100 - a Ev\n",                  // opcode out of range
        "map 0f\n10 67 a Ev\n",                  // not a mandatory prefix
        "map 0f\n10 - a\n",                      // no operands column
        "00 - a Ev\n",                           // outside a map
        "group 32\n/0 - a Ev\n",                 // no such group
        "group 4\n/8 - a Ev\n",                  // no such member
        "map 0f\n10 - a Iz,Iz\n",                // two full immediates
        "map sideways\n",                        // unknown map
    };
    for (const char* m : maps)
        EXPECT_NE(generate(m).status, 0) << m;
}

} // namespace
