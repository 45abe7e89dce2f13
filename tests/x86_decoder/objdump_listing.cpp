/*
 * Runs a disassembly command through a pipe and turns its listing into instruction records. Each
 * complete output line is tried against the layout the caller chose, and lines that do not fit it
 * are dropped without an error. Lengths are filled in last, because without raw bytes a length
 * depends on the offset of the following record.
 */
#include "objdump_listing.h"

#include <cstdio>
#include <cstring>

#include "hex_bytes.h"

namespace objdump_listing {

namespace {

// "   1f:\t48 8b 05 00 00 00 00 \tmov    0x0(%rip),%rax" with raw bytes,
// "   1f:\tmov    0x0(%rip),%rax" without.
bool parse_line(const std::string& line, bool with_bytes, instruction* insn)
{
    // The tab right after the colon marks an instruction; a section heading such as "<.data>:"
    // ends at its colon and is skipped.
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos)
        return false;
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || first >= colon)
        return false;
    char* end = nullptr;
    const std::string address = line.substr(first, colon - first);
    insn->offset = std::strtoull(address.c_str(), &end, 16);
    if (*end != '\0')
        return false;
    const size_t bytes_start = colon + 2;
    if (!with_bytes) {
        insn->bytes.clear();
        insn->text = line.substr(bytes_start);
        return true;
    }
    const size_t tab = line.find('\t', bytes_start);
    const std::string hex = line.substr(bytes_start, tab == std::string::npos ? std::string::npos : tab - bytes_start);
    if (!test_hex::parse_into(hex, &insn->bytes) || insn->bytes.empty())
        return false;
    insn->text = tab == std::string::npos ? "" : line.substr(tab + 1);
    return true;
}

} // namespace

bool run(const std::string& command, bool with_bytes, std::vector<instruction>* out)
{
    const size_t first = out->size();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    std::string line;
    char chunk[4096];
    instruction insn;
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        // fgets cuts a line longer than 4095 characters, so the pieces collect here until the
        // newline arrives.
        line += chunk;
        if (line.empty() || line.back() != '\n')
            continue;
        line.pop_back();
        if (parse_line(line, with_bytes, &insn))
            out->push_back(insn);
        line.clear();
    }
    for (size_t i = first; i < out->size(); ++i) {
        instruction& cur = (*out)[i];
        // Without raw bytes, offsets 0x1f and 0x26 give the first record a length of 7.
        if (with_bytes)
            cur.length = cur.bytes.size();
        else
            cur.length = i + 1 < out->size() ? (*out)[i + 1].offset - cur.offset : 0;
    }
    // The exit status is known only now, so on false the vector can already hold parsed records.
    return pclose(pipe) == 0;
}

std::string raw_command(const std::string& file, bool long_mode, std::uint64_t start, std::uint64_t stop)
{
    // objdump treats a raw file as data, which -d would skip, hence -D.
    std::string cmd = "objdump -D -b binary --no-show-raw-insn";
    cmd += long_mode ? " -M intel64 -m i386:x86-64" : " -m i386";
    cmd += " --start-address=" + std::to_string(start) + " --stop-address=" + std::to_string(stop);
    return cmd + " '" + file + "'";
}

bool is_bad(const instruction& insn) { return insn.text.find("(bad)") != std::string::npos; }

} // namespace objdump_listing
