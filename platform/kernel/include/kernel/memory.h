// Memory accounting and failure injection (test side).
//
// Every kmalloc/kzalloc, per-processor block, socket buffer and network
// device is counted until it is freed. A test takes a snapshot before and
// compares afterwards:
//     auto before = kernel::outstanding_blocks();
//     ... load, use, unload ...
//     EXPECT_EQ(kernel::outstanding_blocks(), before);
//
// Failure injection: fail_nth(fault::allocation, 2) makes the second
// allocation from now fail (null); fail_nth(fault::registration, 2, -12)
// makes the second network-device or link-kind registration from now
// return -12. n = 0 disarms. Counting is per site and platform-wide.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kernel {

enum class fault { allocation, registration };

void fail_nth(fault site, int n, int error = -12);
void clear_faults();

// Next injected failure of the registration site: 0 or the error; counts
// one registration. For services outside this library (device classes,
// id allocators) that want to share the registration counter.
int registration_fault();
// Counts one allocation; true when it must fail.
bool allocation_fault();

std::size_t outstanding_blocks();
std::size_t outstanding_bytes();
// Descriptions ("size class 64 40", "percpu 16", "skb 1600", "netdev 2200") of
// the blocks still held.
std::vector<std::string> outstanding_descriptions();

} // namespace kernel
