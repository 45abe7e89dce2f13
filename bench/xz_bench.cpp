// Times the boot decoder's single-call decode of an .xz file.
//   xz_bench [FILE.xz] [--output FILE] [--compare] [--runs N]
// Prints the decoded size, the CRC-32 of the output and the decode time.
// --output writes the decoded bytes, so that any stream can be checked
// against its original. --compare also times `xz -dc FILE` and, when 7-Zip
// is installed, `7zz x -mmt1 -so FILE` (output to /dev/null), alternating
// them with our decode, and prints the median time ratio against each, by
// wall clock and by CPU time (ours: the decoding thread; theirs: the child
// process's user and system time).
// Without --compare nothing but the decode runs, so the whole process can
// be timed from outside.
#include "decompressor/heap.h"
#include "xz/xz.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using boot::u32;
using boot::u64;
using boot::u8;
using clock_type = std::chrono::steady_clock;

std::vector<u8> read_file(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    std::vector<u8> data;
    u8 buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

bool read_varint(const std::vector<u8>& d, u64& pos, u64 end, u64& v)
{
    v = 0;
    for (int shift = 0; pos < end && shift < 63; shift += 7) {
        u8 b = d[pos++];
        v |= u64(b & 0x7F) << shift;
        if (b < 0x80)
            return true;
    }
    return false;
}

// The uncompressed size from the Index that the footer points at (one
// stream, no padding); 0 when the file does not look like that.
u64 size_from_index(const std::vector<u8>& d)
{
    if (d.size() < 24 || d[d.size() - 2] != 'Y' || d[d.size() - 1] != 'Z')
        return 0;
    u32 backward;
    std::memcpy(&backward, &d[d.size() - 8], 4);
    u64 index_size = (u64(backward) + 1) * 4;
    if (index_size + 24 > d.size())
        return 0;
    u64 pos = d.size() - 12 - index_size, end = d.size() - 12 - 4, count, total = 0;
    if (d[pos++] != 0 || !read_varint(d, pos, end, count))
        return 0;
    for (u64 i = 0; i < count; ++i) {
        u64 unpadded, unpacked;
        if (!read_varint(d, pos, end, unpadded) || !read_varint(d, pos, end, unpacked))
            return 0;
        total += unpacked;
    }
    return total;
}

struct output_buffer {
    u8* data = nullptr;
    u64 size = 0;
    void allocate(u64 n)
    {
        if (data)
            munmap(data, size);
        size = std::max<u64>(n, 1);
        void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        data = static_cast<u8*>(m);
        // The image's identity map maps memory in 2 MiB pages: so is the
        // output here where the kernel allows it, or every match from far
        // back would also cost a TLB miss that the image does not have.
        madvise(data, size, MADV_HUGEPAGE);
        std::memset(data, 0, size); // fault every page in before timing
    }
};

struct decode_run {
    boot::xz_status status;
    u64 produced;
    double seconds;
    double cpu_seconds;
};

// The wall clock and the CPU time of one run: on a loaded machine the CPU
// time is the steadier of the two.
struct run_time {
    double wall;
    double cpu;
};

double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

decode_run decode_once(const std::vector<u8>& in, output_buffer& out)
{
    boot::heap_setup(reinterpret_cast<u64>(boot::heap_area));
    boot::crc32_table_fill();
    boot::xz_decoder* d = boot::xz_decoder_create(boot::XZ_SINGLE_CALL, 0);
    if (!d) {
        std::fprintf(stderr, "decoder creation failed\n");
        std::exit(1);
    }
    boot::xz_io_buffer io{in.data(), 0, in.size(), out.data, 0, out.size};
    const double c0 = thread_cpu_seconds();
    auto t0 = clock_type::now();
    boot::xz_status s = boot::xz_decoder_step(d, &io);
    auto t1 = clock_type::now();
    const double c1 = thread_cpu_seconds();
    boot::xz_decoder_release(d);
    return {s, io.output_pos, std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

// Runs a yardstick decoder with its output going to /dev/null and returns
// the wall time of the whole process.
run_time time_command(const char* const* argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = clock_type::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto t1 = clock_type::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return {std::chrono::duration<double>(t1 - t0).count(), seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

// Whether a program is on PATH.
bool installed(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string file = dirs.substr(start, end - start) + "/" + name;
        if (access(file.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const char* input = XZ_BENCH_DEFAULT_CORPUS;
    const char* output = nullptr;
    bool compare = false;
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--output") && i + 1 < argc)
            output = argv[++i];
        else if (!std::strcmp(argv[i], "--compare"))
            compare = true;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [FILE.xz] [--output FILE] [--compare] [--runs N]\n", argv[0]);
            return 2;
        } else
            input = argv[i];
    }

    const std::vector<u8> in = read_file(input);
    output_buffer out;
    u64 guess = size_from_index(in);
    out.allocate(guess ? guess : in.size() * 4);
    decode_run r = decode_once(in, out);
    while (r.status == boot::XZ_STALLED && !guess) { // size unknown: grow and retry
        out.allocate(out.size * 2);
        r = decode_once(in, out);
    }
    if (r.status != boot::XZ_END) {
        std::fprintf(stderr, "%s: decoder status %u\n", input, unsigned(r.status));
        return 1;
    }

    if (output) {
        FILE* f = std::fopen(output, "wb");
        if (!f || std::fwrite(out.data, 1, r.produced, f) != r.produced || std::fclose(f) != 0) {
            std::perror(output);
            return 1;
        }
    }
    std::printf("input:   %s (%zu bytes)\n", input, in.size());
    std::printf("decoded: %llu bytes, CRC-32 %08x\n", (unsigned long long)r.produced,
                boot::crc32_update(out.data, r.produced, 0));
    std::printf("decode:  %.3f ms, %.1f MB/s\n", r.seconds * 1e3, r.produced / r.seconds / 1e6);

    if (compare) {
        struct yardstick {
            const char* name;
            std::vector<const char*> argv;
            std::vector<double> times, ratios, cpu_times, cpu_ratios;
        };
        std::vector<yardstick> others;
        others.push_back({"xz -dc", {"xz", "-dc", input, nullptr}, {}, {}, {}, {}});
        if (installed("7zz"))
            others.push_back({"7zz x -mmt1 -so", {"7zz", "x", "-mmt1", "-so", input, nullptr}, {}, {}, {}, {}});
        else
            std::printf("7zz not installed: comparing with xz only\n");
        std::vector<double> ours, ours_cpu;
        for (int i = 0; i < runs; ++i) {
            const decode_run r = decode_once(in, out);
            ours.push_back(r.seconds);
            ours_cpu.push_back(r.cpu_seconds);
            for (yardstick& y : others) {
                const run_time t = time_command(y.argv.data());
                y.times.push_back(t.wall);
                y.ratios.push_back(ours.back() / t.wall);
                y.cpu_times.push_back(t.cpu);
                y.cpu_ratios.push_back(ours_cpu.back() / t.cpu);
            }
        }
        std::printf("median over %d runs: ours %.3f ms (CPU %.3f ms)\n", runs, median(ours) * 1e3,
                    median(ours_cpu) * 1e3);
        for (const yardstick& y : others)
            std::printf("  %-16s %.3f ms, ratio %.3f (CPU %.3f ms, ratio %.3f)\n", y.name, median(y.times) * 1e3,
                        median(y.ratios), median(y.cpu_times) * 1e3, median(y.cpu_ratios));
    }
    return 0;
}
