/*
 * Serves random bytes to the code under test through two service members whose slots fill a
 * two-pointer record. The constructor registers both handlers before it writes the record, which
 * needs their slots, and installs the record last. A GetRNG call settles the algorithm, looks for
 * a forced failure and then draws from one generator state, so the bytes depend on the seed and on
 * how many were drawn before.
 */
#include "sim/uefi_random.h"

#include <algorithm>
#include <cstring>

namespace sim::uefi {
namespace {

// 3152bca5-eade-433d-862e-c01cdc291f44
constexpr guid RNG_PROTOCOL = {0xa5, 0xbc, 0x52, 0x31, 0xde, 0xea, 0x3d, 0x43,
                               0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44};

} // namespace

// The generator maps state 0 to 0 for good, so a zero seed becomes 1.
rng_protocol::rng_protocol(firmware& f, u64 seed) : fw(f), state(seed ? seed : 1)
{
    // GetInfo(This, *ListSize, List), GetRNG(This, Algorithm, Length, Value).
    service info = fw.add_member("Rng.GetInfo", "vpp", [this](firmware&, const std::vector<u64>& a) {
        return get_info(a);
    });
    service rng = fw.add_member("Rng.GetRNG", "vpvp", [this](firmware&, const std::vector<u64>& a) {
        return get_rng(a);
    });
    record = fw.firmware_pool(2 * 8);
    fw.put_pointer(record, fw.function_slot(info));
    fw.put_pointer(record + fw.pointer_size(), fw.function_slot(rng));
    fw.install_protocol(0, RNG_PROTOCOL, record);
}

u8 rng_protocol::next_byte()
{
    // xorshift64*: deterministic, and distinct enough per byte for tests.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return u8((state * 0x2545F4914F6CDD1Dull) >> 56);
}

u64 rng_protocol::get_info(const std::vector<u64>& a)
{
    auto* size = reinterpret_cast<u8*>(a[1]);
    if (!size)
        return INVALID_PARAMETER;
    // Only pointer_size() bytes are copied in, so the upper half must already be zero when
    // pointers have 4 bytes.
    u64 have = 0;
    std::memcpy(&have, size, fw.pointer_size());
    u64 need = algorithms.size() * 16;
    // The needed size goes back before the comparison, so a caller probing with size 0 learns it:
    // two algorithms give 32.
    fw.store_uintn(size, need);
    if (have < need)
        return BUFFER_TOO_SMALL;
    if (!a[2])
        return INVALID_PARAMETER;
    for (size_t i = 0; i < algorithms.size(); i++)
        std::memcpy(reinterpret_cast<u8*>(a[2]) + 16 * i, algorithms[i].data(), 16);
    return SUCCESS;
}

u64 rng_protocol::get_rng(const std::vector<u64>& a)
{
    rng_request r{a[1] == 0, {}, a[2], SUCCESS, {}};
    auto finish = [&](u64 status) {
        // r is captured by reference, so the recorded copy holds whatever algorithm and bytes were
        // filled in before this exit.
        r.status = status;
        requests.push_back(r);
        return status;
    };
    if (a[3] == 0 || a[2] == 0)
        return finish(INVALID_PARAMETER);
    if (r.default_algorithm) {
        if (algorithms.empty())
            return finish(UNSUPPORTED);
        r.algorithm = algorithms.front();
    } else {
        std::memcpy(r.algorithm.data(), reinterpret_cast<u8*>(a[1]), 16);
        if (std::find(algorithms.begin(), algorithms.end(), r.algorithm) == algorithms.end())
            return finish(UNSUPPORTED);
    }
    // The first entry with this algorithm and a status other than SUCCESS wins; no byte is drawn,
    // so the stream stays where it was.
    for (auto& [g, status] : failing)
        if (g == r.algorithm && status != SUCCESS)
            return finish(status);
    auto* out = reinterpret_cast<u8*>(a[3]);
    for (u64 i = 0; i < a[2]; i++) {
        out[i] = next_byte();
        r.bytes.push_back(out[i]);
    }
    return finish(SUCCESS);
}

} // namespace sim::uefi
