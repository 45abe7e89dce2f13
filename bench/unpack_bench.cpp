// Times unpack_kernel_image on a payload the image builder wrote (the
// probe kernel's, or the kernel of real size), on the simulated machine:
// once at the default virtual address (decode and segment moves only) and
// once moved by 2 MiB (all three relocation lists applied as well). Prints
// the time per MiB unpacked and, from the difference, per 100,000
// relocations; medians of the runs, by CPU time of the thread.
//   unpack_bench PAYLOAD KERNEL_FACTS [--runs N]
// Each relocation goes through the simulated physical-memory seam, so the
// relocation figure is an upper bound of what the image itself spends.
#include "decompressor/heap.h"
#include "decompressor/unpack.h"
#include "sim/layout.h"
#include "sim/machine.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using boot::u64;
using boot::u8;

constexpr u64 OUTPUT = 0x40000000;
constexpr u64 MOVED = 0x200000;

std::vector<u8> read_file(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::map<std::string, u64> read_facts(const char* path)
{
    std::map<std::string, u64> facts;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, eq, "version_text") != 0)
            facts[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 0);
    }
    return facts;
}

double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

[[noreturn]] void report_failure(const char* message)
{
    std::fprintf(stderr, "unpack failed: %s\n", message);
    std::exit(1);
}

double unpack_once(u64 virt)
{
    boot::heap_start = boot::heap_end = boot::alloc_cursor = 0;
    const double c0 = thread_cpu_seconds();
    u64 entry = boot::unpack_kernel_image(OUTPUT, virt, report_failure);
    const double c1 = thread_cpu_seconds();
    if (entry == boot::UNPACK_FAILED)
        report_failure("decoder");
    return c1 - c0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--runs") == 0)) {
        std::fprintf(stderr, "usage: unpack_bench PAYLOAD KERNEL_FACTS [--runs N]\n");
        return 2;
    }
    const int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 5;
    auto facts = read_facts(argv[2]);
    auto& image = sim::image();
    image.payload = read_file(argv[1]);
    auto& c = image.constants;
    c.kernel_memory_footprint = facts["kernel_memory_footprint"];
    c.kernel_text_length = facts["kernel_text_length"];
    c.packed_length = boot::u32(facts["packed_length"]);
    c.unpacked_length = boot::u32(facts["unpacked_length"]);
    c.relocation_span = facts["relocation_span"];
    if (image.payload.size() != c.packed_length) {
        std::fprintf(stderr, "%s: %zu bytes, the facts say %#llx\n", argv[1], image.payload.size(),
                     static_cast<unsigned long long>(c.packed_length));
        return 1;
    }
    sim::map_region(OUTPUT, std::max<u64>(c.unpacked_length, c.kernel_memory_footprint));

    const u64 relocations = facts["relocations_a"] + facts["relocations_b"] + facts["relocations_c"];
    std::vector<double> fixed, moved;
    for (int i = 0; i < runs; ++i) {
        fixed.push_back(unpack_once(KERNEL_DEFAULT_BASE));
        moved.push_back(unpack_once(KERNEL_DEFAULT_BASE + MOVED));
    }
    const double mib = double(c.unpacked_length) / (1 << 20);
    const double t_fixed = median(fixed), t_moved = median(moved);
    std::printf("unpacked %.1f MiB from %.1f MiB, %llu relocations, %d runs (median CPU time)\n", mib,
                double(c.packed_length) / (1 << 20), static_cast<unsigned long long>(relocations), runs);
    std::printf("not moved: %.3f s, %.2f ms per MiB unpacked\n", t_fixed, 1e3 * t_fixed / mib);
    std::printf("moved:     %.3f s", t_moved);
    if (relocations >= 10000) // fewer vanish in the noise of the decode
        std::printf(", relocations %.2f ms per 100,000", 1e3 * (t_moved - t_fixed) * 1e5 / double(relocations));
    std::printf("\n");
    return 0;
}
