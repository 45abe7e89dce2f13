// gen_attr_tables: turns the opcode map (x86-opcode-map.txt) into the
// decoder's attribute tables (boot/guest/insn_attr_tables.cpp).
//
//   gen_attr_tables <map.txt> <output.cpp>
//
// Every form of an opcode gives an attribute word by the rules written at
// the top of the map; the forms under one prefix slot are combined, and an
// opcode with forms under a mandatory prefix gets the prefix-variant bit in
// its no-prefix entry.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MODRM = 1u << 14, DEFAULT64 = 1u << 15, SECOND_IMM8 = 1u << 16,
                   MEM_OFFSET = 1u << 17, PREFIX_VARIANT = 1u << 18, VEX_ALLOWED = 1u << 19,
                   VEX_ONLY = 1u << 20, EVEX_ONLY = 1u << 21;
constexpr int SLOTS = 4;

// Forms of one opcode (or group member) gathered per prefix slot.
struct form_set {
    bool present[SLOTS] = {};
    uint32_t bits[SLOTS] = {};      // OR of every form
    bool all_vex_only[SLOTS] = {};  // every form VEX- or EVEX-only
    bool all_evex_only[SLOTS] = {}; // every form EVEX-only

    void add(int slot, uint32_t attr)
    {
        const bool vex_only = attr & (VEX_ONLY | EVEX_ONLY);
        const bool evex_only = attr & EVEX_ONLY;
        if (!present[slot]) {
            all_vex_only[slot] = vex_only;
            all_evex_only[slot] = evex_only;
        } else {
            all_vex_only[slot] = all_vex_only[slot] && vex_only;
            all_evex_only[slot] = all_evex_only[slot] && evex_only;
        }
        present[slot] = true;
        bits[slot] |= attr & ~(VEX_ONLY | EVEX_ONLY);
    }

    uint32_t entry(int slot) const
    {
        if (!present[slot])
            return slot == 0 && has_variants() ? PREFIX_VARIANT : 0;
        uint32_t a = bits[slot];
        if (all_evex_only[slot])
            a |= EVEX_ONLY;
        else if (all_vex_only[slot])
            a |= VEX_ONLY;
        if (slot == 0 && has_variants())
            a |= PREFIX_VARIANT;
        return a;
    }

    bool has_variants() const { return present[1] || present[2] || present[3]; }
};

const std::array<std::string, 6> map_names = {"primary", "0f", "0f38", "0f3a", "evex5", "evex6"};

struct opcode_map {
    std::array<std::array<form_set, 256>, 6> maps;
    std::map<int, std::array<form_set, 8>> groups;
};

[[noreturn]] void fail(int line, const std::string& why)
{
    std::cerr << "x86-opcode-map.txt:" << line << ": " << why << "\n";
    std::exit(1);
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// "41-47,4a" or "2,4,6" in the given base.
std::vector<int> parse_list(const std::string& s, int base, int limit, int line)
{
    std::vector<int> out;
    for (const std::string& part : split(s, ',')) {
        const auto dash = part.find('-');
        try {
            const int lo = std::stoi(part.substr(0, dash), nullptr, base);
            const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1), nullptr, base);
            if (lo < 0 || hi >= limit || lo > hi)
                fail(line, "bad range " + part);
            for (int v = lo; v <= hi; ++v)
                out.push_back(v);
        } catch (const std::logic_error&) {
            fail(line, "bad number " + part);
        }
    }
    return out;
}

std::vector<int> parse_prefixes(const std::string& s, int line)
{
    std::vector<int> out;
    for (const std::string& p : split(s, ',')) {
        if (p == "-")
            out.push_back(0);
        else if (p == "66")
            out.push_back(1);
        else if (p == "f3")
            out.push_back(2);
        else if (p == "f2")
            out.push_back(3);
        else
            fail(line, "bad prefix " + p);
    }
    return out;
}

// Attribute bits of one operand list in the published notation.
uint32_t operand_bits(const std::string& operands, int line)
{
    uint32_t a = 0;
    int immediates = 0;
    if (operands == "-")
        return 0;
    for (const std::string& op : split(operands, ',')) {
        if (op.empty())
            fail(line, "empty operand");
        const char method = op[0];
        if (method < 'A' || method > 'Z')
            continue; // fixed register or constant
        const std::string size = op.substr(1);
        uint32_t kind = 0;
        switch (method) {
        case 'C': case 'D': case 'E': case 'G': case 'M': case 'N': case 'P':
        case 'Q': case 'R': case 'S': case 'U': case 'V': case 'W':
            a |= MODRM;
            break;
        case 'I':
        case 'J':
            if (size == "b")
                kind = 1;
            else if (size == "w" && method == 'I')
                kind = 2;
            else if (size == "z")
                kind = 6;
            else if (size == "v" && method == 'I')
                kind = 7;
            else
                fail(line, "unknown immediate " + op);
            break;
        case 'L':
            kind = 1; // register number in the high bits of an 8-bit immediate
            break;
        case 'A':
            if (size != "p")
                fail(line, "unknown direct address " + op);
            kind = 5;
            break;
        case 'O':
            a |= MEM_OFFSET;
            break;
        default:
            break; // H, B, X, Y, F, K, T: no byte of their own
        }
        if (kind != 0) {
            if (immediates == 0)
                a |= kind << 11;
            else if (immediates == 1 && kind == 1)
                a |= SECOND_IMM8;
            else
                fail(line, "unsupported immediate combination in " + operands);
            ++immediates;
        }
    }
    return a;
}

uint32_t flag_bits(const std::vector<std::string>& words, size_t first, int line, bool evex_map)
{
    uint32_t a = evex_map ? (VEX_ALLOWED | EVEX_ONLY) : 0;
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto number = [&](size_t skip, int limit) {
            const int v = std::stoi(w.substr(skip));
            if (v < 0 || v >= limit)
                fail(line, "value out of range: " + w);
            return static_cast<uint32_t>(v);
        };
        if (w == "vex")
            a |= VEX_ALLOWED;
        else if (w == "vexonly")
            a |= VEX_ALLOWED | VEX_ONLY;
        else if (w == "evexonly")
            a |= VEX_ALLOWED | EVEX_ONLY;
        else if (w == "d64")
            a |= DEFAULT64;
        else if (w.rfind("grp=", 0) == 0)
            a |= number(4, 32) << 6;
        else if (w.rfind("esc=", 0) == 0)
            a |= number(4, 4) << 4;
        else if (w.rfind("pfx=", 0) == 0)
            a |= number(4, 16);
        else
            fail(line, "unknown flag " + w);
    }
    return a;
}

opcode_map read_map(const char* path)
{
    std::ifstream in(path);
    if (!in)
        fail(0, std::string("cannot open ") + path);
    opcode_map m;
    int current_map = -1, current_group = -1, line_no = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++line_no;
        line = line.substr(0, line.find('#'));
        std::istringstream words_in(line);
        std::vector<std::string> words;
        for (std::string w; words_in >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        if (words[0] == "map") {
            current_map = -1;
            current_group = -1;
            for (size_t i = 0; i < map_names.size(); ++i)
                if (words.size() == 2 && words[1] == map_names[i])
                    current_map = static_cast<int>(i);
            if (current_map < 0)
                fail(line_no, "unknown map");
            continue;
        }
        if (words[0] == "group") {
            current_map = -1;
            current_group = words.size() == 2 ? std::stoi(words[1]) : -1;
            if (current_group < 1 || current_group > 31 || m.groups.count(current_group))
                fail(line_no, "bad or repeated group");
            m.groups[current_group];
            continue;
        }
        if (words.size() < 4)
            fail(line_no, "a form needs opcodes, prefixes, mnemonic and operands");
        const std::vector<int> prefixes = parse_prefixes(words[1], line_no);
        if (current_group > 0) {
            if (words[0][0] != '/')
                fail(line_no, "group member expected");
            const uint32_t attr = operand_bits(words[3], line_no) | flag_bits(words, 4, line_no, false);
            for (int reg : parse_list(words[0].substr(1), 10, 8, line_no))
                for (int slot : prefixes)
                    m.groups[current_group][reg].add(slot, attr);
            continue;
        }
        if (current_map < 0)
            fail(line_no, "form outside a map or group");
        if (current_map == 0 && (prefixes.size() != 1 || prefixes[0] != 0))
            fail(line_no, "the one-byte map has no mandatory prefixes");
        const bool evex_map = map_names[current_map].rfind("evex", 0) == 0;
        const uint32_t attr = operand_bits(words[3], line_no) | flag_bits(words, 4, line_no, evex_map);
        for (int op : parse_list(words[0], 16, 256, line_no))
            for (int slot : prefixes)
                m.maps[current_map][op].add(slot, attr);
    }
    return m;
}

void write_table(std::ostream& out, const std::string& indent, const std::array<uint32_t, 256>& t)
{
    for (int row = 0; row < 256; row += 8) {
        out << indent;
        for (int i = row; i < row + 8; ++i) {
            char cell[16];
            std::snprintf(cell, sizeof cell, "0x%06x,", t[i]);
            out << cell << (i + 1 < row + 8 ? " " : "");
        }
        char note[16];
        std::snprintf(note, sizeof note, " // %02x", row);
        out << note << "\n";
    }
}

void write_tables(const opcode_map& m, std::ostream& out)
{
    static const char* slot_names[SLOTS] = {"no prefix", "0x66", "0xF3", "0xF2"};
    out << "// Generated by tools/opcode-map/gen_attr_tables from x86-opcode-map.txt; do not edit.\n"
           "#include \"guest/insn_attr.h\"\n\nnamespace boot {\n\n"
           "const opcode_attr primary_attr_table[OPCODE_TABLE_SIZE] = {\n";
    std::array<uint32_t, 256> t{};
    for (int op = 0; op < 256; ++op)
        t[op] = m.maps[0][op].entry(0);
    write_table(out, "    ", t);
    out << "};\n\nconst opcode_attr opcode_map_attr_tables[OPCODE_MAP_COUNT][PREFIX_SLOTS][OPCODE_TABLE_SIZE] = {\n";
    for (size_t map = 1; map < map_names.size(); ++map) {
        out << "    { // map " << map_names[map] << "\n";
        for (int slot = 0; slot < SLOTS; ++slot) {
            out << "        { // " << slot_names[slot] << "\n";
            for (int op = 0; op < 256; ++op)
                t[op] = m.maps[map][op].entry(slot);
            write_table(out, "            ", t);
            out << "        },\n";
        }
        out << "    },\n";
    }
    out << "};\n\n";

    std::vector<std::pair<int, int>> slots;
    std::vector<std::array<uint32_t, 8>> tables;
    for (const auto& [group, members] : m.groups) {
        for (int slot = 0; slot < SLOTS; ++slot) {
            bool present = slot == 0;
            for (const form_set& f : members)
                present = present || f.present[slot];
            if (!present)
                continue;
            std::array<uint32_t, 8> g{};
            for (int reg = 0; reg < 8; ++reg)
                g[reg] = members[reg].entry(slot);
            slots.emplace_back(group, slot);
            tables.push_back(g);
        }
    }
    out << "static_assert(GROUP_TABLE_COUNT == " << tables.size() << ");\n\n"
        << "const opcode_attr group_attr_table_data[GROUP_TABLE_COUNT][GROUP_TABLE_SIZE] = {\n";
    for (size_t i = 0; i < tables.size(); ++i) {
        out << "    {";
        for (int reg = 0; reg < 8; ++reg) {
            char cell[16];
            std::snprintf(cell, sizeof cell, "0x%06x%s", tables[i][reg], reg < 7 ? ", " : "");
            out << cell;
        }
        out << "}, // group " << slots[i].first << ", " << slot_names[slots[i].second] << "\n";
    }
    out << "};\n\nconst group_table_slot group_table_slots[GROUP_TABLE_COUNT] = {\n   ";
    for (const auto& [group, slot] : slots)
        out << " {" << group << ", " << slot << "},";
    out << "\n};\n\n} // namespace boot\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: gen_attr_tables <x86-opcode-map.txt> <output.cpp>\n";
        return 2;
    }
    const opcode_map m = read_map(argv[1]);
    std::ostringstream text;
    write_tables(m, text);
    std::ofstream out(argv[2]);
    out << text.str();
    return out ? 0 : 1;
}
