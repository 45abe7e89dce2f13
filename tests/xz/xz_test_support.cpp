/*
 * Supplies the decoder tests with input and drives the decoder for them: it loads fixtures and
 * their lists, prepares the boot heap, runs single-call or chopped decoding, and assembles .xz
 * streams with chosen defects. Both decode helpers create a decoder, step it over an xz_io_buffer,
 * release it and return the last status with the two positions. The heap and CRC table they rely
 * on are set up by heap_test::SetUp. The stream builder computes checksums after applying
 * mutations, so a changed field under a checksum is still rejected for its own sake unless a bad_
 * flag spoils the checksum too.
 */
#include "xz_test_support.h"

#include "decompressor/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace xzt {

bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot open " + path);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

std::string fixture(const std::string& file) { return std::string(XZ_FIXTURE_DIR) + "/" + file; }

// Reads pairs of name and length until one fails to parse. Unlike read_file, a file that cannot be
// opened gives an empty list and no exception.
std::vector<manifest_entry> good_fixtures()
{
    std::vector<manifest_entry> out;
    std::ifstream f(fixture("manifest.txt"));
    std::string name;
    u64 n;
    while (f >> name >> n)
        out.push_back({name, n});
    return out;
}

// The second column is the numeric value of boot::xz_status, so renumbering that enum changes what
// negative.txt means.
std::vector<std::pair<std::string, boot::xz_status>> negative_fixtures()
{
    std::vector<std::pair<std::string, boot::xz_status>> out;
    std::ifstream f(fixture("negative.txt"));
    std::string name;
    u32 status;
    while (f >> name >> status)
        out.push_back({name, boot::xz_status(status)});
    return out;
}

// A derived fixture that overrides SetUp has to call this one, as x86_filter does.
void heap_test::SetUp()
{
    boot::heap_setup(reinterpret_cast<u64>(boot::heap_area));
    boot::crc32_table_fill();
}

void heap_test::TearDown()
{
    EXPECT_EQ(boot::bump_alloc_count, 0) << "allocations not given back";
}

// The data is pushed against the end of the readable pages. With 4096-byte pages and size 5000,
// body is 8192, the mapping 12288, and data_ starts at offset 3192. With size 0, data_ points at
// the guard page itself.
guarded_buffer::guarded_buffer(u64 size) : size_(size)
{
    const u64 page = u64(sysconf(_SC_PAGESIZE));
    const u64 body = (size + page - 1) / page * page;
    mapping_size_ = body + page;
    void* m = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        throw std::runtime_error("mmap");
    mapping_ = static_cast<u8*>(m);
    mprotect(mapping_ + body, page, PROT_NONE);
    data_ = mapping_ + body - size;
}

guarded_buffer::~guarded_buffer() { munmap(mapping_, mapping_size_); }

outcome decode_single(const bytes& in, bytes& out)
{
    // Reading even one byte past the input faults here, where a plain vector might let it go
    // unnoticed.
    guarded_buffer input(in.size());
    std::copy(in.begin(), in.end(), input.data());
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    if (!d)
        throw std::runtime_error("xz_decoder_create failed");
    boot::xz_io_buffer io{input.data(), 0, in.size(), out.data(), 0, out.size()};
    boot::xz_status s = boot::xz_decoder_step(d, &io);
    boot::xz_decoder_release(d);
    return {s, io.input_pos, io.output_pos};
}

outcome decode_chopped(const bytes& in, bytes& out, const chop_pattern& chop, u32 dict_max)
{
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_GROWING_WINDOW, dict_max);
    if (!d)
        throw std::runtime_error("xz_decoder_create failed");
    boot::xz_io_buffer io{in.data(), 0, 0, out.data(), 0, 0};
    boot::xz_status s = boot::XZ_CONTINUE;
    for (u64 step = 0; s == boot::XZ_CONTINUE; ++step) {
        // The piece is added to input_pos, not to the previous input_len, so bytes left unread
        // count towards the next offer. If 5 of 7 bytes were taken and the next piece is 1,
        // input_len becomes 6. The piece lists must not be empty, since their sizes are used as
        // divisors.
        io.input_len = std::min<u64>(in.size(), io.input_pos + chop.input_pieces[step % chop.input_pieces.size()]);
        io.output_len =
            std::min<u64>(out.size(), io.output_pos + chop.output_pieces[step % chop.output_pieces.size()]);
        s = boot::xz_decoder_step(d, &io);
    }
    boot::xz_decoder_release(d);
    return {s, io.input_pos, io.output_pos};
}

// Passing an earlier result as crc continues it over more bytes, because the inversions at the end
// and the start cancel out.
u32 bitwise_crc32(const u8* p, u64 n, u32 crc)
{
    crc = ~crc;
    for (u64 i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
// The do-while makes 0 come out as one zero byte.
bytes varint(u64 v)
{
    bytes out;
    do {
        u8 b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? b | 0x80 : b);
    } while (v);
    return out;
}

namespace {

void put_le32(bytes& out, u32 v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(u8(v >> (8 * i)));
}

void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Control byte 0x01 resets the dictionary and is used for the first chunk only. The size is stored
// minus one, high byte first, so "abcde" becomes 01 00 04, the five letters, then the end marker
// 00. Empty content gives the end marker alone.
bytes stored_chunks(const bytes& content)
{
    bytes out;
    for (u64 pos = 0, first = 1; pos < content.size(); first = 0) {
        u64 n = std::min<u64>(content.size() - pos, 0x10000);
        out.push_back(first ? 0x01 : 0x02);
        out.push_back(u8((n - 1) >> 8));
        out.push_back(u8(n - 1));
        out.insert(out.end(), content.begin() + pos, content.begin() + pos + n);
        pos += n;
    }
    out.push_back(0x00);
    return out;
}

} // namespace

// Uses content even where a block supplies its own lzma2 data, so such a spec must set content to
// match.
bytes built_content(const stream_spec& spec)
{
    bytes out;
    for (const block_spec& b : spec.blocks)
        append(out, b.content);
    return out;
}

bytes build_stream(const stream_spec& spec)
{
    bytes out = spec.header_magic;
    bytes flags{spec.flags0, spec.check};
    append(out, flags);
    put_le32(out, bitwise_crc32(flags) ^ (spec.bad_header_crc ? 1u : 0u));

    std::vector<std::pair<u64, u64>> records;
    for (const block_spec& b : spec.blocks) {
        const bytes data = b.lzma2 ? *b.lzma2 : stored_chunks(b.content);
        // The leading 0 holds the place of the size byte, which is known only after padding.
        bytes h{0, u8((b.x86 ? 0x01 : 0x00) | (b.write_packed ? 0x40 : 0) | (b.write_unpacked ? 0x80 : 0) |
                      b.block_flags_or)};
        if (b.write_packed)
            append(h, b.packed_field ? *b.packed_field : varint(b.packed_value.value_or(data.size())));
        if (b.write_unpacked)
            append(h, varint(b.unpacked_value.value_or(b.content.size())));
        if (b.filter_flags)
            append(h, *b.filter_flags);
        else {
            if (b.x86)
                append(h, {0x04, 0x00});
            append(h, {0x21, 0x01, 0x16}); // LZMA2, dictionary 8 MiB
        }
        while ((h.size() + 4) % 4 != 0)
            h.push_back(b.header_padding_byte);
        for (u32 i = 0; i < b.extra_header_padding; ++i)
            h.push_back(b.header_padding_byte);
        // Must come before the CRC, which covers this byte. The default block has 8 header bytes
        // with padding, plus 4 for the CRC: 12 / 4 - 1 = 2.
        h[0] = u8((h.size() + 4) / 4 - 1);
        u32 hcrc = bitwise_crc32(h) ^ (b.bad_header_crc ? 1u : 0u);
        append(out, h);
        put_le32(out, hcrc);
        append(out, data);
        for (u64 n = data.size(); n % 4 != 0; ++n)
            out.push_back(b.block_padding_byte);
        u64 check_size = spec.check == 1 ? 4 : 0;
        if (spec.check == 1)
            put_le32(out, bitwise_crc32(b.content) ^ (b.bad_check ? 1u : 0u));
        // Block padding is left out of the unpadded size. The default block gives 8 + 4 + 9 + 4 =
        // 25.
        records.push_back({h.size() + 4 + data.size() + check_size, b.content.size()});
    }

    bytes index{0x00};
    append(index, spec.record_count_field ? *spec.record_count_field : varint(records.size()));
    for (u64 i = 0; i < records.size(); ++i) {
        auto r = records[i];
        if (i < spec.record_overrides.size() && spec.record_overrides[i])
            r = *spec.record_overrides[i];
        append(index, varint(r.first));
        append(index, varint(r.second));
    }
    while (index.size() % 4 != 0)
        index.push_back(spec.index_padding_byte);
    u32 icrc = bitwise_crc32(index) ^ (spec.bad_index_crc ? 1u : 0u);
    append(out, index);
    put_le32(out, icrc);

    // The footer's CRC precedes the bytes it covers, so these are gathered first. The magic is
    // outside the CRC.
    bytes tail;
    put_le32(tail, spec.backward_size.value_or(u32((index.size() + 4) / 4 - 1)));
    tail.push_back(spec.footer_flags0);
    tail.push_back(spec.footer_check.value_or(spec.check));
    put_le32(out, bitwise_crc32(tail) ^ (spec.bad_footer_crc ? 1u : 0u));
    append(out, tail);
    append(out, spec.footer_magic);
    return out;
}

} // namespace xzt
