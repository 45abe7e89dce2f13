/*
 * Each call hashes from zero and keeps no state of its own. The banner and then the page at
 * boot_page, which must already be set, go through a rotate-and-XOR mix; hardware values are XORed
 * on top and a widening multiplication folds the result. The timer is touched only when the
 * processor gives neither a time-stamp counter nor a RDRAND value.
 */
#include "placement/entropy.h"

#include "arch/x86/cpu.h"
#include "decompressor/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"

namespace boot {

const char kernel_banner_text[] =
    "Olvek kernel 1.0.0 (olvek-build@builder) compiled by the project toolchain: C++ compiler g++ 12.2.0, "
    "linker GNU ld 2.40; boot image release 1 of 2026-12-18, x86-64 basic configuration\n";
// The mix takes whole 8-byte words: 184 bytes make exactly 23, so no banner character is dropped.
static_assert(sizeof(kernel_banner_text) - 1 == KERNEL_BANNER_LENGTH);

namespace {

u64 mix_words(u64 h, const u8* bytes, usize words)
{
    for (usize i = 0; i < words; ++i) {
        // Rotating before each XOR makes the order of the words count.
        h = (h >> 7) | (h << 57);
        h ^= load_le<u64>(bytes + i * 8);
    }
    return h;
}

bool rdrand_value(u64& value)
{
    for (u32 i = 0; i < RDRAND_ATTEMPTS; ++i)
        if (x86::rdrand64(value))
            return true;
    return false;
}

// The EFI stub may get here before anyone filled port_access_ops; the
// plain port instructions serve then.
u8 timer_read8(u16 port) { return port_access_ops.read8 ? port_access_ops.read8(port) : port_read8(port); }
void timer_write8(u8 value, u16 port)
{
    if (port_access_ops.write8)
        port_access_ops.write8(value, port);
    else
        port_write8(value, port);
}

u64 i8254_count()
{
    u8 status, low, high;
    u32 attempts = 0;
    do {
        timer_write8(PIT_READBACK_COUNTER0, PIT_COMMAND);
        // The read-back latches status and count together, so the port yields status, low byte,
        // high byte; stopping short would leave the next round out of step.
        status = timer_read8(PIT_COUNTER0);
        low = timer_read8(PIT_COUNTER0);
        high = timer_read8(PIT_COUNTER0);
    } while ((status & PIT_STATUS_NULL_COUNT) && ++attempts < PIT_READBACK_ATTEMPTS);
    return u64(high) * 256 + low;
}

} // namespace

u64 entropy_fold(u64 h)
{
    unsigned __int128 p = static_cast<unsigned __int128>(h) * ENTROPY_FOLD_MULTIPLIER;
    // The sum wraps modulo 2^64; an h of 0 stays 0.
    return u64(p) + u64(p >> 64);
}

u64 boot_entropy_u64(const char*)
{
    u64 h = 0;
    h = mix_words(h, reinterpret_cast<const u8*>(kernel_banner_text), (sizeof(kernel_banner_text) - 1) / 8);
    h = mix_words(h, reinterpret_cast<const u8*>(boot_page), sizeof(boot_parameter_page) / 8);

    u64 random = 0;
    bool have_random = cpu_feature_present(CPU_FEATURE_RDRAND) && rdrand_value(random);
    if (have_random)
        h ^= random;

    if (cpu_feature_present(CPU_FEATURE_TSC))
        h ^= x86::rdtsc();
    else if (!have_random)
        h ^= i8254_count();

    return entropy_fold(h);
}

} // namespace boot
