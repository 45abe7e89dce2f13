// Lengths against GNU objdump: an assembled corpus (every length must
// agree) and a seeded structured fuzz in both modes (every difference must
// fall into one of the classes where the decoder's rules deliberately
// differ from objdump).
//
// SEED chooses another fuzz seed, X86_FUZZ_PROBES another number of probes
// per mode; X86_FUZZ_EXAMPLES=n prints n probes of every class.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_probes.h"
#include "guest/insn_decoder.h"
#include "objdump_listing.h"
#include "support/scratch_dir.h"

namespace {

using objdump_listing::instruction;

// The width applies to one output only and is set again for each byte, after the separator so that
// the blank is not padded. The cast makes the stream print a number and not a character.
std::string hex_of(const std::uint8_t* p, size_t n)
{
    std::ostringstream out;
    for (size_t i = 0; i < n; ++i)
        out << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << unsigned(p[i]);
    return out.str();
}

// An unset or empty variable gives the fallback. Base 0 accepts decimal and 0x forms, so 0x10 is
// 16, but a leading 0 means octal; text that does not start with a number gives 0.
std::uint64_t env_number(const char* name, std::uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// Reduces the decoder's state to the three values that the classification works on.
fuzz::outcome decode(const std::uint8_t* bytes, int n, bool long_mode)
{
    boot::x86_decode_state s;
    const int r = boot::decoder_decode_instruction(&s, bytes, n, long_mode ? 1 : 0);
    return {r, s.total_length, s.attrs};
}

class Differential : public ::testing::Test {
protected:
    static void SetUpTestSuite() { boot::attr_tables_install(); }
};

// Every instruction of an assembled corpus, decoded where objdump says it
// starts, must have objdump's length.
void check_corpus(const char* object, bool long_mode)
{
    std::vector<instruction> listing;
    // Without the wider setting objdump breaks a long instruction over several lines, and its
    // bytes would no longer stand together in one entry.
    const std::string cmd = std::string("objdump -d --insn-width=15 ") + (long_mode ? "-M intel64 " : "") + object;
    ASSERT_TRUE(objdump_listing::run(cmd, true, &listing)) << cmd;
    // An empty or nearly empty listing would pass the loops below without testing anything.
    ASSERT_GT(listing.size(), 100u);
    std::vector<std::uint8_t> text;
    for (const instruction& insn : listing) {
        // The code bytes are rebuilt from the listing, so an instruction must start where the one
        // before it ended; otherwise its offset would not index text correctly below.
        ASSERT_EQ(insn.offset, text.size()) << "listing is not contiguous";
        ASSERT_FALSE(objdump_listing::is_bad(insn)) << hex_of(insn.bytes.data(), insn.bytes.size());
        text.insert(text.end(), insn.bytes.begin(), insn.bytes.end());
    }
    for (const instruction& insn : listing) {
        // The decoder sees the bytes of the following instructions too, so reading too far shows
        // up as a wrong length. Near the end fewer than 15 remain: a final two-byte instruction
        // gets 2.
        const int available = static_cast<int>(std::min<size_t>(15, text.size() - insn.offset));
        const fuzz::outcome ours = decode(text.data() + insn.offset, available, long_mode);
        EXPECT_EQ(ours.result, 0) << hex_of(insn.bytes.data(), insn.bytes.size()) << "  " << insn.text;
        EXPECT_EQ(static_cast<size_t>(ours.length), insn.bytes.size())
            << hex_of(insn.bytes.data(), insn.bytes.size()) << "  " << insn.text;
    }
    std::printf("corpus %s: %zu instructions, every length as objdump\n", long_mode ? "64-bit" : "32-bit",
                listing.size());
}

TEST_F(Differential, Corpus64AgreesWithObjdump) { check_corpus(X86_CORPUS64_OBJECT, true); }
TEST_F(Differential, Corpus32AgreesWithObjdump) { check_corpus(X86_CORPUS32_OBJECT, false); }

// objdump over the whole probe file, in parallel slices on probe boundaries.
std::vector<instruction> objdump_probes(const std::string& file, unsigned count, bool long_mode)
{
    const unsigned slices = 8;
    std::vector<std::vector<instruction>> parts(slices);
    // One byte per slice: the workers write these at the same time, and
    // std::vector<bool> packs neighbours into one byte.
    std::vector<char> ok(slices);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < slices; ++i) {
        // The end of a slice is the start of the next, so no probe is skipped or listed twice,
        // even when count is not a multiple of 8: 10 probes give 0-1, 1-2, 2-3, 3-5 and so on. The
        // product is taken in 64 bits so that it cannot wrap.
        const std::uint64_t first = std::uint64_t(count) * i / slices, last = std::uint64_t(count) * (i + 1) / slices;
        // The loop values are captured by copy because they change or end while the thread runs.
        // The rest is captured by reference, which holds since the threads are joined before the
        // function returns, and each writes only its own element.
        workers.emplace_back([&, i, first, last] {
            std::vector<instruction> all;
            ok[i] = objdump_listing::run(
                objdump_listing::raw_command(file, long_mode, first * fuzz::PROBE_STRIDE, last * fuzz::PROBE_STRIDE),
                false, &all);
            // Only the instruction at the start of a probe counts; what objdump makes of the
            // leftover bytes and the pad is dropped.
            for (instruction& insn : all)
                if (insn.offset % fuzz::PROBE_STRIDE == 0)
                    parts[i].push_back(std::move(insn));
        });
    }
    for (std::thread& t : workers)
        t.join();
    std::vector<instruction> at_probe(count);
    std::vector<bool> seen(count);
    for (unsigned i = 0; i < slices; ++i) {
        EXPECT_TRUE(ok[i]) << "objdump failed on slice " << i;
        for (instruction& insn : parts[i]) {
            // Offsets count from the start of the file and not of the slice, so they index the
            // full result directly.
            const std::uint64_t n = insn.offset / fuzz::PROBE_STRIDE;
            at_probe[n] = std::move(insn);
            seen[n] = true;
        }
    }
    // A probe stays unseen when an instruction from the one before runs across the boundary, which
    // the NOP pad is there to absorb. Its entry would be empty and could not be compared.
    for (unsigned n = 0; n < count; ++n)
        EXPECT_TRUE(seen[n]) << "objdump lost the probe boundary at probe " << n;
    return at_probe;
}

// Writes the probes, each followed by its NOP pad, and lets objdump decode
// them.
std::vector<instruction> objdump_of(const std::vector<fuzz::probe>& probes, bool long_mode)
{
    // Stays in scope until the return expression has been evaluated, so the file's directory
    // outlives the objdump runs.
    const test_support::scratch_dir scratch;
    const std::string path = scratch / "probes.bin";
    {
        std::ofstream out(path, std::ios::binary);
        // Fills a probe up to the stride, so probe n starts at n * PROBE_STRIDE. The enclosing
        // block closes the stream, which flushes the file before objdump opens it.
        const std::vector<char> pad(fuzz::PROBE_STRIDE - fuzz::PROBE_BYTES, char(0x90));
        for (const fuzz::probe& p : probes) {
            out.write(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
            out.write(pad.data(), pad.size());
        }
    }
    return objdump_probes(path, static_cast<unsigned>(probes.size()), long_mode);
}

// A probe that objdump cannot decode is drawn again from its opcode byte on,
// up to this many times, mostly with an opcode that objdump knows in the
// probe's map (learnt from objdump beforehand), so that most probes end up
// compared.
constexpr unsigned REDRAWS = 3;

void run_fuzz(bool long_mode)
{
    const std::uint64_t seed = env_number("SEED", 0x5EED0106);
    const unsigned count = static_cast<unsigned>(env_number("X86_FUZZ_PROBES", 100000));
    fuzz::known_opcodes known;
    {
        const std::vector<fuzz::probe> discovery = fuzz::discovery_probes();
        const std::vector<instruction> answers = objdump_of(discovery, long_mode);
        ASSERT_EQ(answers.size(), discovery.size());
        // An opcode is known only if objdump's instruction reaches beyond the opcode's position.
        // With the opcode at offset 2, a length of 2 would mean that objdump stopped at the
        // prefixes and said nothing about it.
        for (size_t i = 0; i < discovery.size(); ++i)
            if (!objdump_listing::is_bad(answers[i]) && answers[i].length > discovery[i].opcode_at)
                known.add(discovery[i]);
    }
    // The offset gives the two modes different probe sequences from one seed.
    fuzz::probe_source source(seed + (long_mode ? 64 : 32), long_mode);
    std::vector<fuzz::probe> probes;
    for (unsigned i = 0; i < count; ++i)
        probes.push_back(source.next());
    std::vector<instruction> theirs = objdump_of(probes, long_mode);
    ASSERT_EQ(theirs.size(), probes.size());
    unsigned first_draw_bad = 0;
    // Only undecodable probes go through another round, which keeps the later objdump runs small.
    // Those still bad after the last round are classified as they are.
    for (unsigned round = 0; round < REDRAWS; ++round) {
        std::vector<unsigned> again;
        for (unsigned n = 0; n < count; ++n)
            if (objdump_listing::is_bad(theirs[n]))
                again.push_back(n);
        if (round == 0)
            first_draw_bad = static_cast<unsigned>(again.size());
        std::vector<fuzz::probe> redrawn;
        // The copies follow the order of again, so answer i belongs to probe again[i] when the
        // results are put back.
        for (unsigned n : again) {
            source.redraw(&probes[n], known);
            redrawn.push_back(probes[n]);
        }
        std::vector<instruction> answers = objdump_of(redrawn, long_mode);
        ASSERT_EQ(answers.size(), redrawn.size());
        for (size_t i = 0; i < again.size(); ++i)
            theirs[again[i]] = std::move(answers[i]);
    }

    const unsigned example_count = static_cast<unsigned>(env_number("X86_FUZZ_EXAMPLES", 0));
    unsigned counts[fuzz::VERDICT_COUNT] = {};
    std::vector<std::string> examples[fuzz::VERDICT_COUNT];
    for (unsigned n = 0; n < count; ++n) {
        // Our decoder gets the probe without its pad.
        const fuzz::outcome ours = decode(probes[n].bytes.data(), fuzz::PROBE_BYTES, long_mode);
        const fuzz::verdict v = fuzz::classify(probes[n].bytes, long_mode, ours, theirs[n]);
        const unsigned i = static_cast<unsigned>(v);
        ++counts[i];
        // Unexplained differences keep up to 30 examples whatever the setting, so a failing run
        // shows its evidence; the other classes keep none by default.
        if (examples[i].size() < (v == fuzz::verdict::unexplained ? 30u : example_count))
            examples[i].push_back(hex_of(probes[n].bytes.data(), fuzz::PROBE_BYTES) + "  ours " +
                                  std::to_string(ours.result == 0 ? ours.length : ours.result) + ", objdump " +
                                  std::to_string(theirs[n].length) + " " + theirs[n].text);
    }

    const unsigned compared = count - counts[static_cast<unsigned>(fuzz::verdict::not_compared)];
    std::printf("%s fuzz, seed 0x%llx: %u probes (%u of the first draws undecodable by objdump, drawn again "
                "up to %u times), %u compared (%.1f%%)\n",
                long_mode ? "64-bit" : "32-bit", static_cast<unsigned long long>(seed), count, first_draw_bad,
                REDRAWS, compared, 100.0 * compared / count);
    for (unsigned i = 0; i < fuzz::VERDICT_COUNT; ++i) {
        std::printf("  %-30s %7u\n", fuzz::verdict_name(static_cast<fuzz::verdict>(i)), counts[i]);
        for (const std::string& e : examples[i])
            std::printf("      %s\n", e.c_str());
    }
    EXPECT_EQ(counts[static_cast<unsigned>(fuzz::verdict::unexplained)], 0u);
    // Guards against a run that passes because objdump rejected most probes: of 100000, at least
    // 80000 must be compared.
    EXPECT_GE(compared, count * 4 / 5) << "too few probes compared";
}

TEST_F(Differential, Fuzz64BitHasOnlyDeliberateDifferences) { run_fuzz(true); }
TEST_F(Differential, Fuzz32BitHasOnlyDeliberateDifferences) { run_fuzz(false); }

} // namespace
