// Writes the probe kernel's filler regions and one header with the length
// and CRC-32 of each. A region is one of three kinds, all deterministic:
//   random  incompressible (a fixed pseudo-random sequence)
//   code    functions of common x86-64 instruction encodings, with calls
//           between them and RIP-relative references, padded as a
//           compiler pads them: it packs about as well as kernel text
//   data    strings, pointer and structure tables, zero runs: about as
//           well as kernel data
// usage: make_blob HEADER_FILE NAME KIND BYTES FILE [NAME KIND BYTES FILE]...
// gives PROBE_<NAME>_SIZE and PROBE_<NAME>_CRC32 in the header.
#include "crc32.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

struct xorshift {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    std::uint32_t below(std::uint32_t n) { return std::uint32_t((next() >> 32) % n); }
    unsigned char byte() { return static_cast<unsigned char>(next() >> 56); }
};

void put32(bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put64(bytes& out, std::uint64_t v)
{
    put32(out, std::uint32_t(v));
    put32(out, std::uint32_t(v >> 32));
}

bytes random_region(std::size_t size)
{
    bytes out(size);
    xorshift r{0x9E3779B97F4A7C15ull}; // the probe's original sequence
    for (auto& b : out)
        b = r.byte();
    return out;
}

// One instruction of a function body. Displacements, immediates and
// register choices come from small sets, as in compiled code; call targets
// are earlier function starts, which the packer's x86 filter turns into
// repeating absolute addresses.
void code_instruction(bytes& out, xorshift& r, const std::vector<std::uint32_t>& functions, std::size_t size)
{
    static const unsigned char disp8[] = {0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0xF8, 0xF0, 0xE8};
    static const unsigned char reg_reg[] = {0xC7, 0xC6, 0xF7, 0xDE, 0xC2, 0xD0, 0xE5, 0xEC, 0xC1, 0xF8};
    auto here = std::uint32_t(out.size());
    switch (r.below(16)) {
    case 0: // mov rax, [rbp+disp8] / mov [rbp+disp8], rdi
    case 1:
        out.insert(out.end(), {0x48, static_cast<unsigned char>(r.below(2) ? 0x8B : 0x89),
                               static_cast<unsigned char>(0x45 + 8 * r.below(8)), disp8[r.below(sizeof disp8)]});
        break;
    case 2: // mov reg, reg
    case 3:
        out.insert(out.end(), {0x48, 0x89, reg_reg[r.below(sizeof reg_reg)]});
        break;
    case 4: { // call rel32: mostly to a few hot helpers, else to any earlier function
        auto known = std::uint32_t(functions.size());
        if (known == 0) { // nopl 0(rax,rax): a call's distance depends on its place
            out.insert(out.end(), {0x0F, 0x1F, 0x44, 0x00, 0x00});
            break;
        }
        std::uint32_t target = r.below(4) ? functions[r.below(known < 64 ? known : 64)] : functions[r.below(known)];
        out.push_back(0xE8);
        put32(out, target - (here + 5));
        break;
    }
    case 5: // test eax, eax; jcc rel8
        out.insert(out.end(), {0x85, 0xC0, static_cast<unsigned char>(0x74 + r.below(2)),
                               static_cast<unsigned char>(4 + 2 * r.below(12))});
        break;
    case 6: // jcc rel32, short forward distances
        out.insert(out.end(), {0x0F, static_cast<unsigned char>(0x84 + r.below(4))});
        put32(out, 16 * (1 + r.below(40)));
        break;
    case 7: // lea rax, [rip+rel32] into the data
        out.insert(out.end(), {0x48, 0x8D, static_cast<unsigned char>(0x05 + 8 * r.below(8))});
        put32(out, std::uint32_t(size - here + 64 * r.below(1024)));
        break;
    case 8: // xor eax, eax
        out.insert(out.end(), {0x31, 0xC0});
        break;
    case 9: // mov eax, small immediate
        out.push_back(static_cast<unsigned char>(0xB8 + r.below(8)));
        put32(out, r.below(2) ? r.below(64) : 0xFFFFFFEA + r.below(16)); // small values or error codes
        break;
    case 10: // mov eax, [rdi+disp32]: a structure field
        out.insert(out.end(), {0x8B, 0x87});
        put32(out, 8 * r.below(96));
        break;
    case 11: // cmp reg, imm8
        out.insert(out.end(), {0x48, 0x83, static_cast<unsigned char>(0xF8 + r.below(8)),
                               static_cast<unsigned char>(r.below(4))});
        break;
    case 12: // push / pop
        out.push_back(static_cast<unsigned char>((r.below(2) ? 0x50 : 0x58) + r.below(8)));
        break;
    case 13: // movzx eax, byte [rdi+disp8]
        out.insert(out.end(), {0x0F, 0xB6, 0x47, disp8[r.below(sizeof disp8)]});
        break;
    case 14: // add/sub rsp-like arithmetic
        out.insert(out.end(), {0x48, 0x83, static_cast<unsigned char>(r.below(2) ? 0xC4 : 0xEC),
                               static_cast<unsigned char>(8 * (1 + r.below(8)))});
        break;
    default: // now and then a random byte pair: operands the sets above miss
        if (r.below(4) == 0)
            out.insert(out.end(), {r.byte(), r.byte()});
        else
            out.insert(out.end(), {0x48, 0x85, 0xC0}); // test rax, rax
        break;
    }
}

// Compiled code repeats itself: a function body is mostly idioms (short
// instruction sequences) drawn with a skew towards the common ones, with
// calls and fresh instructions between them.
bytes code_region(std::size_t size)
{
    bytes out;
    out.reserve(size + 4096);
    xorshift r{0xC0DEC0DE12345678ull};
    std::vector<std::uint32_t> functions;
    std::vector<bytes> idioms(1024);
    for (auto& idiom : idioms)
        for (std::uint32_t n = 2 + r.below(6); n--;)
            code_instruction(idiom, r, functions, size); // no functions yet: no calls
    while (out.size() < size) {
        functions.push_back(std::uint32_t(out.size()));
        out.insert(out.end(), {0x55, 0x48, 0x89, 0xE5}); // push rbp; mov rbp, rsp
        for (std::uint32_t n = 4 + r.below(40); n--;) {
            const bytes& idiom = idioms[r.below(r.below(std::uint32_t(idioms.size())) + 1)];
            out.insert(out.end(), idiom.begin(), idiom.end());
            for (std::uint32_t k = 1 + r.below(2); k--;)
                code_instruction(out, r, functions, size);
        }
        out.insert(out.end(), {0x5D, 0xC3}); // pop rbp; ret
        while (out.size() % 16)
            out.push_back(0xCC);
    }
    out.resize(size);
    return out;
}

const char* const words[] = {"device", "failed", "to", "allocate", "memory", "for", "queue", "%d", "%s",
                             "invalid", "argument", "timeout", "waiting", "reset", "link", "is", "up",
                             "down", "register", "driver", "cannot", "map", "buffer", "irq", "0x%08x",
                             "firmware", "version", "unsupported", "interface", "state", "error", "%pM"};

void data_block(bytes& out, xorshift& r)
{
    switch (r.below(6)) {
    case 0: // message strings
        for (std::uint32_t n = 1 + r.below(40); n--;) {
            for (std::uint32_t w = 2 + r.below(7); w--;) {
                const char* word = words[r.below(sizeof words / sizeof *words)];
                out.insert(out.end(), word, word + std::strlen(word));
                out.push_back(w ? ' ' : '\n');
            }
            out.push_back(0);
        }
        break;
    case 1: { // pointers into the kernel, mostly ascending
        std::uint64_t p = 0xFFFFFFFF81000000ull + 64 * std::uint64_t(r.below(1u << 20));
        for (std::uint32_t n = 4 + r.below(60); n--;) {
            put64(out, p);
            p += 16 * (1 + r.below(8));
        }
        break;
    }
    case 2: // an array of small structures: ids, flags, lengths, zero fields
        for (std::uint32_t n = 4 + r.below(40), id = r.below(4096); n--; ++id) {
            put32(out, id);
            put32(out, 1u << r.below(12));
            put32(out, 64 * r.below(64));
            put32(out, 0);
            put64(out, r.below(4) ? 0 : 0xFFFFFFFF82000000ull + 8 * r.below(1u << 16));
        }
        break;
    case 3: // zero-filled tables
        out.insert(out.end(), 64 * (1 + r.below(64)), 0);
        break;
    default: // hashes, keys: incompressible
        for (std::uint32_t n = 64 + r.below(192); n--;)
            out.push_back(r.byte());
        break;
    }
    while (out.size() % 8)
        out.push_back(0);
}

bytes data_region(std::size_t size, std::uint64_t seed)
{
    bytes out;
    out.reserve(size + 4096);
    xorshift r{seed};
    while (out.size() < size)
        data_block(out, r);
    out.resize(size);
    return out;
}

// The seed of a data region from its name (FNV-1a), the same on every host.
std::uint64_t seed_of(const std::string& name)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : name)
        h = (h ^ c) * 0x100000001B3ull;
    return h | 1;
}

bool write_file(const char* path, const bytes& data)
{
    std::FILE* out = std::fopen(path, "wb");
    return out && std::fwrite(data.data(), 1, data.size(), out) == data.size() && std::fclose(out) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6 || (argc - 2) % 4 != 0) {
        std::fprintf(stderr, "usage: make_blob HEADER_FILE NAME KIND BYTES FILE [NAME KIND BYTES FILE]...\n");
        return 2;
    }
    std::string header = "#pragma once\n";
    for (int i = 2; i < argc; i += 4) {
        std::string name = argv[i], kind = argv[i + 1];
        std::size_t size = std::strtoull(argv[i + 2], nullptr, 0);
        bytes region;
        if (kind == "random")
            region = random_region(size);
        else if (kind == "code")
            region = code_region(size);
        else if (kind == "data")
            region = data_region(size, seed_of(name));
        else {
            std::fprintf(stderr, "make_blob: unknown kind %s\n", kind.c_str());
            return 2;
        }
        if (!write_file(argv[i + 3], region))
            return 1;
        char line[160];
        std::snprintf(line, sizeof line, "#define PROBE_%s_SIZE 0x%zxu\n#define PROBE_%s_CRC32 0x%08xu\n",
                      name.c_str(), size, name.c_str(), tools::crc32(region.data(), size));
        header += line;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    return out && std::fputs(header.c_str(), out) >= 0 && std::fclose(out) == 0 ? 0 : 1;
}
