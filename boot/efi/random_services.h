// Randomness from the firmware: bytes from its random-number protocol, the
// seed published for the kernel, and the random placement of the kernel's
// pages among the free memory of the firmware's map.
#pragma once

#include "arch/x86/types.h"
#include "efi/firmware_calls.h"

namespace boot {

// 3152bca5-eade-433d-862e-c01cdc291f44
inline constexpr efi_guid RNG_PROTOCOL_GUID = {
    {0xa5, 0xbc, 0x52, 0x31, 0xde, 0xea, 0x3d, 0x43, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// e43176d7-b6e8-4827-b784-7ffdc4b68561: the protocol's raw algorithm.
inline constexpr efi_guid RNG_ALGORITHM_RAW_GUID = {
    {0xd7, 0x76, 0x31, 0xe4, 0xe8, 0xb6, 0x27, 0x48, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b: random_seed_table.
inline constexpr efi_guid RANDOM_SEED_TABLE_GUID = {
    {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Configuration table for the kernel: a count, then that many seed bytes
// (this boot's first, then a loader's earlier seed).
struct random_seed_table {
    u32 count;
    // seed bytes follow
};
static_assert(sizeof(random_seed_table) == 4);
inline constexpr u32 RANDOM_SEED_FRESH = 32;
// A loader's table with more bytes than this is neither merged nor freed.
inline constexpr u32 RANDOM_SEED_MERGE_LIMIT = 512;

// Fills count bytes with the protocol's default algorithm; the buffer is
// untouched without the protocol (LocateProtocol's status then).
efi_status firmware_random_bytes(u64 count, void* buffer);

// Publishes 32 fresh bytes merged with a loader's seed. Failures keep the
// published table as it was and are only logged.
efi_status install_random_seed();

// Allocates ceil(size / 4096) pages of memory_type at the aligned slot that
// random chooses among all slots of the map's free memory between lowest
// and highest (inclusive); random 0 gives the first slot. Mirrored memory,
// when it holds any slot, is the only memory considered.
efi_status allocate_random_slot(u64 size, u64 alignment, u64* address, u32 random, u32 memory_type, u64 lowest,
                                u64 highest);

} // namespace boot
