// GNU objdump as the independent judge of instruction lengths: runs it on an
// object or raw file and reads its listing back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace objdump_listing {

struct instruction {
    std::uint64_t offset;
    std::uint64_t length;
    std::vector<std::uint8_t> bytes; // only from a listing with raw bytes
    std::string text;                // mnemonic and operands as objdump prints them
};

// Runs `command` and parses every instruction line of its output: with
// raw bytes (--insn-width=15) or without (--no-show-raw-insn; the length is
// then the distance to the next instruction, and the last line has none).
// Returns false when the command cannot run or fails.
bool run(const std::string& command, bool with_bytes, std::vector<instruction>* out);

// objdump's raw-binary invocation for 64-bit (Intel's near-branch rule) or
// 32-bit code, between the given offsets of the file, without raw bytes.
std::string raw_command(const std::string& file, bool long_mode, std::uint64_t start, std::uint64_t stop);

// The text objdump prints for an undecodable byte sequence.
bool is_bad(const instruction& insn);

} // namespace objdump_listing
