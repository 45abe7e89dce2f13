// Lookups into the instruction attribute tables, and the run-time filling of
// the pointer tables through which the decoder reaches them.
#include "guest/insn_attr.h"

namespace boot {

const opcode_attr* escape_attr_tables[ESCAPE_COUNT][PREFIX_SLOTS];
const opcode_attr* vex_attr_tables[VEX_MAP_COUNT][PREFIX_SLOTS];
const opcode_attr* group_attr_tables[GROUP_COUNT][PREFIX_SLOTS];

namespace {

// VEX/EVEX map number of each opcode-map family; the escapes 1 to 3 are the
// same tables as VEX maps 1 to 3.
constexpr u8 vex_map_of_family[OPCODE_MAP_COUNT] = {1, 2, 3, 5, 6};
constexpr u32 ESCAPE_FAMILIES = 3;

} // namespace

void attr_tables_install()
{
    // Addresses are taken here, in code, so that no pointer sits in the
    // image's initialised data.
    for (u32 family = 0; family < OPCODE_MAP_COUNT; ++family) {
        for (u32 slot = 0; slot < PREFIX_SLOTS; ++slot) {
            const opcode_attr* table = opcode_map_attr_tables[family][slot];
            vex_attr_tables[vex_map_of_family[family]][slot] = table;
            if (family < ESCAPE_FAMILIES)
                escape_attr_tables[family + 1][slot] = table;
        }
    }
    for (u32 i = 0; i < GROUP_TABLE_COUNT; ++i) {
        const group_table_slot where = group_table_slots[i];
        group_attr_tables[where.group][where.prefix_slot] = group_attr_table_data[i];
    }
}

opcode_attr attr_lookup_primary(u8 opcode) { return primary_attr_table[opcode]; }

u32 attr_prefix_slot(u8 prefix)
{
    const u32 id = attr_prefix_id(primary_attr_table[prefix]);
    return id <= PREFIX_REPNE ? id : 0;
}

opcode_attr attr_lookup_escaped(u8 opcode, u32 prefix_slot, opcode_attr escape_attr)
{
    const opcode_attr* const* tables = escape_attr_tables[attr_escape(escape_attr)];
    if (tables[0] == nullptr)
        return 0;
    const opcode_attr plain = tables[0][opcode];
    if ((plain & ATTR_PREFIX_VARIANT) == 0 || prefix_slot == 0 || prefix_slot >= PREFIX_SLOTS)
        return plain;
    return tables[prefix_slot] != nullptr ? tables[prefix_slot][opcode] : 0;
}

opcode_attr attr_lookup_group(u8 modrm, u32 prefix_slot, opcode_attr group_attr)
{
    const opcode_attr base = group_attr & ~ATTR_GROUP_MASK;
    const opcode_attr* const* tables = group_attr_tables[attr_group(group_attr)];
    if (tables[0] == nullptr)
        return base;
    const u32 member = (modrm >> 3) & 7;
    const opcode_attr plain = tables[0][member];
    if ((plain & ATTR_PREFIX_VARIANT) == 0 || prefix_slot == 0 || prefix_slot >= PREFIX_SLOTS)
        return base | plain;
    return tables[prefix_slot] != nullptr ? base | tables[prefix_slot][member] : base;
}

opcode_attr attr_lookup_vex_map(u8 opcode, u32 map, u32 pp)
{
    if (map >= VEX_MAP_COUNT || pp >= PREFIX_SLOTS)
        return 0;
    const opcode_attr* const* tables = vex_attr_tables[map];
    if (tables[0] == nullptr)
        return 0;
    const opcode_attr plain = tables[0][opcode];
    if (attr_group(plain) != 0 || pp == 0)
        return plain;
    // The pp table holds the entry whether or not the plain entry is marked
    // as a prefix variant.
    return tables[pp] != nullptr ? tables[pp][opcode] : 0;
}

} // namespace boot
