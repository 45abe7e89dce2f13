// Writes the probe kernel's block of incompressible data (a fixed
// pseudo-random sequence) and a header with its length and CRC-32.
#include "crc32.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_blob BYTES BLOB_FILE HEADER_FILE\n");
        return 2;
    }
    // Base 0 accepts both decimal and 0x-prefixed sizes.
    std::size_t size = std::strtoull(argv[1], nullptr, 0);
    std::vector<unsigned char> blob(size);
    // The seed must not be zero, since shifts and XORs would keep a zero state at zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull; // xorshift64*
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // Takes the top byte of the 64-bit product.
        blob[i] = static_cast<unsigned char>((state * 0x2545F4914F6CDD1Dull) >> 56);
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    // Closing is checked too, because buffered data may fail to reach the disk only then. Exit
    // status 1 means a file error, 2 wrong usage.
    if (!out || std::fwrite(blob.data(), 1, size, out) != size || std::fclose(out) != 0)
        return 1;
    std::FILE* header = std::fopen(argv[3], "w");
    if (!header)
        return 1;
    std::fprintf(header, "#pragma once\n#define PROBE_BLOB_SIZE 0x%zxu\n#define PROBE_BLOB_CRC32 0x%08xu\n", size,
                 tools::crc32(blob.data(), size));
    return std::fclose(header) == 0 ? 0 : 1;
}
