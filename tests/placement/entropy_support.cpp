/*
 * Feeds boot_entropy_u64 scripted CPUID answers and timer reads, and recomputes what it should
 * return. A pit_model takes port accesses from the moment it is constructed, so a test creates it
 * before drawing entropy. reference_hash gives the value into which a test XORs the readings it
 * expects before passing the result to reference_fold.
 */
#include "entropy_support.h"

#include "decompressor/cpu_features.h"
#include "placement/entropy.h"

namespace placement_testing {

pit_model::pit_model(u16 count, int null_readbacks) : count_(count), null_left_(null_readbacks)
{
    sim::attach(0x40, 4, this);
}

u32 pit_model::read(u16 port, int)
{
    if (port != 0x40 || next_byte_ > 2)
        return 0xFF;
    int b = next_byte_++;
    if (b == 0)
        return status_;
    return b == 1 ? count_ & 0xFF : count_ >> 8;
}

void pit_model::write(u16 port, int, u32 value)
{
    if (port != 0x43 || value != 0xC2)
        return;
    ++readbacks_;
    // Status: output high, read/write low then high (0x30), mode 2 (0x04);
    // bit 6 while the count is not loaded.
    status_ = 0x34 | (null_left_ > 0 ? 0x40 : 0);
    // The status above is taken before the decrement, so null_readbacks = 3 gives 0x74 three times
    // and 0x34 on the fourth read-back.
    if (null_left_ > 0)
        --null_left_;
    next_byte_ = 0;
}

void script_cpu(cpu_model m)
{
    sim::set_cpuid(0, 0, {1, 0, 0, 0});
    sim::set_cpuid(1, 0, {0x000306A9, 0, m.rdrand ? 1u << 30 : 0u, m.tsc ? 1u << 4 : 0u});
    sim::set_cpuid(0x80000000, 0, {0, 0, 0, 0});
    boot_cpu = {};
    cpu_features_ready = 0;
}

u64 reference_hash(const u8* page)
{
    u64 h = 0;
    auto step = [&](const u8* p) {
        u64 w = 0;
        for (int i = 7; i >= 0; --i)
            w = (w << 8) | p[i];
        h = ((h >> 7) | (h << 57)) ^ w;
    };
    const u8* banner = reinterpret_cast<const u8*>(kernel_banner_text);
    for (int i = 0; i < 23; ++i)
        step(banner + 8 * i);
    for (int i = 0; i < 512; ++i)
        step(page + 8 * i);
    return h;
}

u64 reference_fold(u64 h)
{
    // Schoolbook 64 x 64 -> 128 in 32-bit limbs.
    const u64 c = 0x5D6008CBF3848DD3;
    u64 a0 = h & 0xFFFFFFFF, a1 = h >> 32, b0 = c & 0xFFFFFFFF, b1 = c >> 32;
    u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Three terms below 2^32 cannot overflow 64 bits; what exceeds bit 31 is carried into high.
    u64 middle = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
    u64 low = (middle << 32) | (p00 & 0xFFFFFFFF);
    u64 high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    return low + high;
}

} // namespace placement_testing
