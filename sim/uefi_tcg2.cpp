/*
 * Models measurement into PCRs, with its own SHA-1 and SHA-256, and keeps the event logs in
 * firmware memory. The constructor installs the protocol record, reserves both logs, opens the
 * crypto-agile one with its Spec ID event and publishes the final-events table. HashLogExtendEvent
 * checks and records a call, then passes it to log_event, which extends the PCRs and appends to
 * both logs. The first successful GetEventLog sets final_logging, and from then on log_event also
 * appends to the final-events table.
 */
#include "sim/uefi_tcg2.h"

#include <cstring>

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace sim::uefi {
namespace {

// 607f766c-7455-42be-930b-e4d76db2720f
constexpr guid TCG2_PROTOCOL = {0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42,
                                0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f};
// 1e2ed096-30e2-4254-bd89-863bbef82325
constexpr guid FINAL_EVENTS = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                               0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};

constexpr u64 LOG_BYTES = 0x4000;
constexpr u64 FINAL_BYTES = 0x2000;
constexpr u32 EV_NO_ACTION = 3;
constexpr u32 MAX_PCR = 23;
constexpr u64 EXTEND_ONLY = 0x1;
constexpr u64 PE_COFF_IMAGE = 0x10;

// Both rotations need n from 1 to 31: with 0 the opposite shift would be by 32, which is undefined
// for a 32-bit value.
u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }
u32 rotr(u32 v, int n) { return (v >> n) | (v << (32 - n)); }

// Message padding shared by both hashes: 0x80, zeros, the bit length
// big-endian, to a multiple of 64 bytes.
std::vector<u8> padded(const u8* data, size_t length)
{
    // A message of 3 bytes grows to 56 and, with the 8 length bytes, to one block of 64. One of 56
    // bytes has no room left for the length after the 0x80, so it grows to 120 and ends as two
    // blocks, 128 bytes.
    std::vector<u8> m(data, data + length);
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    u64 bits = u64(length) * 8;
    for (int i = 7; i >= 0; i--)
        m.push_back(u8(bits >> (8 * i)));
    return m;
}

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

template <size_t N> std::array<u8, N> digest_bytes(const u32* h)
{
    std::array<u8, N> out;
    // Takes each word from its high byte down: byte 5 is h[1] >> 16. N = 20 reads five words and N
    // = 32 eight, so h must hold N / 4.
    for (size_t i = 0; i < N; i++)
        out[i] = u8(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

template <class T> void put(std::vector<u8>& v, T x)
{
    // Appends the value in the host's byte order, without padding. Callers name the type because
    // it alone sets how many bytes are written.
    u8 b[sizeof x];
    std::memcpy(b, &x, sizeof x);
    v.insert(v.end(), b, b + sizeof x);
}

} // namespace

std::array<u8, 20> sha1(const u8* data, size_t length)
{
    u32 h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<u8> m = padded(data, length);
    for (size_t block = 0; block < m.size(); block += 64) {
        u32 w[80];
        for (int t = 0; t < 16; t++)
            w[t] = be32(&m[block + 4 * t]);
        // Stretches the block's 16 words to 80. Each new word reads up to 16 places back, so they
        // must be made in rising order.
        for (int t = 16; t < 80; t++)
            w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; t++) {
            u32 f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // Sums rely on u32 wrapping modulo 2^32; a wider type would change the digest.
            u32 temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        // The block's result is added to the running state, not put in its place, and the next
        // block starts from the sum.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    return digest_bytes<20>(h);
}

std::array<u8, 32> sha256(const u8* data, size_t length)
{
    static const u32 k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    u32 h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<u8> m = padded(data, length);
    for (size_t block = 0; block < m.size(); block += 64) {
        u32 w[64];
        for (int t = 0; t < 16; t++)
            w[t] = be32(&m[block + 4 * t]);
        for (int t = 16; t < 64; t++) {
            // The last term of s0 and of s1 is a plain shift that drops bits, unlike the rotations
            // beside it.
            u32 s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            u32 s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 64; t++) {
            // Both sums must be taken before the variables move down one place, since they use the
            // old values of a to hh.
            u32 t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
            u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    return digest_bytes<32>(h);
}

tcg2_protocol::tcg2_protocol(firmware& f, std::vector<tcg2_bank> b) : banks(std::move(b)), fw(f)
{
    // GetCapability, GetEventLog, HashLogExtendEvent, SubmitCommand, ...
    service log = fw.add_member("Tcg2.GetEventLog", "vvppp", [this](firmware&, const std::vector<u64>& a) {
        return get_event_log(a);
    });
    service extend = fw.add_member("Tcg2.HashLogExtendEvent", "vwwwp", [this](firmware&, const std::vector<u64>& a) {
        return hash_log_extend_event(a);
    });
    // Room for eight slots of up to 8 bytes. Only slots 1 and 2 are filled here, at offsets 8 and
    // 16 with 8-byte pointers.
    record = fw.firmware_pool(8 * 8);
    fw.put_pointer(record + fw.pointer_size(), fw.function_slot(log));
    fw.put_pointer(record + 2 * fw.pointer_size(), fw.function_slot(extend));
    fw.install_protocol(0, TCG2_PROTOCOL, record);

    // Base equal to end marks an empty log.
    legacy_base = legacy_end = fw.firmware_pool(LOG_BYTES);
    agile_base = agile_end = fw.firmware_pool(LOG_BYTES);
    // The crypto-agile log opens with the Spec ID event in the SHA-1
    // layout: signature, platform class, versions, uintn size, the banks,
    // no vendor data.
    std::vector<u8> spec;
    // Fifteen characters and the zero byte fill the 16 bytes exactly.
    const char signature[16] = "Spec ID Event03";
    spec.insert(spec.end(), signature, signature + 16);
    put<u32>(spec, 0);          // platform class: client
    spec.insert(spec.end(), {0, 2, 0, 2}); // version 2.0, errata 0, UINTN of 8 bytes
    put<u32>(spec, u32(banks.size()));
    for (auto& bank : banks) {
        put<u16>(spec, bank.algorithm);
        put<u16>(spec, bank.digest_size);
    }
    spec.push_back(0);
    // The opening event has PCR 0, 20 zero bytes for a digest, and no PCR is extended for it. With
    // the two default banks the spec data takes 16 + 4 + 4 + 4 + 8 + 1 = 37 bytes and the event 32
    // + 37 = 69.
    std::vector<u8> first;
    put<u32>(first, 0);
    put<u32>(first, EV_NO_ACTION);
    first.insert(first.end(), 20, 0);
    put<u32>(first, u32(spec.size()));
    first.insert(first.end(), spec.begin(), spec.end());
    append(agile_end, agile_last, agile_base + LOG_BYTES, first);

    final_table = fw.firmware_pool(FINAL_BYTES);
    // Events start after the version and the count, 8 bytes each; final_events_bytes subtracts the
    // same 16.
    final_end = final_table + 16;
    std::memcpy(sim::host(final_table, 8), "\1\0\0\0\0\0\0\0", 8);
    publish_table(fw, FINAL_EVENTS, final_table);
}

void tcg2_protocol::append(u64& end, u64& last, u64 limit, const std::vector<u8>& bytes)
{
    // limit is one past the last usable byte, so an event may end exactly there. One that does not
    // fit fails the test and leaves end and last as they were.
    if (end + bytes.size() > limit) {
        ADD_FAILURE() << "simulated TPM event log full";
        return;
    }
    std::memcpy(sim::host(end, bytes.size()), bytes.data(), bytes.size());
    // last must take the old end before it moves, because it is the address where the newest event
    // starts.
    last = end;
    end += bytes.size();
}

std::vector<u8> tcg2_protocol::agile_event(u32 pcr, u32 type, const std::vector<u8>& hashed,
                                          const std::vector<u8>& data) const
{
    // With the default banks an event takes 12 + (2 + 20) + (2 + 32) + 4 = 72 bytes plus its data.
    std::vector<u8> e;
    put<u32>(e, pcr);
    put<u32>(e, type);
    put<u32>(e, u32(banks.size()));
    for (auto& bank : banks) {
        put<u16>(e, bank.algorithm);
        std::vector<u8> d(bank.digest_size, 0xEE); // a bank the model does not hash
        if (bank.algorithm == TPM_ALG_SHA1) {
            auto h = sha1(hashed.data(), hashed.size());
            d.assign(h.begin(), h.end());
        } else if (bank.algorithm == TPM_ALG_SHA256) {
            auto h = sha256(hashed.data(), hashed.size());
            d.assign(h.begin(), h.end());
        }
        // Cuts or zero-fills the digest to the size the bank declares, so that a reader stepping
        // by the sizes in the Spec ID event stays aligned.
        d.resize(bank.digest_size);
        e.insert(e.end(), d.begin(), d.end());
    }
    put<u32>(e, u32(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

void tcg2_protocol::log_event(u32 pcr, u32 type, const std::vector<u8>& hashed, const std::vector<u8>& data)
{
    auto d1 = sha1(hashed.data(), hashed.size());
    auto d256 = sha256(hashed.data(), hashed.size());
    // Extending means new PCR = hash(old PCR, then digest), so the order of the two parts and of
    // the events counts. SHA-1 joins 20 + 20 bytes and SHA-256 32 + 32. Both PCR sets are extended
    // whatever banks lists. pcr indexes 24 entries and is not checked here; hash_log_extend_event
    // checks it, and direct callers must keep it at 23 or below.
    std::vector<u8> joined(pcr_sha1[pcr].begin(), pcr_sha1[pcr].end());
    joined.insert(joined.end(), d1.begin(), d1.end());
    pcr_sha1[pcr] = sha1(joined.data(), joined.size());
    joined.assign(pcr_sha256[pcr].begin(), pcr_sha256[pcr].end());
    joined.insert(joined.end(), d256.begin(), d256.end());
    pcr_sha256[pcr] = sha256(joined.data(), joined.size());

    std::vector<u8> agile = agile_event(pcr, type, hashed, data);
    append(agile_end, agile_last, agile_base + LOG_BYTES, agile);
    std::vector<u8> old;
    put<u32>(old, pcr);
    put<u32>(old, type);
    old.insert(old.end(), d1.begin(), d1.end());
    put<u32>(old, u32(data.size()));
    old.insert(old.end(), data.begin(), data.end());
    append(legacy_end, legacy_last, legacy_base + LOG_BYTES, old);
    if (final_logging) {
        // append wants somewhere to note the newest entry, which the final-events table does not
        // report.
        u64 unused = 0;
        append(final_end, unused, final_table + FINAL_BYTES, agile);
        // The count lives only in firmware memory at offset 8, so it is read, raised and written
        // back there.
        u64 n;
        std::memcpy(&n, sim::host(final_table + 8, 8), 8);
        n++;
        std::memcpy(sim::host(final_table + 8, 8), &n, 8);
    }
}

u64 tcg2_protocol::get_event_log(const std::vector<u64>& a)
{
    u32 format = u32(a[1]);
    auto* location = reinterpret_cast<u8*>(a[2]);
    auto* last = reinterpret_cast<u8*>(a[3]);
    auto* truncated = reinterpret_cast<u8*>(a[4]);
    bool agile = format == 2;
    // Format 1 is the SHA-1 log and 2 the crypto-agile one.
    if ((format != 1 && !agile) || (agile && !crypto_agile) || (!agile && !legacy))
        return INVALID_PARAMETER;
    // A forced status comes before the pointer checks and leaves final_logging unset.
    u64 forced = agile ? agile_status : legacy_status;
    if (forced != SUCCESS)
        return forced;
    if (!location || !last || !truncated)
        return INVALID_PARAMETER;
    u64 base = agile ? agile_base : legacy_base;
    // Addresses are EFI_PHYSICAL_ADDRESS: 8 bytes on either width.
    u64 l = report_no_last_entry ? 0 : agile ? agile_last : legacy_last;
    // Only the SHA-1 log can be empty here; the crypto-agile one has held its opening event since
    // construction.
    if (!agile && legacy_end == legacy_base)
        l = 0;
    std::memcpy(location, &base, 8);
    std::memcpy(last, &l, 8);
    *truncated = 0;
    final_logging = true;
    return SUCCESS;
}

u64 tcg2_protocol::hash_log_extend_event(const std::vector<u64>& a)
{
    tcg2_extend x{a[1], {}, {}, SUCCESS};
    // Every exit goes through this, so refused calls are recorded too, with what had been read by
    // then.
    auto finish = [&](u64 status) {
        x.status = status;
        extends.push_back(x);
        return status;
    };
    auto* event = reinterpret_cast<u8*>(a[4]);
    // A null data address is accepted only with length 0.
    if (!event || (a[2] == 0 && a[3] != 0))
        return finish(INVALID_PARAMETER);
    u32 size, header_size, pcr, type;
    u16 version;
    // The fields are packed, with the PCR at offset 10, so they are copied out rather than read
    // through typed pointers.
    std::memcpy(&size, event, 4);
    std::memcpy(&header_size, event + 4, 4);
    std::memcpy(&version, event + 8, 2);
    std::memcpy(&pcr, event + 10, 4);
    std::memcpy(&type, event + 14, 4);
    // Keeps at least the 18 fixed bytes already read. A size of 10 is recorded as 18 bytes and
    // then refused below.
    x.event.assign(event, event + (size < 18 ? 18 : size));
    // The header size of 14 leaves out the leading 4-byte size field, while size includes it;
    // hence the least size is 14 + 4 = 18.
    if (header_size != 14 || version != 1 || size < header_size + 4 || pcr > MAX_PCR)
        return finish(INVALID_PARAMETER);
    if (a[1] & PE_COFF_IMAGE)
        return finish(UNSUPPORTED);
    if (a[3])
        x.data.assign(sim::host(a[2], a[3]), sim::host(a[2], a[3]) + a[3]);
    // The event data is what follows the 18 fixed bytes, and is empty when size is exactly 18.
    std::vector<u8> data(event + 18, event + size);
    if (a[1] & EXTEND_ONLY)
        ADD_FAILURE() << "extend-only measurements are not modelled";
    log_event(pcr, type, x.data, data);
    return finish(SUCCESS);
}

} // namespace sim::uefi
