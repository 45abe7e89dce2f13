// Compression of the unpacked kernel image with the xz command, and the
// facts about the stream that the in-place decode depends on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bootpack {

// One .xz stream: CRC32 check, one block, x86 branch filter then LZMA2
// with a 32 MiB dictionary. Empty and error set when xz fails.
std::vector<unsigned char> xz_compress(const std::vector<unsigned char>& data, const std::string& scratch_dir,
                                       std::string& error);

struct stream_layout {
    std::uint64_t unpacked_size;
    // How far the decoder's output may run ahead of the stream's start:
    // the largest (output end of an LZMA2 chunk) - (input offset of that
    // chunk's first byte). An LZMA2 chunk consumes its input from its first
    // byte on and writes at most up to its output end.
    std::uint64_t output_lead;
};

// Walks the stream's single block chunk by chunk; false and error set when
// the stream is not the one-block form the image decodes.
bool analyse_stream(const std::vector<unsigned char>& stream, stream_layout& layout, std::string& error);

} // namespace bootpack
