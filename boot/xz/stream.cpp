// The .xz stream: Stream Header, Blocks (header, LZMA2 data with or without
// the x86 filter, padding, check), Index and Stream Footer. Each stage
// resumes where the input ran out, so the same machine serves one whole
// stream in a single call and piecewise input in the multi-call mode.
#include "decompressor/string.h"
#include "xz/stream.h"

namespace boot {
namespace {

// Works as a resumable parser: xz_decoder_step enters run_stages at the saved stage, and a stage
// either finishes and leads into the next or returns XZ_CONTINUE with its progress kept in the
// xz_decoder. Headers and the footer are gathered in staging and parsed whole, while varints,
// padding and stored check values are read straight from the input. Several stages use running_crc
// and bit_shift in turn, so each has to leave them at zero for the next. Sizes measured while
// blocks decode are finally compared with those the Index lists.
constexpr u8 HEADER_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr u8 FOOTER_MAGIC[2] = {'Y', 'Z'};
constexpr u32 CHECK_TYPE_MAX = 15;
constexpr u32 CRC32_SIZE = 4;

constexpr u8 BLOCK_FLAGS_UNSUPPORTED = 0x3E; // reserved bits, three or four filters
constexpr u8 BLOCK_FLAG_TWO_FILTERS = 0x01;
constexpr u8 BLOCK_FLAG_PACKED_SIZE = 0x40;
constexpr u8 BLOCK_FLAG_UNPACKED_SIZE = 0x80;
constexpr u8 INDEX_INDICATOR = 0x00;
constexpr u32 VARINT_SHIFT_LIMIT = 63; // nine bytes of seven bits

// Built only into the fuzz targets: lets mutated streams past the header,
// Index and footer checksums into the logic behind them.
#ifdef XZ_FUZZ_SKIP_CHECKSUMS
constexpr bool SKIP_CHECKSUMS = true;
#else
constexpr bool SKIP_CHECKSUMS = false;
#endif

// The stored value is four little-endian bytes. Only the checksums of the headers and the footer
// come through here; the block check and the Index CRC arrive in pieces and go through
// compare_crc_field.
bool crc_differs(const u8* bytes, u64 count, const u8* stored)
{
    return !SKIP_CHECKSUMS && crc32_update(bytes, count, 0) != load_le<u32>(stored);
}

// Leaves the allocated records, the call mode and the window alone. Fields of a single block, such
// as declared_packed and filter_active, are not set here because parse_block_header writes them
// before decode_block_data reads them.
void reset_record(xz_decoder* d)
{
    d->stage = STAGE_STREAM_HEADER;
    d->stalled_once = false;
    d->bit_shift = 0;
    d->running_crc = 0;
    d->block_packed = 0;
    d->block_unpacked = 0;
    d->block_count = 0;
    d->block_digest = {};
    d->index_field = INDEX_RECORD_COUNT;
    d->index_size = 0;
    d->records_left = 0;
    d->index_digest = {};
    d->staging_pos = 0;
    // The first stage fills staging at once, so its length must be set before any step runs.
    d->staging_len = XZ_STREAM_HEADER_SIZE;
    d->final_status = XZ_CONTINUE;
}

// The byte image both sides chain their digest over: the two totals and
// the previous digest, little-endian.
void digest_step(xz_size_digest* s)
{
    // 8 + 8 + 4 bytes, laid out by hand so that neither struct padding nor the host's byte order
    // enters the digest.
    u8 image[20];
    store_le<u64>(image, s->unpadded_total);
    store_le<u64>(image + 8, s->unpacked_total);
    store_le<u32>(image + 16, s->digest);
    // Chaining makes the order of records count: sizes (10, 20) then (30, 5) give the same totals
    // as the reverse order, but the first step hashes different running totals, so the digests
    // part.
    s->digest = crc32_update(image, sizeof image, s->digest);
}

// With no blocks at all, both sides are still zero from reset_record and compare equal.
bool digests_differ(const xz_size_digest& a, const xz_size_digest& b)
{
    return a.unpadded_total != b.unpadded_total || a.unpacked_total != b.unpacked_total ||
           a.digest != b.digest;
}

// Compares a stored little-endian CRC32 field byte by byte against
// running_crc, resumably.
xz_status compare_crc_field(xz_decoder* d, xz_io_buffer* io, bool skip)
{
    // bit_shift is the position within the field and survives a return for more input. For a
    // running_crc of 0x11223344 the expected bytes are 44, 33, 22, 11; at shift 16 the byte
    // compared is 0x22.
    while (d->bit_shift < 8 * CRC32_SIZE) {
        if (io->input_pos == io->input_len)
            return XZ_CONTINUE;
        u8 b = io->input[io->input_pos++];
        if (!skip && b != ((d->running_crc >> d->bit_shift) & 0xFF))
            return XZ_CORRUPT;
        d->bit_shift += 8;
    }
    // The next block's check or the Index CRC starts from zero, and xz_read_varint takes a zero
    // shift as the start of a new number.
    d->running_crc = 0;
    d->bit_shift = 0;
    return XZ_END;
}

// XZ_CONTINUE means accepted here. The magic is tested before the CRC so that foreign data is
// reported as XZ_NOT_XZ and not as a damaged stream.
xz_status parse_stream_header(xz_decoder* d)
{
    const u8* h = d->staging;
    if (bytes_differ(h, HEADER_MAGIC, sizeof HEADER_MAGIC))
        return XZ_NOT_XZ;
    if (crc_differs(h + 6, 2, h + 8))
        return XZ_CORRUPT;
    if (h[7] > CHECK_TYPE_MAX || h[6] != 0)
        return XZ_UNSUPPORTED;
    d->check_kind = h[7];
    if (d->check_kind > XZ_CHECK_CRC32)
        return XZ_UNSUPPORTED;
    return XZ_CONTINUE;
}

// Expects the whole header in staging, its size byte at h[0]. The CRC is compared first, so a
// field is called unsupported only in a header that arrived intact. The smallest header is 8
// bytes, which leaves end at 4 and makes h[1] and the first reads below valid.
xz_status parse_block_header(xz_decoder* d)
{
    const u8* h = d->staging;
    const u64 end = d->header_size - CRC32_SIZE;
    if (crc_differs(h, end, h + end))
        return XZ_CORRUPT;

    const u8 flags = h[1];
    if (flags & BLOCK_FLAGS_UNSUPPORTED)
        return XZ_UNSUPPORTED;
    u64 pos = 2;
    // All ones also works as a limit: no running total can exceed it, so decode_block_data needs
    // no separate test for an absent size while data flows.
    d->declared_packed = ~u64(0);
    if (flags & BLOCK_FLAG_PACKED_SIZE) {
        // The header is complete, so a varint that runs into end is not waiting for input but is
        // malformed; XZ_CONTINUE is therefore treated as corruption too.
        if (xz_read_varint(d, h, &pos, end) != XZ_END)
            return XZ_CORRUPT;
        d->declared_packed = d->varint_value;
    }
    d->declared_unpacked = ~u64(0);
    if (flags & BLOCK_FLAG_UNPACKED_SIZE) {
        if (xz_read_varint(d, h, &pos, end) != XZ_END)
            return XZ_CORRUPT;
        d->declared_unpacked = d->varint_value;
    }

    d->filter_active = flags & BLOCK_FLAG_TWO_FILTERS;
    if (d->filter_active) {
        if (end - pos < 2)
            return XZ_UNSUPPORTED;
        if (branch_filter_reset(d->filter, h[pos++]) != XZ_CONTINUE)
            return XZ_UNSUPPORTED;
        if (h[pos++] != 0) // a start offset
            return XZ_UNSUPPORTED;
    }

    if (end - pos < 2)
        return XZ_CORRUPT;
    if (h[pos++] != LZMA2_FILTER_ID)
        return XZ_UNSUPPORTED;
    if (h[pos++] != 1)
        return XZ_UNSUPPORTED;
    if (pos == end)
        return XZ_CORRUPT;
    xz_status s = lzma2_block_reset(d->chunk_decoder, h[pos++]);
    if (s != XZ_CONTINUE)
        return s;

    // What remains up to the CRC is header padding, and a nonzero byte there is refused as
    // something this decoder does not know.
    for (; pos < end; ++pos)
        if (h[pos] != 0)
            return XZ_UNSUPPORTED;

    d->staging_pos = 0;
    d->block_packed = 0;
    d->block_unpacked = 0;
    return XZ_CONTINUE;
}

// Runs once per step while the block lasts and returns XZ_END only when the data is complete and
// its sizes match the declared ones. The totals and the CRC are brought up to date before the
// decoder's status is looked at, because a step that ends in XZ_CONTINUE has also consumed input
// and delivered output.
xz_status decode_block_data(xz_decoder* d, xz_io_buffer* io)
{
    d->input_mark = io->input_pos;
    d->output_mark = io->output_pos;
    const bool crc32 = d->check_kind == XZ_CHECK_CRC32;
    // The filter takes its output into the check itself, in the same pass
    // as its conversion.
    xz_status s = d->filter_active
                      ? branch_filter_run(d->filter, d->chunk_decoder, io, crc32 ? &d->running_crc : nullptr)
                      : lzma2_decode_chunks(d->chunk_decoder, io);
    const u64 produced = io->output_pos - d->output_mark;
    d->block_packed += io->input_pos - d->input_mark;
    d->block_unpacked += produced;
    // Checked on every step, so a block that outgrows its declared size fails at once and not only
    // at its end.
    if (d->block_packed > d->declared_packed || d->block_unpacked > d->declared_unpacked)
        return XZ_CORRUPT;
    if (crc32 && !d->filter_active)
        d->running_crc = crc32_update(io->output + d->output_mark, produced, d->running_crc);
    if (s != XZ_END)
        return s;

    if ((d->declared_packed != ~u64(0) && d->declared_packed != d->block_packed) ||
        (d->declared_unpacked != ~u64(0) && d->declared_unpacked != d->block_unpacked))
        return XZ_CORRUPT;
    // Padding is left out of this size. A 12-byte header, 101 packed bytes and a CRC32 give 117;
    // the three padding bytes behind the data do not count. It must be added before
    // STAGE_BLOCK_PADDING, which goes on counting in block_packed.
    d->block_digest.unpadded_total += d->header_size + d->block_packed;
    if (d->check_kind == XZ_CHECK_CRC32)
        d->block_digest.unpadded_total += CRC32_SIZE;
    d->block_digest.unpacked_total += d->block_unpacked;
    digest_step(&d->block_digest);
    ++d->block_count;
    return XZ_END;
}

// Reads the record count and then pairs of sizes, with index_field remembering which comes next.
// When input runs out, the bytes read so far are hashed before returning, since the next step
// moves input_mark. On XZ_END they are left for the padding stage to hash together with the
// padding.
xz_status read_index_fields(xz_decoder* d, xz_io_buffer* io)
{
    do {
        xz_status r = xz_read_varint(d, io->input, &io->input_pos, io->input_len);
        if (r != XZ_END) {
            xz_index_hash_input(d, io);
            return r;
        }
        switch (d->index_field) {
        case INDEX_RECORD_COUNT:
            d->records_left = d->varint_value;
            // Comparing the count first bounds the loop by the number of blocks really decoded. A
            // count of zero ends the loop without reading a record.
            if (d->records_left != d->block_count)
                return XZ_CORRUPT;
            d->index_field = INDEX_UNPADDED_SIZE;
            break;
        case INDEX_UNPADDED_SIZE:
            d->index_digest.unpadded_total += d->varint_value;
            d->index_field = INDEX_UNPACKED_SIZE;
            break;
        case INDEX_UNPACKED_SIZE:
            d->index_digest.unpacked_total += d->varint_value;
            digest_step(&d->index_digest);
            --d->records_left;
            d->index_field = INDEX_UNPADDED_SIZE;
            break;
        }
    } while (d->records_left > 0);
    return XZ_END;
}

xz_status parse_stream_footer(xz_decoder* d)
{
    const u8* f = d->staging;
    if (bytes_differ(f + 10, FOOTER_MAGIC, sizeof FOOTER_MAGIC))
        return XZ_CORRUPT;
    if (crc_differs(f + 4, 6, f))
        return XZ_CORRUPT;
    // The footer stores the Index size in units of four bytes, less one, with the Index CRC
    // included. index_size lacks those four CRC bytes, so the two corrections cancel: an empty
    // Index has 4 bytes plus a 4-byte CRC, stored as 1, and 4 / 4 is 1.
    if (d->index_size / 4 != load_le<u32>(f + 4))
        return XZ_CORRUPT;
    if (f[8] != 0 || f[9] != d->check_kind)
        return XZ_CORRUPT;
    return XZ_END;
}

// The switch enters at the saved stage and then runs on through fallthrough and goto as far as
// input and output room allow. A stage is stored only once the one before it is finished, so a
// resumed step repeats no work.
xz_status run_stages(xz_decoder* d, xz_io_buffer* io)
{
    xz_status s;
    switch (d->stage) {
    case STAGE_STREAM_HEADER:
        if (!xz_fill_header_buffer(d, io))
            return XZ_CONTINUE;
        d->stage = STAGE_BLOCK_START;
        if ((s = parse_stream_header(d)) != XZ_CONTINUE)
            return s;
        [[fallthrough]];
    case STAGE_BLOCK_START:
    block_start:
        if (io->input_pos == io->input_len)
            return XZ_CONTINUE;
        if (io->input[io->input_pos] == INDEX_INDICATOR) {
            // The indicator byte is consumed but the mark stays on it, because it belongs to the
            // Index size and CRC.
            d->input_mark = io->input_pos++;
            d->stage = STAGE_INDEX;
            goto index;
        }
        // The size byte is only peeked at, so that it lands in staging with the rest and the
        // header CRC covers it. A byte of 2 means 12 bytes; 255 means 1024, exactly the size of
        // staging.
        d->header_size = (u32(io->input[io->input_pos]) + 1) * 4;
        d->staging_len = d->header_size;
        d->staging_pos = 0;
        d->stage = STAGE_BLOCK_HEADER;
        [[fallthrough]];
    case STAGE_BLOCK_HEADER:
        if (!xz_fill_header_buffer(d, io))
            return XZ_CONTINUE;
        if ((s = parse_block_header(d)) != XZ_CONTINUE)
            return s;
        d->stage = STAGE_BLOCK_DATA;
        [[fallthrough]];
    case STAGE_BLOCK_DATA:
        if ((s = decode_block_data(d, io)) != XZ_END)
            return s;
        d->stage = STAGE_BLOCK_PADDING;
        [[fallthrough]];
    case STAGE_BLOCK_PADDING:
        // The header is a multiple of four long, so block_packed alone decides the padding: 13
        // takes three zero bytes to reach 16. Counting in the field itself lets the loop resume
        // midway.
        for (; d->block_packed % 4 != 0; ++d->block_packed) {
            if (io->input_pos == io->input_len)
                return XZ_CONTINUE;
            if (io->input[io->input_pos++] != 0)
                return XZ_CORRUPT;
        }
        d->stage = STAGE_BLOCK_CHECK;
        [[fallthrough]];
    case STAGE_BLOCK_CHECK:
        // The block check is enforced even when SKIP_CHECKSUMS is set, unlike the Index CRC below.
        if (d->check_kind == XZ_CHECK_CRC32 && (s = compare_crc_field(d, io, false)) != XZ_END)
            return s;
        d->stage = STAGE_BLOCK_START;
        goto block_start;

    case STAGE_INDEX:
    index:
        if ((s = read_index_fields(d, io)) != XZ_END)
            return s;
        d->stage = STAGE_INDEX_PADDING;
        [[fallthrough]];
    case STAGE_INDEX_PADDING:
        // index_size holds what earlier steps hashed; the bytes since input_mark are not in it yet
        // and have to be added to find the alignment.
        while ((d->index_size + (io->input_pos - d->input_mark)) % 4 != 0) {
            if (io->input_pos == io->input_len) {
                xz_index_hash_input(d, io);
                return XZ_CONTINUE;
            }
            if (io->input[io->input_pos++] != 0)
                return XZ_CORRUPT;
        }
        xz_index_hash_input(d, io);
        if (digests_differ(d->block_digest, d->index_digest))
            return XZ_CORRUPT;
        d->stage = STAGE_INDEX_CRC;
        [[fallthrough]];
    case STAGE_INDEX_CRC:
        if ((s = compare_crc_field(d, io, SKIP_CHECKSUMS)) != XZ_END)
            return s;
        d->staging_len = XZ_STREAM_HEADER_SIZE;
        d->stage = STAGE_STREAM_FOOTER;
        [[fallthrough]];
    case STAGE_STREAM_FOOTER:
        if (!xz_fill_header_buffer(d, io))
            return XZ_CONTINUE;
        return parse_stream_footer(d);
    }
    return XZ_CORRUPT; // a stage value no step writes
}

} // namespace

// Returns true once staging_len bytes have been gathered over one or more steps, and rewinds
// staging_pos for the next user. Callers set staging_len beforehand, and it must not exceed the
// size of staging.
bool xz_fill_header_buffer(xz_decoder* d, xz_io_buffer* io)
{
    u64 n = io->input_len - io->input_pos;
    if (n > d->staging_len - d->staging_pos)
        n = d->staging_len - d->staging_pos;
    memcpy(d->staging + d->staging_pos, io->input + io->input_pos, n);
    io->input_pos += n;
    d->staging_pos += n;
    if (d->staging_pos != d->staging_len)
        return false;
    d->staging_pos = 0;
    return true;
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 0x96 0x01 gives
// 0x16 + (1 << 7) = 150. The partial value and shift live in the decoder, so a number may be split
// between steps. A lone zero byte is a valid zero.
xz_status xz_read_varint(xz_decoder* d, const u8* bytes, u64* pos, u64 len)
{
    if (d->bit_shift == 0)
        d->varint_value = 0;
    while (*pos < len) {
        u8 b = bytes[(*pos)++];
        d->varint_value |= u64(b & 0x7F) << d->bit_shift;
        if (b < 0x80) {
            if (b == 0 && d->bit_shift != 0)
                return XZ_CORRUPT; // a redundant zero byte
            d->bit_shift = 0;
            return XZ_END;
        }
        d->bit_shift += 7;
        if (d->bit_shift == VARINT_SHIFT_LIMIT)
            return XZ_CORRUPT;
    }
    return XZ_CONTINUE;
}

// Does not move input_mark, so a second call in the same step would count the same bytes twice.
// Callers either return afterwards or no longer use the mark.
void xz_index_hash_input(xz_decoder* d, const xz_io_buffer* io)
{
    u64 n = io->input_pos - d->input_mark;
    d->index_size += n;
    d->running_crc = crc32_update(io->input + d->input_mark, n, d->running_crc);
}

xz_decoder* xz_decoder_create(xz_call_mode mode, u32 dict_max)
{
    // A fixed window would need a buffer that nothing in the image provides;
    // its first write would go through a null base.
    if (mode != XZ_SINGLE_CALL && mode != XZ_GROWING_WINDOW)
        return nullptr;
    auto* d = static_cast<xz_decoder*>(bump_alloc(sizeof(xz_decoder)));
    if (!d)
        return nullptr;
    d->filter = static_cast<branch_filter_state*>(bump_alloc(sizeof(branch_filter_state)));
    if (!d->filter) {
        bump_release(d);
        return nullptr;
    }
    d->chunk_decoder = static_cast<lzma2_decoder_state*>(bump_alloc(sizeof(lzma2_decoder_state)));
    if (!d->chunk_decoder) {
        bump_release(d->filter);
        bump_release(d);
        return nullptr;
    }
    d->call_mode = mode;
    d->filter->one_shot = mode == XZ_SINGLE_CALL;
    lz_window& w = d->chunk_decoder->window;
    w.call_mode = mode;
    w.dict_size_max = dict_max;
    // The null base tells xz_decoder_release that no window has been allocated yet.
    if (mode == XZ_GROWING_WINDOW) {
        w.base = nullptr;
        w.capacity = 0;
    }
    reset_record(d);
    return d;
}

// A single call handles one whole stream and starts from a fresh record each time. In multi-call
// mode the state carries over, and after the end or an error the same final status is returned
// without touching the buffers.
xz_status xz_decoder_step(xz_decoder* d, xz_io_buffer* io)
{
    const bool single = d->call_mode == XZ_SINGLE_CALL;
    if (single)
        reset_record(d);
    else if (d->final_status != XZ_CONTINUE)
        return d->final_status;

    const u64 entry_in = io->input_pos, entry_out = io->output_pos;
    // Positions refer to the buffer of this call, so a mark from the previous step would be
    // meaningless when an Index stage resumes.
    d->input_mark = io->input_pos;
    xz_status s = run_stages(d, io);

    if (single) {
        // No further call will bring more, so running out of input means a truncated stream; input
        // left over means the chunk decoder stopped before the block was complete.
        if (s == XZ_CONTINUE)
            s = io->input_pos == io->input_len ? XZ_CORRUPT : XZ_STALLED;
        if (s != XZ_END) {
            // A failed single call reports no progress, although bytes may already have been
            // written to the output.
            io->input_pos = entry_in;
            io->output_pos = entry_out;
        }
        return s;
    }

    if (s == XZ_CONTINUE) {
        if (io->input_pos == entry_in && io->output_pos == entry_out) {
            // One step without progress is tolerated and returns XZ_CONTINUE; the second in a row
            // returns XZ_STALLED. Any progress clears the flag.
            if (d->stalled_once)
                s = XZ_STALLED;
            d->stalled_once = true;
        } else {
            d->stalled_once = false;
        }
    } else {
        d->stalled_once = false;
    }
    // Stalling is not final: the caller may still bring input or room.
    if (s != XZ_CONTINUE && s != XZ_STALLED)
        d->final_status = s;
    return s;
}

// Needs a decoder that was fully created, as chunk_decoder is read at once. The window goes first
// because its pointer lies inside the chunk decoder's record.
void xz_decoder_release(xz_decoder* d)
{
    lz_window& w = d->chunk_decoder->window;
    if (d->call_mode != XZ_SINGLE_CALL && w.base)
        bump_release(w.base);
    bump_release(d->chunk_decoder);
    bump_release(d->filter);
    bump_release(d);
}

} // namespace boot
