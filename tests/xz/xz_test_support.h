// Shared pieces of the XZ decoder tests: fixture files made by the xz
// command, a boot heap per test, guard-page buffers, single-call and
// chopped multi-call decoding, and a small .xz stream builder with its own
// bitwise CRC-32 for the mutation cases.
#pragma once

#include "xz/stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xzt {

using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;
using bytes = std::vector<u8>;

bytes read_file(const std::string& path);
std::string fixture(const std::string& file); // path in the fixture directory

struct manifest_entry {
    std::string name;
    u64 stream_bytes; // length of the first stream, where decoding must stop
};
std::vector<manifest_entry> good_fixtures();
inline void PrintTo(const manifest_entry& e, std::ostream* os) { *os << e.name; }
std::vector<std::pair<std::string, boot::xz_status>> negative_fixtures();

// Each test gets an empty boot heap and a filled CRC table, and must give
// every allocation back.
class heap_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// size bytes whose last one is directly followed by an inaccessible page.
class guarded_buffer {
public:
    explicit guarded_buffer(u64 size);
    ~guarded_buffer();
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;
    u8* data() const { return data_; }
    u64 size() const { return size_; }

private:
    u8* mapping_;
    u64 mapping_size_;
    u8* data_;
    u64 size_;
};

struct outcome {
    boot::xz_status status;
    u64 input_pos;
    u64 output_pos;
};

// One single-call step over in (placed against a guard page) into out
// (output_len = out.size()).
outcome decode_single(const bytes& in, bytes& out);

struct chop_pattern {
    std::vector<u64> input_pieces;  // cycled: input bytes offered per step
    std::vector<u64> output_pieces; // cycled: output room offered per step
};
// Growing-window decoding in pieces until a status other than XZ_CONTINUE.
outcome decode_chopped(const bytes& in, bytes& out, const chop_pattern& chop, u32 dict_max);

u32 bitwise_crc32(const u8* p, u64 n, u32 crc = 0);
inline u32 bitwise_crc32(const bytes& b) { return bitwise_crc32(b.data(), b.size()); }
bytes varint(u64 v);

// A stream of stored LZMA2 chunks, every field open to a mutation. Fields
// left at their defaults give a valid stream.
struct block_spec {
    bytes content{'a', 'b', 'c', 'd', 'e'};
    std::optional<bytes> lzma2;          // LZMA2 data instead of one stored chunk
    bool x86 = false;
    bool write_packed = true;
    bool write_unpacked = true;
    std::optional<bytes> packed_field;   // raw bytes of the Compressed Size field
    std::optional<u64> packed_value;
    std::optional<u64> unpacked_value;
    std::optional<bytes> filter_flags;   // everything between the sizes and Header Padding
    u8 block_flags_or = 0;
    u8 header_padding_byte = 0;
    u32 extra_header_padding = 0;        // header grows by multiples of 4 bytes
    u8 block_padding_byte = 0;
    bool bad_header_crc = false;
    bool bad_check = false;
};

struct stream_spec {
    bytes header_magic{0xFD, '7', 'z', 'X', 'Z', 0x00};
    u8 flags0 = 0;
    u8 check = 1;
    bool bad_header_crc = false;
    std::vector<block_spec> blocks{block_spec{}};
    std::optional<bytes> record_count_field;
    std::vector<std::optional<std::pair<u64, u64>>> record_overrides; // (unpadded, uncompressed)
    u8 index_padding_byte = 0;
    bool bad_index_crc = false;
    std::optional<u32> backward_size;
    u8 footer_flags0 = 0;
    std::optional<u8> footer_check;
    bytes footer_magic{'Y', 'Z'};
    bool bad_footer_crc = false;
};

bytes build_stream(const stream_spec& spec);
// What the built stream decodes to.
bytes built_content(const stream_spec& spec);

} // namespace xzt
