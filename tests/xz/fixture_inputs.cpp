// Writes the deterministic inputs that make_fixtures.sh compresses with xz:
//   fixture_inputs KIND SIZE FILE
// KIND: random, text, x86 (machine-code-like bytes with CALL/JMP whose
// displacements the x86 filter converts), zeros, mixed (all of them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The generators append to one vector and draw from one xorshift passed by reference, so the
// output depends on the kind, the size and the exact order of draws. random_bytes appends n bytes,
// while text and x86_code fill until the whole vector holds n. main picks a generator by KIND, or
// strings pieces together for mixed, and writes the vector in one go.
struct xorshift {
    // Must not be zero: shifts and XORs of zero give zero for ever.
    std::uint64_t s;
    std::uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

void random_bytes(std::vector<unsigned char>& out, std::size_t n, xorshift& r)
{
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<unsigned char>(r.next() >> 24));
}

void text(std::vector<unsigned char>& out, std::size_t n, xorshift& r)
{
    static const char* const words[] = {"the", "kernel", "decoder", "window", "of", "a", "boot",
                                        "image", "stream", "block", "and", "chunk", "match",
                                        "literal", "range", "coder", "is", "to", "in", "page"};
    std::size_t col = 0;
    while (out.size() < n) {
        const char* w = words[r.next() % 20];
        for (const char* p = w; *p && out.size() < n; ++p)
            out.push_back(static_cast<unsigned char>(*p));
        // Counts the separator too: at column 66, "stream" gives 66 + 7 = 73, so a newline follows
        // and the count restarts.
        col += std::strlen(w) + 1;
        if (out.size() < n)
            out.push_back(col > 70 ? '\n' : ' ');
        if (col > 70)
            col = 0;
    }
}

// Short "functions" of common opcodes, calls and jumps to other functions
// at nearby absolute offsets, so that relative displacements differ per
// call site and the filter's absolute form compresses better.
void x86_code(std::vector<unsigned char>& out, std::size_t n, xorshift& r)
{
    static const unsigned char ops[][4] = {{0x55}, {0x48, 0x89, 0xE5}, {0x48, 0x83, 0xEC, 0x20},
                                           {0x5D}, {0xC3}, {0x31, 0xC0}, {0x48, 0x8B, 0x45, 0xF8},
                                           {0x0F, 0x1F, 0x40, 0x00}, {0x89, 0xC7}, {0x85, 0xC0}};
    // Lengths are kept apart because 0x00 is both row padding and a real last byte, as in 0F 1F 40
    // 00.
    static const unsigned op_len[] = {1, 3, 4, 1, 1, 2, 4, 4, 2, 2};
    std::size_t base = out.size();
    std::vector<std::uint32_t> targets;
    while (out.size() < n) {
        std::uint64_t pick = r.next();
        // A call or jump is written only if all five bytes fit; the plain opcodes below may be cut
        // off at n.
        if (pick % 7 == 0 && out.size() + 5 <= n) {
            // The first 64 calls each add a target, which also keeps the modulo below from
            // dividing by zero; later calls mostly reuse one.
            if (targets.size() < 64 || pick % 3 == 0)
                targets.push_back(static_cast<std::uint32_t>(out.size() - base + (r.next() % 4096)));
            std::uint32_t target = targets[(r.next() >> 8) % targets.size()];
            // Displacements count from the next instruction. At offset 100 a target of 300 gives
            // 300 - 105 = 195, and a target of 50 wraps to 0xFFFFFFC9, which is -55.
            std::uint32_t here = static_cast<std::uint32_t>(out.size() - base + 5);
            std::uint32_t rel = target - here;
            out.push_back(pick % 2 ? 0xE8 : 0xE9);
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<unsigned char>(rel >> (8 * b)));
        } else {
            unsigned k = static_cast<unsigned>(pick >> 16) % 10;
            for (unsigned b = 0; b < op_len[k] && out.size() < n; ++b)
                out.push_back(ops[k][b]);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s random|text|x86|zeros|mixed SIZE FILE\n", argv[0]);
        return 2;
    }
    std::string kind = argv[1];
    std::size_t n = std::strtoull(argv[2], nullptr, 0);
    xorshift r{0x9E3779B97F4A7C15ull ^ n};
    std::vector<unsigned char> out;
    out.reserve(n);
    if (kind == "random")
        random_bytes(out, n, r);
    else if (kind == "text")
        text(out, n, r);
    else if (kind == "x86")
        x86_code(out, n, r);
    else if (kind == "zeros")
        out.assign(n, 0);
    else if (kind == "mixed") {
        while (out.size() < n) {
            std::size_t piece = std::min<std::size_t>(n - out.size(), 96 * 1024 + r.next() % 65536);
            // random_bytes takes a count, but text and x86_code take the final vector size, hence
            // out.size() + piece.
            switch (r.next() % 4) {
            case 0: random_bytes(out, piece, r); break;
            case 1: text(out, out.size() + piece, r); break;
            case 2: x86_code(out, out.size() + piece, r); break;
            default: out.insert(out.end(), piece, 0); break;
            }
        }
    } else {
        std::fprintf(stderr, "unknown kind %s\n", argv[1]);
        return 2;
    }
    FILE* f = std::fopen(argv[3], "wb");
    // fclose is part of the test because buffered data may fail to reach the file only then.
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
