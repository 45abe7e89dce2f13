// The trampoline as linked into the protected-mode part: its bytes at the
// offsets the copiers rely on, and its instruction boundaries as objdump
// decodes the 64-bit and the 32-bit parts.
#include "support/protected_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using image_test::protected_image;

std::uint64_t symbol(const char* name) { return protected_image::get().symbol(name); }
std::vector<std::uint8_t> bytes_at(std::uint64_t address, std::size_t n)
{
    return protected_image::get().bytes_at(address, n);
}

// Offsets (from base) at which objdump starts an instruction in
// [from, to), decoding as machine (i386:x86-64 or i386).
std::vector<std::uint64_t> instruction_starts(std::uint64_t base, std::uint64_t from, std::uint64_t to,
                                              const char* machine)
{
    char options[256];
    // The hash flag writes the 0x prefix, so objdump reads both bounds as hexadecimal. The casts
    // match %llx, which expects unsigned long long where std::uint64_t may be another type. The
    // stop address is exclusive, so an instruction starting at base + to is not listed.
    std::snprintf(options, sizeof options, "-d -m %s --start-address=%#llx --stop-address=%#llx", machine,
                  (unsigned long long)(base + from), (unsigned long long)(base + to));
    std::istringstream lines(protected_image::disassembly(options));
    std::vector<std::uint64_t> starts;
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long a;
        char colon;
        // Instruction lines begin with a space, then an address followed by a colon. Symbol
        // headings begin with the address itself and other lines fail the scan, so neither is
        // counted. Subtracting base gives offsets such as 0x1D, independent of where the image is
        // linked.
        if (line.size() > 2 && line[0] == ' ' && std::sscanf(line.c_str(), " %llx%c", &a, &colon) == 2 &&
            colon == ':')
            starts.push_back(a - base);
    }
    return starts;
}

bool contains(const std::vector<std::uint64_t>& v, std::uint64_t x)
{
    for (auto e : v)
        if (e == x)
            return true;
    return false;
}

TEST(trampoline_bytes, jump_and_fixup_at_their_offsets)
{
    std::uint64_t code = symbol("paging_trampoline_code");
    EXPECT_EQ(symbol("trampoline_jump_fixup"), code + 0x66);
    std::vector<std::uint8_t> b = bytes_at(code, 0xA0);
    EXPECT_EQ(b[0x5F], 0xEA) << "far jump opcode";
    // The operand is little-endian: bytes 1D 00 00 00 give 0x1D, relative to the start of the code
    // until a copier adds its own address; a copy at 0x9E000 then jumps to 0x9E01D. The top byte
    // is made unsigned before its shift so that it cannot land in an int's sign bit.
    EXPECT_EQ(b[0x60] | b[0x61] << 8 | b[0x62] << 16 | std::uint32_t(b[0x63]) << 24, 0x1Du) << "target offset";
    EXPECT_EQ(b[0x64] | b[0x65] << 8, 0x10) << "64-bit code selector";
    // The word holds the offset of the jump's target operand, one byte past the opcode at 0x5F, so
    // a reader of the word can find the four bytes to adjust.
    EXPECT_EQ(b[0x66] | b[0x67] << 8, 0x60) << "fix-up word";
    for (std::size_t i = 0x68; i < 0xA0; ++i)
        EXPECT_EQ(b[i], 0) << "padding at " << std::hex << i;
}

TEST(trampoline_bytes, blocks_start_on_instruction_boundaries)
{
    std::uint64_t code = symbol("paging_trampoline_code");
    // The same bytes decode differently in the two modes, so the halves are disassembled
    // separately, split at 0x2F where the 32-bit code begins.
    std::vector<std::uint64_t> long_mode = instruction_starts(code, 0, 0x2F, "i386:x86-64");
    EXPECT_TRUE(contains(long_mode, 0x1D)) << "return path";
    std::vector<std::uint64_t> protected_mode = instruction_starts(code, 0x2F, 0x66, "i386");
    EXPECT_TRUE(contains(protected_mode, 0x2F));
    EXPECT_TRUE(contains(protected_mode, 0x5F)) << "far jump";
    std::string jump = protected_image::disassembly("-d -m i386 --start-address=" + std::to_string(code + 0x5F) +
                                                    " --stop-address=" + std::to_string(code + 0x66));
    EXPECT_NE(jump.find("ljmp   $0x10,$0x1d"), std::string::npos) << jump;
    // The 64-bit part ends in the return at 0x2E, the far return before
    // 0x1D.
    std::string tail = protected_image::disassembly("-d -m i386:x86-64 --start-address=" +
                                                    std::to_string(code + 0x1B) +
                                                    " --stop-address=" + std::to_string(code + 0x2F));
    EXPECT_NE(tail.find("lretq"), std::string::npos) << tail;
    EXPECT_NE(tail.find("ret"), std::string::npos) << tail;
}

TEST(paging_globals, start_as_four_level_paging_in_the_early_data)
{
    // Written before the image moves: they must travel with the copy.
    std::uint64_t start = symbol("early_data_start"), end = symbol("early_data_end");
    struct Global {
        const char* name;
        std::uint32_t value;
    } globals[] = {{"paging_5level", 0}, {"top_level_shift", 39}, {"level4_entries", 1}};
    for (const Global& g : globals) {
        std::uint64_t at = symbol(g.name);
        // The whole 4-byte variable has to lie inside. The end is exclusive, so one that starts at
        // end - 4 passes and one at end - 3 does not.
        EXPECT_TRUE(at >= start && at + 4 <= end) << g.name << " outside the early data";
        std::vector<std::uint8_t> b = bytes_at(at, 4);
        EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24, g.value) << g.name;
    }
    std::uint64_t low = symbol("low_trampoline_address");
    EXPECT_TRUE(low >= start && low + 8 <= end);
}

} // namespace
