#include "xz/xz.h"

namespace boot {

// Zero-initialised: a table in initialised data would cost 1 KiB of image.
// Placed right behind the boot heap by the link.
[[gnu::section(".bss.crc32_table")]] u32 crc32_table[256];

// Slicing by eight: crc32_slices[k - 1][b] is the register after byte b
// followed by k zero bytes, so eight bytes take eight independent lookups
// instead of a chain of eight. Zero-initialised like crc32_table.
u32 crc32_slices[7][256];

namespace {

constexpr u32 REFLECTED_POLYNOMIAL = 0xEDB88320;

// The CRC register after one more byte.
inline u32 crc_step(u32 c, u8 b) { return crc32_table[(c ^ b) & 0xFF] ^ (c >> 8); }

// The register after the eight bytes at p.
inline u32 crc_step8(u32 c, const u8* p)
{
    const u32 lo = load_le<u32>(p) ^ c;
    const u32 hi = load_le<u32>(p + 4);
    return crc32_slices[6][lo & 0xFF] ^ crc32_slices[5][(lo >> 8) & 0xFF] ^ crc32_slices[4][(lo >> 16) & 0xFF] ^
           crc32_slices[3][lo >> 24] ^ crc32_slices[2][hi & 0xFF] ^ crc32_slices[1][(hi >> 8) & 0xFF] ^
           crc32_slices[0][(hi >> 16) & 0xFF] ^ crc32_table[hi >> 24];
}

// Polynomials over GF(2) modulo the CRC polynomial, bit-reflected as the
// register is: bit 31 holds x^0, bit 0 holds x^31.
u32 multiply_mod_p(u32 a, u32 b)
{
    u32 product = 0;
    for (u32 m = 1u << 31; m != 0; m >>= 1) {
        if (a & m)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ REFLECTED_POLYNOMIAL : b >> 1;
    }
    return product;
}

// zero_byte_powers[k] is x^(8 * 2^k) mod P, what 2^k zero bytes do to a
// register; filled with the tables. Zero-initialised like crc32_table.
u32 zero_byte_powers[64];

// x^(8n) mod P: what n zero bytes do to a register. One product per set
// bit of n, so a lane whose length is a power of two costs none. Out of
// line: inlined, it changed GCC's registers in the lanes' loop, which then
// took 4 % more instructions.
[[gnu::noinline]] u32 zero_bytes_operator(u64 n)
{
    u32 result = 1u << 31; // x^0
    bool first = true;
    for (int k = 0; n != 0; ++k, n >>= 1) {
        if (!(n & 1))
            continue;
        result = first ? zero_byte_powers[k] : multiply_mod_p(result, zero_byte_powers[k]);
        first = false;
    }
    return result;
}

// Below this the lanes' set-up costs more than it saves.
constexpr u64 LANE_MINIMUM = 16 * 1024;
constexpr int LANES = 4;

} // namespace

void crc32_table_fill()
{
    for (u32 i = 0; i < 256; ++i) {
        u32 v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v >> 1) ^ ((v & 1) ? REFLECTED_POLYNOMIAL : 0);
        crc32_table[i] = v;
    }
    for (u32 i = 0; i < 256; ++i) {
        u32 v = crc32_table[i];
        for (auto& slice : crc32_slices) {
            v = crc_step(v, 0);
            slice[i] = v;
        }
    }
    u32 power = 1u << (31 - 8); // x^8
    for (u32& p : zero_byte_powers) {
        p = power;
        power = multiply_mod_p(power, power);
    }
}

u32 crc32_update(const u8* bytes, u64 count, u32 crc)
{
    u32 c = ~crc;
    u64 i = 0;
    if (count >= LANE_MINIMUM) {
        // Each lane's eight-byte step waits on the one before it; four
        // independent lanes overlap those. The register is linear in its
        // start value, so a lane that starts from 0 is joined by carrying
        // the register before it over the lane's length in zero bytes.
        const u64 lane = count / (LANES * 8) * 8;
        const u8* p = bytes;
        u32 c1 = 0, c2 = 0, c3 = 0;
        for (u64 k = 0; k < lane; k += 8) {
            c = crc_step8(c, p + k);
            c1 = crc_step8(c1, p + lane + k);
            c2 = crc_step8(c2, p + 2 * lane + k);
            c3 = crc_step8(c3, p + 3 * lane + k);
        }
        const u32 carry = zero_bytes_operator(lane);
        c = multiply_mod_p(c, carry) ^ c1;
        c = multiply_mod_p(c, carry) ^ c2;
        c = multiply_mod_p(c, carry) ^ c3;
        i = LANES * lane;
    }
    for (; i + 8 <= count; i += 8)
        c = crc_step8(c, bytes + i);
    for (; i < count; ++i)
        c = crc_step(c, bytes[i]);
    return ~c;
}

} // namespace boot
