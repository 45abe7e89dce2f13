// The attribute tables against an independent transcription: the one-byte
// table row by row, the number of non-zero entries of every opcode-map
// table, the telling entries of the maps and groups, where the group tables
// sit, and the five lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest/insn_attr.h"

namespace {

using boot::opcode_attr;

// The word's fields, written out from its bit layout (not from the header).
constexpr opcode_attr prefix(unsigned id) { return id; }
// The fields do not overlap: the prefix id takes bits 3:0, the escape 5:4, the group 10:6, the
// kind 13:11, and single flags fill 14 to 21. For example group(1) | kind(1) | MODRM is 0x40 +
// 0x800 + 0x4000 = 0x4840.
constexpr opcode_attr escape(unsigned e) { return e << 4; }
constexpr opcode_attr group(unsigned g) { return g << 6; }
// The form of the immediate, as the primary rows show on known opcodes: 1 is one byte (6A), 2 is
// two bytes (C2), 5 is a far pointer (9A), 6 is 16 or 32 bits (05), and 7 may be 64 bits wide (B8
// with REX.W).
constexpr opcode_attr kind(unsigned k) { return k << 11; }
constexpr opcode_attr MODRM = 1u << 14;
constexpr opcode_attr D64 = 1u << 15;
// A second immediate follows the first: ENTER (C8) has two bytes and then one.
constexpr opcode_attr IMM2 = 1u << 16;
constexpr opcode_attr MOFFS = 1u << 17;
// The opcode has other forms under a mandatory prefix; attr_lookup_escaped() goes to the prefix's
// own table where this is set.
constexpr opcode_attr VARIANT = 1u << 18;
constexpr opcode_attr VEX = 1u << 19;
constexpr opcode_attr VEX_ONLY = 1u << 20;
constexpr opcode_attr EVEX_ONLY = 1u << 21;

// Expands a list of hexadecimal opcodes and inclusive ranges, in order: "6A,E0-E3" gives 6A, E0,
// E1, E2 and E3. An empty string gives an empty list, and std::stoi throws on an item that does
// not start with a number.
std::vector<int> opcodes_of(const std::string& list)
{
    std::vector<int> out;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(pos, end - pos);
        const size_t dash = item.find('-');
        const int lo = std::stoi(item.substr(0, dash), nullptr, 16);
        const int hi = dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1), nullptr, 16);
        for (int v = lo; v <= hi; ++v)
            out.push_back(v);
        pos = end + 1;
    }
    return out;
}

struct primary_row {
    opcode_attr attrs;
    const char* opcodes;
};

// The one-byte table as published with the decoder's definition; every
// opcode not listed is 0.
const primary_row primary_rows[] = {
    {MODRM, "00-03,08-0B,10-13,18-1B,20-23,28-2B,30-33,38-3B,63,84-8E,D8-DF"},
    {kind(1), "04,0C,14,1C,24,2C,34,3C,70-7F,A8,B0-B7,CD,D4,D5,E4-E7"},
    {kind(6), "05,0D,15,1D,25,2D,35,3D,68,A9"},
    {escape(1), "0F"},
    {prefix(7), "26"}, {prefix(5), "2E"}, {prefix(10), "36"}, {prefix(6), "3E"},
    {prefix(12), "40-4F"}, {prefix(8), "64"}, {prefix(9), "65"}, {prefix(1), "66"},
    {prefix(11), "67"}, {prefix(4), "F0"}, {prefix(3), "F2"}, {prefix(2), "F3"},
    {D64, "50-5F,9C,9D,C9"},
    {prefix(15) | MODRM, "62"},
    {kind(6) | MODRM, "69"},
    {kind(1) | D64, "6A,E0-E3,EB"},
    {kind(1) | MODRM, "6B"},
    {group(1) | kind(1) | MODRM, "80,82,83"},
    {group(1) | kind(6) | MODRM, "81"},
    {group(2) | MODRM | D64, "8F"},
    {kind(5), "9A,EA"},
    {MOFFS, "A0-A3"},
    {kind(7), "B8-BF"},
    {group(3) | kind(1) | MODRM, "C0,C1"},
    {kind(2) | D64, "C2"},
    {prefix(14) | MODRM, "C4"},
    {prefix(13) | MODRM, "C5"},
    {group(4) | kind(1) | MODRM, "C6"},
    {group(5) | kind(6) | MODRM, "C7"},
    {kind(2) | IMM2, "C8"},
    {kind(2), "CA"},
    {group(3) | MODRM, "D0-D3"},
    {kind(6) | D64, "E8,E9"},
    {group(6) | MODRM, "F6"},
    {group(7) | MODRM, "F7"},
    {group(8) | MODRM, "FE"},
    {group(9) | MODRM, "FF"},
};

TEST(AttrTables, PrimaryTableMatchesThePublishedRows)
{
    opcode_attr expected[256] = {};
    for (const primary_row& row : primary_rows)
        for (int op : opcodes_of(row.opcodes)) {
            // No row's word is 0, so a nonzero slot means an earlier row already claimed this
            // opcode.
            ASSERT_EQ(expected[op], 0u) << "opcode listed twice: " << std::hex << op;
            expected[op] = row.attrs;
        }
    for (int op = 0; op < 256; ++op)
        EXPECT_EQ(boot::primary_attr_table[op], expected[op]) << "opcode 0x" << std::hex << op;
}

struct count_case {
    const char* name;
    unsigned map;
    unsigned counts[4]; // no prefix, 0x66, 0xF3, 0xF2
};

const count_case count_cases[] = {
    {"0f", boot::OPCODE_MAP_0F, {215, 126, 34, 34}},
    {"0f38", boot::OPCODE_MAP_0F38, {187, 179, 35, 17}},
    {"0f3a", boot::OPCODE_MAP_0F3A, {74, 71, 2, 1}},
    {"evex map 5", boot::OPCODE_MAP_EVEX5, {25, 11, 18, 3}},
    {"evex map 6", boot::OPCODE_MAP_EVEX6, {43, 39, 4, 4}},
};

// The counts catch an entry lost from or added to a table. They do not notice a nonzero word with
// a wrong value, which the entry checks below do for selected opcodes.
TEST(AttrTables, EveryOpcodeMapTableHasItsNumberOfEntries)
{
    for (const count_case& c : count_cases)
        for (unsigned slot = 0; slot < 4; ++slot) {
            unsigned n = 0;
            for (opcode_attr a : boot::opcode_map_attr_tables[c.map][slot])
                n += a != 0;
            EXPECT_EQ(n, c.counts[slot]) << c.name << ", prefix slot " << slot;
        }
}

struct entry_case {
    const char* what;
    unsigned map;  // opcode_map_index
    unsigned slot; // prefix slot
    const char* opcodes;
    opcode_attr attrs;
};

// Slots follow the prefix order none, 0x66, 0xF3, 0xF2. A VARIANT word in slot 0 points to entries
// in the other slots: 0F 10 carries it there, and MOVSS is the same opcode in slot 2. CPUID and
// RDTSC have the word 0 because they have no ModRM byte and no immediate.
const entry_case entry_cases[] = {
    {"0F 00 is group 10", 0, 0, "00", group(10) | MODRM},
    {"0F 01 is group 11", 0, 0, "01", group(11) | MODRM},
    {"0F 38 escapes", 0, 0, "38", escape(2)},
    {"0F 3A escapes", 0, 0, "3A", escape(3)},
    {"0F 10-17 have mandatory-prefix forms", 0, 0, "10-17", MODRM | VARIANT | VEX},
    {"0F 77 (EMMS, VZEROUPPER)", 0, 0, "77", VEX},
    {"near Jcc", 0, 0, "80-8F", kind(6) | D64},
    {"PUSH/POP FS/GS", 0, 0, "A0,A1,A8,A9", D64},
    {"CPUID and RDTSC", 0, 0, "A2,31", 0},
    {"0F BA is group 23", 0, 0, "BA", group(23) | kind(1) | MODRM},
    {"0F C7 is group 24", 0, 0, "C7", group(24) | MODRM},
    {"forms only under a prefix", 0, 0, "6C,6D,7A-7D,B8,D0,D6,E6,F0", VARIANT},
    {"EVEX conversions under 0x66", 0, 1, "78-7B", MODRM | VEX | EVEX_ONLY},
    {"shuffles and compares under 0x66", 0, 1, "70,C2,C4-C6", kind(1) | MODRM | VEX},
    {"MOVSS", 0, 2, "10", MODRM | VEX},
    {"ANDN", 1, 0, "F2", MODRM | VEX | VEX_ONLY},
    {"BZHI and BEXTR", 1, 0, "F5,F7", MODRM | VEX | VEX_ONLY | VARIANT},
    {"0F 38 C6 is group 25", 1, 0, "C6", group(25) | MODRM},
    {"0F 38 C7 is group 26", 1, 0, "C7", group(26) | MODRM},
    {"0F 38 F3 is group 27", 1, 0, "F3", group(27) | MODRM},
    {"0F 38 F0/F1 MOVBE, CRC32 under 0xF2", 1, 3, "F0,F1", MODRM},
};

TEST(AttrTables, TellingEntriesOfTheOpcodeMaps)
{
    for (const entry_case& c : entry_cases)
        for (int op : opcodes_of(c.opcodes))
            EXPECT_EQ(boot::opcode_map_attr_tables[c.map][c.slot][op], c.attrs)
                << c.what << ": opcode 0x" << std::hex << op;
}

TEST(AttrTables, EveryThreeByteEntryUnderOx66HasAnImmediateAndModrm)
{
    unsigned entries = 0;
    for (opcode_attr a : boot::opcode_map_attr_tables[boot::OPCODE_MAP_0F3A][1]) {
        if (a == 0)
            continue;
        ++entries;
        // The mask covers the whole three-bit kind field, so any kind other than 1 fails, while
        // other flags such as VEX may differ.
        EXPECT_EQ(a & (kind(7) | MODRM), kind(1) | MODRM);
    }
    // Keeps the loop from passing on an empty table; 71 is also the 0x66 count for 0F 3A in
    // count_cases.
    EXPECT_EQ(entries, 71u);
}

// The group tables in the slots the decoder looks them up in.
struct group_slots_case {
    unsigned group;
    const char* slots; // prefix slots that have a table
};

// An empty string marks a group without tables of its own, whose members share the opcode's word.
// The numbers missing here, 0 and 28 to 31, are expected to have no tables either.
const group_slots_case group_slot_cases[] = {
    {1, ""}, {2, ""}, {3, ""}, {4, "0"}, {5, "0"}, {6, "0"}, {7, "0"}, {8, "0"}, {9, "0"},
    {10, "0"}, {11, "0,2"}, {12, ""}, {13, "0"}, {14, "0"}, {15, "0,2"}, {16, "0,1"},
    {17, "0,1"}, {18, "0,1"}, {19, ""}, {20, ""}, {21, "0,1,2,3"}, {22, ""}, {23, ""},
    {24, "0,1,2"}, {25, "0,1"}, {26, "0,1"}, {27, "0"},
};

class AttrLookups : public ::testing::Test {
protected:
    // Fills the group, escape and VEX pointer tables that the lookups go through. The AttrTables
    // suite reads data that needs no such call, so a test that follows those pointers belongs in
    // this fixture.
    void SetUp() override { boot::attr_tables_install(); }
};

TEST_F(AttrLookups, GroupTablesSitInTheirSlots)
{
    unsigned tables = 0;
    for (unsigned g = 0; g < 32; ++g) {
        std::string expected;
        for (const group_slots_case& c : group_slot_cases)
            if (c.group == g)
                expected = c.slots;
        std::string actual;
        for (unsigned slot = 0; slot < 4; ++slot)
            if (boot::group_attr_tables[g][slot] != nullptr) {
                actual += (actual.empty() ? "" : ",") + std::to_string(slot);
                ++tables;
            }
        EXPECT_EQ(actual, expected) << "group " << g;
    }
    EXPECT_EQ(tables, 31u);
}

TEST_F(AttrLookups, EscapeAndVexMapsShareTheOpcodeMapTables)
{
    for (unsigned slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(boot::escape_attr_tables[0][slot], nullptr);
        for (unsigned e = 1; e < 4; ++e) {
            // The arrays decay to pointers, so this compares addresses: the escape and VEX tables
            // must share the storage rather than hold equal copies. Escape e uses map e - 1, as
            // escape 0 means no escape byte.
            EXPECT_EQ(boot::escape_attr_tables[e][slot], boot::opcode_map_attr_tables[e - 1][slot]);
            EXPECT_EQ(boot::vex_attr_tables[e][slot], boot::opcode_map_attr_tables[e - 1][slot]);
        }
        EXPECT_EQ(boot::vex_attr_tables[5][slot], boot::opcode_map_attr_tables[boot::OPCODE_MAP_EVEX5][slot]);
        EXPECT_EQ(boot::vex_attr_tables[6][slot], boot::opcode_map_attr_tables[boot::OPCODE_MAP_EVEX6][slot]);
        for (unsigned map : {0u, 4u, 7u, 8u, 31u})
            EXPECT_EQ(boot::vex_attr_tables[map][slot], nullptr) << "map " << map;
    }
}

struct member_case {
    const char* what;
    unsigned group;
    unsigned slot;
    // Values of the ModRM byte's reg field, 0 to 7, in the list syntax of opcodes_of().
    const char* members;
    opcode_attr attrs;
};

const member_case member_cases[] = {
    {"TEST Eb,Ib", 6, 0, "0,1", kind(1) | MODRM},
    {"NOT..IDIV Eb", 6, 0, "2-7", MODRM},
    {"TEST Ev,Iz", 7, 0, "0,1", kind(6) | MODRM},
    {"near CALL, JMP, PUSH Ev", 9, 0, "2,4,6", MODRM | D64},
    {"0F 01 /5 differs under 0xF3", 11, 0, "5", VARIANT},
    {"RSTORSSK", 11, 2, "5", MODRM},
    {"VPRORD, VPROLD", 17, 1, "0,1", kind(1) | MODRM | VEX | EVEX_ONLY},
    {"VPSRLD, VPSRAD, VPSLLD", 17, 1, "2,4,6", kind(1) | MODRM | VEX},
    {"BLSR, BLSMSK, BLSI", 27, 0, "1-3", MODRM | VEX | VEX_ONLY},
};

TEST_F(AttrLookups, TellingGroupMembers)
{
    for (const member_case& c : member_cases)
        for (int m : opcodes_of(c.members)) {
            ASSERT_NE(boot::group_attr_tables[c.group][c.slot], nullptr) << c.what;
            EXPECT_EQ(boot::group_attr_tables[c.group][c.slot][m], c.attrs) << c.what << ", member " << m;
        }
}

TEST_F(AttrLookups, EscapedLookupTakesThePrefixTableOnlyForVariants)
{
    const opcode_attr esc0f = boot::primary_attr_table[0x0F];
    // 0F 10 is a VARIANT entry, so 0xF3 (slot 2) selects MOVSS from its own table; without a
    // prefix the slot 0 word comes back with VARIANT still set.
    EXPECT_EQ(boot::attr_lookup_escaped(0x10, 2, esc0f), MODRM | VEX);
    EXPECT_EQ(boot::attr_lookup_escaped(0x10, 0, esc0f), MODRM | VARIANT | VEX);
    // CPUID is no VARIANT, so 0x66 does not lead to the slot 1 table and the plain word 0 is
    // returned.
    EXPECT_EQ(boot::attr_lookup_escaped(0xA2, 1, esc0f), 0u);
    EXPECT_EQ(boot::attr_lookup_escaped(0x10, 0, boot::primary_attr_table[0x90]), 0u) << "no escape";
}

TEST_F(AttrLookups, GroupLookupOfAnOpcodeWithoutTablesKeepsItsOwnWord)
{
    // ModRM 0xC0 has reg 0. For 0xF6 that is TEST, whose table entry adds the one-byte immediate;
    // group 1 has no table, so 0x80 keeps its own kind and ModRM. The group number is gone from
    // both results.
    EXPECT_EQ(boot::attr_lookup_group(0xC0, 0, boot::primary_attr_table[0xF6]), kind(1) | MODRM);
    EXPECT_EQ(boot::attr_lookup_group(0xC0, 0, boot::primary_attr_table[0x80]), kind(1) | MODRM);
    // 0F 01 /5 under 0xF3 (RSTORSSK m64): the group word's ModRM stays.
    EXPECT_EQ(boot::attr_lookup_group(0x28, 2, group(11) | MODRM), MODRM);
}

TEST_F(AttrLookups, VexMapLookupUsesThePpTableDirectly)
{
    EXPECT_EQ(boot::attr_lookup_vex_map(0x58, 4, 0), 0u);
    EXPECT_EQ(boot::attr_lookup_vex_map(0x58, 7, 0), 0u);
    // Map 32 lies past the last index, 31, and pp 4 past the last slot, 3; both must give 0
    // instead of reading beyond the tables.
    EXPECT_EQ(boot::attr_lookup_vex_map(0x58, 32, 0), 0u);
    EXPECT_EQ(boot::attr_lookup_vex_map(0x58, 1, 4), 0u);
    EXPECT_EQ(boot::attr_lookup_vex_map(0x58, 1, 1), MODRM | VEX);
    // A group entry is returned as it is; the group lookup applies pp.
    EXPECT_EQ(boot::attr_lookup_vex_map(0x73, 1, 1), group(18) | MODRM);
}

TEST(AttrTables, PrefixSlotOfTheMandatoryPrefixes)
{
    // 0xF0, 0x2E and 0x67 are prefixes too, but they select no table and map to slot 0, as 0x90
    // does. The slots of the first three bytes equal their pp values in a VEX prefix.
    struct {
        unsigned byte, slot;
    } const cases[] = {{0x66, 1}, {0xF3, 2}, {0xF2, 3}, {0xF0, 0}, {0x2E, 0}, {0x67, 0}, {0x90, 0}, {0x40, 0}};
    for (auto c : cases)
        EXPECT_EQ(boot::attr_prefix_slot(static_cast<boot::u8>(c.byte)), c.slot) << std::hex << c.byte;
    EXPECT_EQ(boot::attr_lookup_primary(0x62), prefix(15) | MODRM);
    EXPECT_EQ(boot::attr_lookup_primary(0xF7), group(7) | MODRM);
    EXPECT_EQ(boot::attr_lookup_primary(0xD6), 0u);
}

TEST(AttrTables, NoWordUsesTheReservedBits)
{
    // Bit 21, EVEX_ONLY, is the highest one in use, so a shift by 22 leaves just the unassigned
    // bits.
    auto check = [](opcode_attr a) { EXPECT_EQ(a >> 22, 0u); };
    for (opcode_attr a : boot::primary_attr_table)
        check(a);
    for (const auto& family : boot::opcode_map_attr_tables)
        for (const auto& table : family)
            for (opcode_attr a : table)
                check(a);
    // Walks the group data directly instead of through group_attr_tables, whose slots may be null
    // and are filled by attr_tables_install().
    for (const auto& table : boot::group_attr_table_data)
        for (opcode_attr a : table)
            check(a);
}

} // namespace
