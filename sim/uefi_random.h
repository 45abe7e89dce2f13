// The firmware's random-number protocol (EFI_RNG_PROTOCOL of the published
// UEFI specification) on a simulated firmware: GetInfo and GetRNG over a
// list of supported algorithms, the first being the default that a null
// algorithm asks for. The bytes come from a seeded stream and every byte
// handed out is kept, so a test can tell where a seed came from.
#pragma once

#include <vector>

#include "sim/uefi.h"

namespace sim::uefi {

// e43176d7-b6e8-4827-b784-7ffdc4b68561
inline constexpr guid RNG_ALGORITHM_RAW = {0xd7, 0x76, 0x31, 0xe4, 0xe8, 0xb6, 0x27, 0x48,
                                           0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61};
// a7af67cb-603b-4d42-ba21-70bfb6293f96: a deterministic generator, the
// default of a firmware that offers more than the raw source.
inline constexpr guid RNG_ALGORITHM_CTR_DRBG = {0xcb, 0x67, 0xaf, 0xa7, 0x3b, 0x60, 0x42, 0x4d,
                                                0xba, 0x21, 0x70, 0xbf, 0xb6, 0x29, 0x3f, 0x96};

struct rng_request {
    bool default_algorithm; // the algorithm argument was null
    guid algorithm;         // as asked for (the default's when null)
    u64 count;
    u64 status;
    std::vector<u8> bytes;  // what the buffer received
};

class rng_protocol {
public:
    // Installs the protocol on a new handle of fw.
    explicit rng_protocol(firmware& fw, u64 seed = 0x9E3779B97F4A7C15ull);
    rng_protocol(const rng_protocol&) = delete;
    rng_protocol& operator=(const rng_protocol&) = delete;

    // The algorithms GetRNG accepts; the first is the default.
    std::vector<guid> algorithms = {RNG_ALGORITHM_CTR_DRBG, RNG_ALGORITHM_RAW};
    // A failure a request for this algorithm returns instead of bytes
    // (SUCCESS: none).
    std::vector<std::pair<guid, u64>> failing;
    std::vector<rng_request> requests;
    u64 record = 0; // the protocol record

private:
    firmware& fw;
    u64 state;
    u8 next_byte();
    u64 get_info(const std::vector<u64>& a);
    u64 get_rng(const std::vector<u64>& a);
};

} // namespace sim::uefi
