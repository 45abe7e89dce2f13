#include "fuzz_probes.h"

#include <algorithm>
#include <random>

#include "guest/insn_attr.h"
#include "guest/insn_decoder.h"

namespace fuzz {

namespace {

constexpr std::uint8_t legacy_prefix_bytes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0xF0, 0x66, 0x67, 0xF2, 0xF3};

bool is_legacy_prefix(std::uint8_t b)
{
    for (std::uint8_t p : legacy_prefix_bytes)
        if (p == b)
            return true;
    return false;
}
bool is_rex(std::uint8_t b, bool long_mode) { return long_mode && (b & 0xF0) == 0x40; }

} // namespace

class probe_source::generator {
public:
    generator(std::uint64_t seed, bool long_mode) : rng_(seed), long_mode_(long_mode) {}

    void redraw(probe* p, const known_opcodes& known)
    {
        for (unsigned i = p->opcode_at; i < PROBE_BYTES; ++i)
            p->bytes[i] = byte();
        const unsigned space = opcode_space(*p);
        if (space < known.by_space.size() && !known.by_space[space].empty() && percent() < 90) {
            const auto& ops = known.by_space[space];
            p->bytes[p->opcode_at] = ops[rng_() % ops.size()];
        }
    }

    probe next()
    {
        bytes_.clear();
        if (percent() < 1) {
            const auto& sig = boot::emulation_prefixes[byte() & 1];
            bytes_.insert(bytes_.end(), sig, sig + boot::EMULATION_PREFIX_LENGTH);
        }
        legacy_prefixes();
        if (long_mode_ && percent() < 30) {
            bytes_.push_back(0x40 | (byte() & 0xF));
            if (percent() < 4)
                bytes_.push_back(percent() < 50 ? legacy_prefix() : 0x40 | (byte() & 0xF));
        }
        opcode();
        probe p;
        for (unsigned i = 0; i < PROBE_BYTES; ++i)
            p.bytes[i] = i < bytes_.size() ? bytes_[i] : byte();
        p.opcode_at = std::min(opcode_at_, PROBE_BYTES - 1);
        p.kind = kind_;
        p.map = map_;
        p.pp = pp_;
        return p;
    }

private:
    unsigned percent() { return static_cast<unsigned>(rng_() % 100); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }

    std::uint8_t legacy_prefix()
    {
        const unsigned r = percent();
        if (r < 25)
            return 0x66;
        if (r < 40)
            return 0xF3;
        if (r < 55)
            return 0xF2;
        if (r < 65)
            return 0x67;
        return legacy_prefix_bytes[rng_() % 7];
    }

    void legacy_prefixes()
    {
        const unsigned r = percent();
        const unsigned n = r < 45 ? 0 : r < 75 ? 1 : r < 88 ? 2 : r < 94 ? 3 : r < 97 ? 4 : 5 + (byte() & 1);
        for (unsigned i = 0; i < n; ++i)
            bytes_.push_back(legacy_prefix());
    }

    // Map bits of VEX/EVEX: mostly the defined maps.
    std::uint8_t vex_map(bool evex)
    {
        static constexpr std::uint8_t vex_maps[] = {1, 2, 3}, evex_maps[] = {1, 2, 3, 5, 6};
        if (percent() < 5)
            return byte() & (evex ? 0x07 : 0x1F);
        return evex ? evex_maps[rng_() % 5] : vex_maps[rng_() % 3];
    }

    // Outside long mode a VEX/EVEX prefix needs bits 7:6 of its second byte.
    std::uint8_t vex_second(std::uint8_t low)
    {
        std::uint8_t b = static_cast<std::uint8_t>((byte() & 0xE0) | low);
        if (!long_mode_ && percent() < 85)
            b |= 0xC0;
        return b;
    }

    // 0x66 as the last legacy prefix (before any REX), where it selects the
    // table.
    void mandatory_opsize()
    {
        size_t at = bytes_.size();
        while (at > 0 && is_rex(bytes_[at - 1], long_mode_))
            --at;
        bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(at), 0x66);
    }

    // W, vvvv, L and pp of a VEX prefix; vvvv mostly unused (1111), pp mostly
    // 0x66 in the three-byte maps.
    std::uint8_t vex_payload(bool three_byte_map = false)
    {
        std::uint8_t b = byte();
        if (percent() < 50)
            b |= 0x78;
        if (three_byte_map && percent() < 60)
            b = static_cast<std::uint8_t>((b & 0xFC) | 1);
        return b;
    }

    void opcode()
    {
        const unsigned r = percent();
        kind_ = encoding::legacy;
        pp_ = 0;
        if (r < 35) {
            map_ = 0;
            bytes_.push_back(byte());
        } else if (r < 60) {
            map_ = 1;
            bytes_.insert(bytes_.end(), {0x0F, byte()});
        } else if (r < 78) {
            map_ = r < 70 ? 2 : 3;
            // Most three-byte opcodes exist only under 0x66.
            if (percent() < 65)
                mandatory_opsize();
            bytes_.insert(bytes_.end(), {0x0F, r < 70 ? std::uint8_t(0x38) : std::uint8_t(0x3A), byte()});
        } else if (r < 85) {
            const std::uint8_t b1 = long_mode_ || percent() < 15 ? vex_payload() : vex_payload() | 0x80;
            bytes_.insert(bytes_.end(), {0xC5, b1, byte()});
            kind_ = encoding::vex, map_ = 1, pp_ = b1 & 3;
        } else if (r < 93) {
            const std::uint8_t map = vex_map(false), b2 = vex_payload(map >= 2);
            bytes_.insert(bytes_.end(), {0xC4, vex_second(map), b2, byte()});
            kind_ = encoding::vex, map_ = map, pp_ = b2 & 3;
        } else {
            // EVEX: P0 bit 3 clear and P1 bit 2 set, as the format requires,
            // now and then broken.
            // L'L is mostly a defined vector length.
            std::uint8_t p0 = vex_second(vex_map(true)) & 0xF7;
            std::uint8_t p1 = vex_payload(true) | 0x04;
            std::uint8_t p2 = byte();
            if (percent() < 5)
                p0 ^= 0x08;
            if (percent() < 5)
                p1 ^= 0x04;
            if ((p2 & 0x60) == 0x60 && percent() < 90)
                p2 &= 0xBF;
            bytes_.insert(bytes_.end(), {0x62, p0, p1, p2, byte()});
            kind_ = encoding::evex, map_ = p0 & 7, pp_ = p1 & 3;
        }
        opcode_at_ = static_cast<unsigned>(bytes_.size() - 1);
    }

    std::mt19937_64 rng_;
    bool long_mode_;
    std::vector<std::uint8_t> bytes_;
    unsigned opcode_at_ = 0;
    encoding kind_ = encoding::legacy;
    std::uint8_t map_ = 0, pp_ = 0;
};

unsigned opcode_space(const probe& p)
{
    // Legacy maps share one space each; VEX maps 0-31 and EVEX maps 0-7 by pp.
    switch (p.kind) {
    case encoding::legacy:
        return p.map;
    case encoding::vex:
        return 4 + (p.map & 0x1F) * 4 + p.pp;
    default:
        return 4 + 128 + (p.map & 7) * 4 + p.pp;
    }
}

void known_opcodes::add(const probe& p)
{
    const unsigned space = opcode_space(p);
    if (by_space.size() <= space)
        by_space.resize(space + 1);
    auto& ops = by_space[space];
    const std::uint8_t op = p.bytes[p.opcode_at];
    if (std::find(ops.begin(), ops.end(), op) == ops.end())
        ops.push_back(op);
}

std::vector<probe> discovery_probes()
{
    std::vector<probe> out;
    auto emit = [&](std::initializer_list<std::uint8_t> head, encoding kind, unsigned map, unsigned pp) {
        for (unsigned op = 0; op < 256; ++op)
            for (std::uint8_t modrm : {0x00, 0xC0}) {
                probe p{};
                unsigned n = 0;
                for (std::uint8_t b : head)
                    p.bytes[n++] = b;
                p.opcode_at = n;
                p.bytes[n++] = static_cast<std::uint8_t>(op);
                p.bytes[n++] = modrm;
                p.kind = kind, p.map = static_cast<std::uint8_t>(map), p.pp = static_cast<std::uint8_t>(pp);
                out.push_back(p);
            }
    };
    for (std::uint8_t prefix : {0x00, 0x66, 0xF3, 0xF2}) {
        // 0x00 stands for no prefix: an ADD whose ModRM is the opcode under
        // test would hide it, so the no-prefix forms use a harmless 0x3E.
        const std::uint8_t first = prefix == 0 ? 0x3E : prefix;
        emit({first}, encoding::legacy, 0, 0);
        emit({first, 0x0F}, encoding::legacy, 1, 0);
        emit({first, 0x0F, 0x38}, encoding::legacy, 2, 0);
        emit({first, 0x0F, 0x3A}, encoding::legacy, 3, 0);
    }
    const std::uint8_t rxb = 0xE0; // inverted R, X, B: no extension (also valid in 32-bit code)
    for (unsigned pp = 0; pp < 4; ++pp)
        for (unsigned w = 0; w < 2; ++w) {
            for (unsigned map = 1; map <= 3; ++map)
                for (unsigned l = 0; l < 2; ++l)
                    emit({0xC4, static_cast<std::uint8_t>(rxb | map),
                          static_cast<std::uint8_t>(w << 7 | 0x78 | l << 2 | pp)},
                         encoding::vex, map, pp);
            for (unsigned map : {1u, 2u, 3u, 5u, 6u})
                for (std::uint8_t p2 : {0x08, 0x48})
                    emit({0x62, static_cast<std::uint8_t>(0xF0 | map), static_cast<std::uint8_t>(w << 7 | 0x7C | pp), p2},
                         encoding::evex, map, pp);
        }
    return out;
}

probe_source::probe_source(std::uint64_t seed, bool long_mode) : g_(new generator(seed, long_mode)) {}
probe_source::~probe_source() { delete g_; }
probe probe_source::next() { return g_->next(); }
void probe_source::redraw(probe* p, const known_opcodes& known) { g_->redraw(p, known); }

namespace {

// The leading run of legacy prefixes and REX bytes.
struct prefix_run {
    unsigned length = 0;
    unsigned distinct_legacy = 0; // in the legacy bytes before the first REX
    bool prefix_after_rex = false;
    unsigned mandatory_mask = 0; // bit 0: 66, bit 1: F3, bit 2: F2
    std::uint8_t last_legacy = 0;
};

prefix_run scan(const probe_bytes& p, bool long_mode)
{
    prefix_run run;
    bool seen[256] = {};
    bool rex_seen = false;
    for (; run.length < PROBE_BYTES; ++run.length) {
        const std::uint8_t b = p[run.length];
        if (is_rex(b, long_mode)) {
            run.prefix_after_rex = run.prefix_after_rex || rex_seen;
            rex_seen = true;
            continue;
        }
        if (!is_legacy_prefix(b))
            break;
        run.prefix_after_rex = run.prefix_after_rex || rex_seen;
        if (!rex_seen && !seen[b]) {
            seen[b] = true;
            ++run.distinct_legacy;
        }
        run.mandatory_mask |= b == 0x66 ? 1 : b == 0xF3 ? 2 : b == 0xF2 ? 4 : 0;
        if (!rex_seen)
            run.last_legacy = b;
    }
    // REX before a VEX or EVEX prefix.
    if (rex_seen && run.length < PROBE_BYTES && is_rex(p[run.length - 1], long_mode)) {
        const std::uint8_t b = p[run.length];
        run.prefix_after_rex = run.prefix_after_rex || b == 0xC4 || b == 0xC5 || b == 0x62;
    }
    return run;
}

bool starts_with_emulation_prefix(const probe_bytes& p)
{
    for (const auto& sig : boot::emulation_prefixes) {
        bool match = true;
        for (unsigned i = 0; i < boot::EMULATION_PREFIX_LENGTH; ++i)
            match = match && p[i] == sig[i];
        if (match)
            return true;
    }
    return false;
}

// Why a probe with a VEX or EVEX prefix at `at` was refused: the opcode is
// EVEX-only (under C4/C5), or has no VEX form in the map at all. Without
// such a prefix the refusal can only come from a VEX-/EVEX-only mark.
verdict vex_refusal(const probe_bytes& p, unsigned at, bool long_mode)
{
    const std::uint8_t first = p[at];
    const bool vex = (first == 0xC4 || first == 0xC5 || first == 0x62) && at + 4 < PROBE_BYTES &&
                     (long_mode || (p[at + 1] & 0xC0) == 0xC0);
    if (!vex)
        return verdict::vex_only;
    unsigned map, pp, opcode;
    if (first == 0xC5) {
        map = 1, pp = p[at + 1] & 3, opcode = p[at + 2];
    } else if (first == 0xC4) {
        map = p[at + 1] & 0x1F, pp = p[at + 2] & 3, opcode = p[at + 3];
    } else {
        map = p[at + 1] & 7, pp = p[at + 2] & 3, opcode = p[at + 4];
    }
    const std::uint32_t attrs = boot::attr_lookup_vex_map(static_cast<std::uint8_t>(opcode), map, pp);
    if ((attrs & boot::ATTR_EVEX_ONLY) && first != 0x62)
        return verdict::vex_only;
    // No entry, or (pp 0) an entry that only says the forms need a prefix.
    if (attrs == 0 || attrs == boot::ATTR_PREFIX_VARIANT)
        return verdict::undefined_opcode;
    // A group member under VEX: undefined when the group table has nothing
    // VEX-encodable for it.
    const unsigned modrm_at = at + (first == 0xC5 ? 3 : first == 0xC4 ? 4 : 5);
    if (boot::attr_group(attrs) != 0 && modrm_at < PROBE_BYTES) {
        const std::uint32_t member = boot::attr_lookup_group(p[modrm_at], pp, attrs);
        if ((member & boot::ATTR_VEX_ALLOWED) == 0)
            return verdict::undefined_opcode;
    }
    // The map has the opcode but not for VEX: a missing form would hide here.
    return verdict::unexplained;
}

// The probe with its legacy prefixes reordered so that the mandatory prefix
// objdump takes (the last 0xF3/0xF2, else 0x66) is the last one.
probe_bytes reordered(const probe_bytes& p)
{
    unsigned end = 0;
    while (end < PROBE_BYTES && is_legacy_prefix(p[end]))
        ++end;
    auto is_rep = [](std::uint8_t b) { return b == 0xF3 || b == 0xF2; };
    const bool has_rep = std::any_of(p.begin(), p.begin() + end, is_rep);
    probe_bytes q = p;
    unsigned n = 0;
    auto copy_if = [&](auto keep) {
        for (unsigned i = 0; i < end; ++i)
            if (keep(p[i]))
                q[n++] = p[i];
    };
    if (has_rep) {
        copy_if([](std::uint8_t b) { return b == 0x66; });
        copy_if([&](std::uint8_t b) { return b != 0x66 && !is_rep(b); });
        copy_if(is_rep);
    } else {
        copy_if([](std::uint8_t b) { return b != 0x66; });
        copy_if([](std::uint8_t b) { return b == 0x66; });
    }
    return q;
}

outcome decode(const probe_bytes& p, bool long_mode)
{
    boot::x86_decode_state s;
    const int r = boot::decoder_decode_instruction(&s, p.data(), PROBE_BYTES, long_mode ? 1 : 0);
    return {r, s.total_length, s.attrs};
}

unsigned popcount(unsigned v) { return static_cast<unsigned>(__builtin_popcount(v)); }

} // namespace

const char* verdict_name(verdict v)
{
    static const char* const names[VERDICT_COUNT] = {
        "agree", "not compared (objdump: bad)", "forced-emulation prefix", "more than four prefixes",
        "prefix after REX", "last prefix wins", "MOV CR/DR with mod not 3", "FWAIT",
        "VEX-/EVEX-only opcode", "undefined opcode", "unexplained"};
    return names[static_cast<unsigned>(v)];
}

verdict classify(const probe_bytes& p, bool long_mode, const outcome& ours, const objdump_listing::instruction& theirs)
{
    if (objdump_listing::is_bad(theirs))
        return verdict::not_compared;
    if (ours.result == 0 && static_cast<std::uint64_t>(ours.length) == theirs.length)
        return verdict::agree;
    if (starts_with_emulation_prefix(p))
        return verdict::emulation_prefix;
    const prefix_run run = scan(p, long_mode);
    if (run.distinct_legacy > boot::MAX_LEGACY_PREFIXES)
        return verdict::five_prefixes;
    if (run.prefix_after_rex)
        return verdict::prefix_after_rex;
    const unsigned at = run.length;
    const bool escaped = at + 2 < PROBE_BYTES && p[at] == 0x0F;
    // objdump takes any 0x66/0xF3/0xF2 of the instruction as its mandatory
    // prefix; the tables are chosen by the last legacy prefix byte alone.
    const bool last_is_mandatory = run.last_legacy == 0x66 || run.last_legacy == 0xF3 || run.last_legacy == 0xF2;
    if (escaped && run.mandatory_mask != 0 && (popcount(run.mandatory_mask) >= 2 || !last_is_mandatory)) {
        // With the prefixes reordered, objdump's table is the decoder's too:
        // the lengths then agree, or differ for one of the other reasons.
        const probe_bytes q = reordered(p);
        if (q != p) {
            const outcome again = decode(q, long_mode);
            const verdict v = classify(q, long_mode, again, theirs);
            return v == verdict::agree ? verdict::last_prefix_wins : v;
        }
    }
    if (escaped && p[at + 1] >= 0x20 && p[at + 1] <= 0x23 && (p[at + 2] >> 6) != 3) {
        // objdump (like the processor) reads the ModRM as mod 3.
        probe_bytes q = p;
        q[at + 2] |= 0xC0;
        const verdict v = classify(q, long_mode, decode(q, long_mode), theirs);
        return v == verdict::agree ? verdict::register_modrm : v;
    }
    if (p[at] == 0x9B)
        return verdict::fwait;
    if (ours.result == boot::DECODE_INVALID) {
        // A legacy encoding is refused only for a VEX- or EVEX-only mark; a
        // VEX encoding also for an opcode that has no VEX form at all.
        return vex_refusal(p, at, long_mode);
    }
    if (ours.result == 0 && ours.attrs == 0 && static_cast<std::uint64_t>(ours.length) < theirs.length)
        return verdict::undefined_opcode;
    // 8F defines only /0 (POP); objdump reads AMD's XOP prefix in the rest.
    if (ours.result == 0 && at + 1 < PROBE_BYTES && p[at] == 0x8F && (p[at + 1] & 0x38) != 0)
        return verdict::undefined_opcode;
    return verdict::unexplained;
}

} // namespace fuzz
