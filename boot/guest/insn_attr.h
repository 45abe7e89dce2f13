// Instruction attribute words: one 32-bit word per opcode tells the decoder
// everything it needs (prefix kind, escape, group, immediate, ModRM, VEX).
// The read-only tables are generated from tools/opcode-map/x86-opcode-map.txt;
// the decoder reaches them through pointer tables filled at run time, so
// the image stores no pointer in its data.
#pragma once

#include "arch/x86/types.h"

namespace boot {

using opcode_attr = u32;

// Field layout of opcode_attr.
inline constexpr opcode_attr ATTR_PREFIX_MASK = 0xF;
inline constexpr u32 ATTR_ESCAPE_SHIFT = 4;
inline constexpr opcode_attr ATTR_ESCAPE_MASK = 0x3u << ATTR_ESCAPE_SHIFT;
inline constexpr u32 ATTR_GROUP_SHIFT = 6;
inline constexpr opcode_attr ATTR_GROUP_MASK = 0x1Fu << ATTR_GROUP_SHIFT;
inline constexpr u32 ATTR_IMM_SHIFT = 11;
inline constexpr opcode_attr ATTR_IMM_MASK = 0x7u << ATTR_IMM_SHIFT;
inline constexpr opcode_attr ATTR_MODRM = 1u << 14;
inline constexpr opcode_attr ATTR_DEFAULT64 = 1u << 15;
inline constexpr opcode_attr ATTR_SECOND_IMM8 = 1u << 16;
inline constexpr opcode_attr ATTR_MEM_OFFSET = 1u << 17;
inline constexpr opcode_attr ATTR_PREFIX_VARIANT = 1u << 18;
inline constexpr opcode_attr ATTR_VEX_ALLOWED = 1u << 19;
inline constexpr opcode_attr ATTR_VEX_ONLY = 1u << 20;
inline constexpr opcode_attr ATTR_EVEX_ONLY = 1u << 21;

// Prefix ids (bits 3:0).
enum prefix_id : u32 {
    PREFIX_NONE = 0,
    PREFIX_OPSIZE = 1,  // 0x66
    PREFIX_REP = 2,     // 0xF3
    PREFIX_REPNE = 3,   // 0xF2
    PREFIX_LOCK = 4,    // 0xF0
    PREFIX_CS = 5,      // 0x2E
    PREFIX_DS = 6,      // 0x3E
    PREFIX_ES = 7,      // 0x26
    PREFIX_FS = 8,      // 0x64
    PREFIX_GS = 9,      // 0x65
    PREFIX_SS = 10,     // 0x36
    PREFIX_ADSIZE = 11, // 0x67
    PREFIX_REX = 12,    // 0x40..0x4F
    PREFIX_VEX2 = 13,   // 0xC5
    PREFIX_VEX3 = 14,   // 0xC4
    PREFIX_EVEX = 15,   // 0x62
};

// Immediate kinds (bits 13:11).
enum imm_kind : u32 {
    IMM_NONE = 0,
    IMM_8 = 1,
    IMM_16 = 2,
    IMM_32 = 3,
    IMM_64 = 4,
    IMM_FAR_POINTER = 5,
    IMM_16_OR_32 = 6,
    IMM_OPERAND_SIZE = 7,
};

// Escapes (bits 5:4).
enum escape_id : u32 { ESCAPE_NONE = 0, ESCAPE_0F = 1, ESCAPE_0F38 = 2, ESCAPE_0F3A = 3 };

constexpr u32 attr_prefix_id(opcode_attr a) { return a & ATTR_PREFIX_MASK; }
constexpr u32 attr_escape(opcode_attr a) { return (a & ATTR_ESCAPE_MASK) >> ATTR_ESCAPE_SHIFT; }
constexpr u32 attr_group(opcode_attr a) { return (a & ATTR_GROUP_MASK) >> ATTR_GROUP_SHIFT; }
constexpr u32 attr_imm_kind(opcode_attr a) { return (a & ATTR_IMM_MASK) >> ATTR_IMM_SHIFT; }

// Prefix slots: 0 none, 1 0x66, 2 0xF3, 3 0xF2 (also the VEX/EVEX pp field).
inline constexpr u32 PREFIX_SLOTS = 4;
inline constexpr u32 OPCODE_TABLE_SIZE = 256;
inline constexpr u32 GROUP_TABLE_SIZE = 8;
inline constexpr u32 ESCAPE_COUNT = 4;
inline constexpr u32 VEX_MAP_COUNT = 32;
inline constexpr u32 GROUP_COUNT = 32;

// Opcode-map families, each in four prefix variants (20 tables).
enum opcode_map_index : u32 {
    OPCODE_MAP_0F = 0,
    OPCODE_MAP_0F38 = 1,
    OPCODE_MAP_0F3A = 2,
    OPCODE_MAP_EVEX5 = 3,
    OPCODE_MAP_EVEX6 = 4,
    OPCODE_MAP_COUNT = 5,
};

inline constexpr u32 GROUP_TABLE_COUNT = 31;

// Where a group table belongs in group_attr_tables (no pointer: a group id
// and a prefix slot).
struct group_table_slot {
    u8 group;
    u8 prefix_slot;
};

// Generated read-only tables (insn_attr_tables.cpp).
extern const opcode_attr primary_attr_table[OPCODE_TABLE_SIZE];
extern const opcode_attr opcode_map_attr_tables[OPCODE_MAP_COUNT][PREFIX_SLOTS][OPCODE_TABLE_SIZE];
extern const opcode_attr group_attr_table_data[GROUP_TABLE_COUNT][GROUP_TABLE_SIZE];
extern const group_table_slot group_table_slots[GROUP_TABLE_COUNT];

// Run-time pointer tables (zero-initialised; a null pointer is no table).
extern const opcode_attr* escape_attr_tables[ESCAPE_COUNT][PREFIX_SLOTS];
extern const opcode_attr* vex_attr_tables[VEX_MAP_COUNT][PREFIX_SLOTS];
extern const opcode_attr* group_attr_tables[GROUP_COUNT][PREFIX_SLOTS];

// Fills the three pointer tables from the tables' addresses; called once
// before the decoder is first used.
void attr_tables_install();

opcode_attr attr_lookup_primary(u8 opcode);
u32 attr_prefix_slot(u8 prefix);
opcode_attr attr_lookup_escaped(u8 opcode, u32 prefix_slot, opcode_attr escape_attr);
opcode_attr attr_lookup_group(u8 modrm, u32 prefix_slot, opcode_attr group_attr);
opcode_attr attr_lookup_vex_map(u8 opcode, u32 map, u32 pp);

} // namespace boot
