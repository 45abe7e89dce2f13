// Seeded structured probes for the differential test against objdump, and
// the classification of every difference by the decoder's own rules.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "objdump_listing.h"

namespace fuzz {

inline constexpr unsigned PROBE_BYTES = 15;
// Each probe is followed by 15 one-byte NOPs: whatever objdump makes of the
// probe's tail ends inside them, so the next probe starts on an instruction
// boundary.
inline constexpr unsigned PROBE_STRIDE = 30;

using probe_bytes = std::array<std::uint8_t, PROBE_BYTES>;

// The opcode space a probe draws from: legacy maps 0 (one-byte), 1 (0F),
// 2 (0F 38) and 3 (0F 3A); VEX and EVEX by map and pp.
enum class encoding : std::uint8_t { legacy, vex, evex };

struct probe {
    probe_bytes bytes;
    unsigned opcode_at; // where the opcode byte is (after prefixes, escapes or VEX)
    encoding kind;
    std::uint8_t map;
    std::uint8_t pp;
};

unsigned opcode_space(const probe& p);

// One probe per opcode of every opcode space, in a few plain forms, for
// learning from objdump which opcodes it knows.
std::vector<probe> discovery_probes();

// Opcodes objdump decodes, by opcode space.
struct known_opcodes {
    std::vector<std::vector<std::uint8_t>> by_space;
    void add(const probe& p);
};

// Random legacy prefixes, REX, VEX/EVEX, map, opcode, ModRM and tail bytes.
class probe_source {
public:
    probe_source(std::uint64_t seed, bool long_mode);
    ~probe_source();
    probe_source(const probe_source&) = delete;
    probe_source& operator=(const probe_source&) = delete;

    probe next();
    // The same prefixes and map with a new opcode byte (mostly one objdump
    // knows) and new bytes after it, for a probe objdump could not decode.
    void redraw(probe* p, const known_opcodes& known);

private:
    class generator;
    generator* g_;
};

// The decoder's result on one probe.
struct outcome {
    int result;
    int length;
    std::uint32_t attrs;
};

enum class verdict {
    agree,
    not_compared,       // objdump cannot decode it either
    emulation_prefix,   // forced-emulation signature: skipped as a prefix
    five_prefixes,      // a fifth distinct legacy prefix is read as the opcode
    prefix_after_rex,   // REX is honoured only right before the opcode or VEX
    last_prefix_wins,   // the last legacy prefix alone picks the mandatory-prefix table
    register_modrm,     // MOV CR/DR: the processor ignores mod, the tables do not
    fwait,              // objdump joins FWAIT to the next x87 instruction, dropping a REX
    vex_only,           // VEX/EVEX-only opcode under a legacy (or VEX) encoding
    undefined_opcode,   // no form in the map (objdump knows one)
    unexplained,
};
inline constexpr unsigned VERDICT_COUNT = 11;
const char* verdict_name(verdict v);

verdict classify(const probe_bytes& bytes, bool long_mode, const outcome& ours,
                 const objdump_listing::instruction& theirs);

} // namespace fuzz
