/*
 * Runs the xz command over a block of bytes and measures the stream it produces. xz_compress
 * passes the data through two temporary files bound to the child's standard input and output, and
 * returns what the second one holds. analyse_stream walks the chunk headers, without decompressing
 * anything, to get the unpacked size and the output lead. Its checks mirror the options on the xz
 * command line, so a change of check type or filter count there must be matched in the walk.
 */
#include "xz_pack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bootpack {
namespace {

constexpr unsigned char STREAM_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::size_t STREAM_HEADER_SIZE = 12;
constexpr unsigned CHECK_CRC32 = 1;

struct temp_file {
    std::string path;
    int fd = -1;
    explicit temp_file(const std::string& dir)
    {
        path = dir + "/bootpack-XXXXXX";
        // mkstemp overwrites the XXXXXX inside path, so path names the real file for the unlink in
        // the destructor.
        fd = mkstemp(path.data());
    }
    ~temp_file()
    {
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
    }
};

bool write_all(int fd, const unsigned char* p, std::size_t n)
{
    while (n) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        // write may take only part of the data, hence the loop; a result of 0 counts as failure so
        // that it cannot spin forever.
        if (done <= 0)
            return false;
        p += done;
        n -= std::size_t(done);
    }
    return true;
}

} // namespace

std::vector<unsigned char> xz_compress(const std::vector<unsigned char>& data, const std::string& scratch_dir,
                                       std::string& error)
{
    temp_file in(scratch_dir), out(scratch_dir);
    if (in.fd < 0 || out.fd < 0) {
        error = "cannot create temporary files in " + scratch_dir;
        return {};
    }
    // The child shares this descriptor's file position. Without the seek back to 0, xz would start
    // at the end and read no input.
    if (!write_all(in.fd, data.data(), data.size()) || lseek(in.fd, 0, SEEK_SET) != 0) {
        error = "cannot write " + in.path;
        return {};
    }
    // Single-threaded, so that the whole image is one block.
    const char* argv[] = {"xz", "--format=xz", "--check=crc32", "--x86", "--lzma2=preset=9,dict=32MiB",
                          "--threads=1", "--stdout", "--quiet", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, "xz", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
    if (rc != 0) {
        error = std::string("cannot run xz: ") + std::strerror(rc);
        return {};
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "xz failed (status " + std::to_string(status) + ")";
        return {};
    }
    std::vector<unsigned char> stream(std::size_t(lseek(out.fd, 0, SEEK_END)));
    // pread names its own offset, so the position left by the seek to the end does not matter.
    if (pread(out.fd, stream.data(), stream.size(), 0) != ssize_t(stream.size())) {
        error = "cannot read the stream xz wrote";
        return {};
    }
    if (stream.empty())
        error = "xz wrote nothing";
    return stream;
}

bool analyse_stream(const std::vector<unsigned char>& s, stream_layout& layout, std::string& error)
{
    auto fail = [&](const std::string& what) {
        error = "xz stream: " + what;
        return false;
    };
    // Room for a header and a footer of 12 bytes each also keeps the fixed reads up to s[13] in
    // range.
    if (s.size() < 2 * STREAM_HEADER_SIZE || std::memcmp(s.data(), STREAM_MAGIC, 6) != 0)
        return fail("no Stream Header");
    if (s[6] != 0 || s[7] != CHECK_CRC32)
        return fail("integrity check is not CRC32");

    std::size_t at = STREAM_HEADER_SIZE;
    // A zero here is the Index marker, which follows the header directly when the stream has no
    // block.
    if (s[at] == 0)
        return fail("no block");
    // The size byte counts four-byte units minus one: 2 means 12 bytes. The block header's own
    // CRC32 is included.
    std::size_t header_size = (std::size_t(s[at]) + 1) * 4;
    // The low two bits hold the filter count minus one; the filter IDs are not examined.
    if ((s[at + 1] & 0x03) != 1)
        return fail("block does not have the two filters x86 and LZMA2");
    at += header_size;

    // LZMA2 chunks: control byte, sizes big-endian minus one.
    std::uint64_t unpacked = 0, lead = 0;
    for (;;) {
        // The jumps below are not checked where they are made; a size that leads past the end is
        // caught here on the next round.
        if (at >= s.size())
            return fail("LZMA2 data runs past the end");
        std::size_t chunk_start = at;
        unsigned control = s[at];
        if (control == 0x00) {
            lead = std::max(lead, unpacked - std::min<std::uint64_t>(unpacked, chunk_start));
            ++at;
            break;
        }
        if (at + 3 > s.size())
            return fail("truncated chunk header");
        if (control == 0x01 || control == 0x02) {
            // An uncompressed chunk: size bytes 00 FF mean 256 bytes, stored after the 3-byte
            // header.
            std::uint64_t size = (std::uint64_t(s[at + 1]) << 8 | s[at + 2]) + 1;
            unpacked += size;
            at += 3 + size;
        } else if (control >= 0x80) {
            if (at + 5 > s.size())
                return fail("truncated chunk header");
            // The control byte's low five bits are the top of the unpacked size: E1 00 00 gives
            // 0x10000 + 1 = 65537.
            std::uint64_t size = ((std::uint64_t(control & 0x1F) << 16) | std::uint64_t(s[at + 1]) << 8 | s[at + 2]) + 1;
            std::uint64_t packed = (std::uint64_t(s[at + 3]) << 8 | s[at + 4]) + 1;
            unpacked += size;
            // From 0xC0 up, the chunk header has a sixth byte with new LZMA properties.
            at += (control >= 0xC0 ? 6 : 5) + packed;
        } else {
            return fail("invalid LZMA2 control byte");
        }
        // The min clamps the difference at 0. A first chunk at offset 24 that unpacks to 65536
        // bytes gives a lead of 65512; a second of that size at offset 1030 raises it to 131072 -
        // 1030 = 130042.
        lead = std::max(lead, unpacked - std::min<std::uint64_t>(unpacked, chunk_start));
    }
    // Block Padding and the CRC32 Check, then the Index must follow: one block.
    at = (at + 3) & ~std::size_t(3);
    // Skips the CRC32. The next byte is 0x00 for the Index, while another block would start with a
    // nonzero size byte.
    at += 4;
    if (at >= s.size() || s[at] != 0x00)
        return fail("more than one block");
    layout.unpacked_size = unpacked;
    layout.output_lead = lead;
    return true;
}

} // namespace bootpack
