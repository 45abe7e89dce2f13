// bootpack: writes bootimage from the linked protected-mode part, and the
// payload that part carries from the kernel ELF.
#include "bootimage_writer.h"
#include "payload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Printed to stdout by --help; the messages of fail() only point to it. The link addresses and the
// offsets are typed out here, not built from constants such as KERNEL_VIRT_BASE, so a change to
// those must be carried over by hand.
const char USAGE[] = R"(usage: bootpack --kernel ELF --payload FILE --facts FILE [--unpacked FILE]
       bootpack --protected ELF --output FILE [options]

The first form turns a kernel ELF (x86-64 executable linked with
--emit-relocs at virtual 0xffffffff81000000 for physical 0x1000000) into the
payload: the ELF followed by its relocation lists, compressed with xz and
followed by its unpacked length. It writes the kernel facts the second form
needs, and refuses kernels the image cannot run.

The second form lays out bootimage: the setup part with the boot-protocol
header, then the protected-mode part linked at image offset 0 (carrying the
payload), then the CRC-32 trailer.

options:
  --kernel ELF         kernel to pack
  --payload FILE       where to write the payload
  --facts FILE         where to write the kernel facts
  --unpacked FILE      also write the unpacked image
  --protected ELF      the linked protected-mode part
  --output FILE        where to write bootimage
  --kernel-facts FILE  facts of the payload the protected-mode part carries
  --setup FILE         16-bit setup program (flat, linked from segment
                       offset 0x26C) placed at file offset 0x26C
  --version-text TEXT  version text stored at file offset 0x44C0 (default:
                       the kernel's)
  --help               this text
)";

// The result is false in every case, so that read_file can return the call directly. The reason
// comes in as a value because errno may change before the message is built.
bool cannot_read(const std::string& path, int reason, std::string& error)
{
    error = "cannot read " + path + ": " + std::strerror(reason);
    return false;
}

// Reads to the end rather than trusting a size: a directory opens but has
// none, and reading it gives the reason. No input of bootpack may be empty.
bool read_file(const std::string& path, std::vector<unsigned char>& out, std::string& error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return cannot_read(path, errno, error);
    // Drops what the caller's buffer held, so that the test for an empty file below sees this
    // file's bytes alone.
    out.clear();
    unsigned char chunk[1 << 16];
    // A read may deliver less than a full chunk before the end of the file; only 0 means the end.
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
        // A signal came before any byte was read, so nothing is lost by asking again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first, since close() may overwrite errno.
            int reason = errno;
            close(fd);
            return cannot_read(path, reason, error);
        }
        out.insert(out.end(), chunk, chunk + got);
    }
    close(fd);
    if (out.empty()) {
        error = path + " is empty";
        return false;
    }
    return true;
}

bool write_file(const std::string& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(out);
}

// Returns the exit status 1, so that a caller can print and leave in one statement; main hands it
// on.
int fail(const std::string& message)
{
    std::fprintf(stderr, "bootpack: %s\n", message.c_str());
    return 1;
}

// Messages of read_file already carry the path, so only those of the parser get it put in front.
std::optional<tools::elf::file> read_elf(const std::string& path, std::string& error)
{
    std::vector<unsigned char> bytes;
    if (!read_file(path, bytes, error))
        return std::nullopt;
    auto elf = tools::elf::file::parse(std::move(bytes), error);
    if (!elf)
        error = path + ": " + error;
    return elf;
}

// "out/payload" gives "out", "payload" gives ".", and "/payload" gives "/", where cutting at the
// slash would leave an empty string.
std::string directory_of(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An empty string means the option was not given, so passing "" has the same effect as leaving the
// option out.
struct options {
    std::string kernel, payload, facts, unpacked;
    std::string protected_part, output, kernel_facts, setup, version_text;
};

int make_payload(const options& o)
{
    if (o.payload.empty() || o.facts.empty())
        return fail("--kernel needs --payload and --facts (see --help)");
    std::string error;
    auto kernel = read_elf(o.kernel, error);
    if (!kernel)
        return fail(error);
    auto p = bootpack::build_payload(*kernel, directory_of(o.payload), error);
    // An empty packed payload is the sign of failure; error then holds the reason.
    if (p.packed.empty())
        return fail(o.kernel + ": " + error);
    std::string facts = bootpack::format_facts(p.facts);
    // The writes run in this order and stop at the first that fails; files written before it stay
    // in place. The unpacked image is written only on request.
    if (!write_file(o.payload, p.packed.data(), p.packed.size()) ||
        !write_file(o.facts, facts.data(), facts.size()) ||
        (!o.unpacked.empty() && !write_file(o.unpacked, p.unpacked.data(), p.unpacked.size())))
        return fail("cannot write the payload files");
    return 0;
}

int make_bootimage(const options& o)
{
    if (o.protected_part.empty() || o.output.empty())
        return fail("--protected and --output are required (see --help)");
    std::string error;
    auto elf = read_elf(o.protected_part, error);
    if (!elf)
        return fail(error);

    // Holds a pointer into elf, which must therefore outlive in. The other members start empty and
    // stay so for options not given.
    bootpack::inputs in{&*elf, {}, {}, {}};
    if (!o.kernel_facts.empty()) {
        std::vector<unsigned char> text;
        if (!read_file(o.kernel_facts, text, error))
            return fail(error);
        if (!bootpack::parse_facts(std::string(text.begin(), text.end()), in.kernel, error))
            return fail(o.kernel_facts + ": " + error);
    }
    // The option wins over the kernel's own text, which wins over the fixed one. This must follow
    // parse_facts, which fills in.kernel.
    in.version_text = !o.version_text.empty()         ? o.version_text
                      : !in.kernel.version_text.empty() ? in.kernel.version_text
                                                        : "unknown (unknown) #0";
    if (!o.setup.empty() && !read_file(o.setup, in.setup_code, error))
        return fail(error);

    auto image = bootpack::write_bootimage(in, error);
    if (image.empty())
        return fail(error);
    if (!write_file(o.output, image.data(), image.size()))
        return fail("cannot write " + o.output);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    struct option_name {
        const char* name;
        // Each option here takes a value and stores it in the field its row names; a new one needs
        // a field and a row. --help takes none and is handled apart.
        std::string options::*field;
    } const names[] = {
        {"--kernel", &options::kernel},         {"--payload", &options::payload},
        {"--facts", &options::facts},           {"--unpacked", &options::unpacked},
        {"--protected", &options::protected_part}, {"--output", &options::output},
        {"--kernel-facts", &options::kernel_facts}, {"--setup", &options::setup},
        {"--version-text", &options::version_text},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Acts as soon as it is reached: a wrong option before it still fails, one behind it is
        // not looked at.
        if (arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        const option_name* match = nullptr;
        for (auto& n : names)
            if (arg == n.name)
                match = &n;
        if (!match)
            return fail("unknown option " + arg + " (see --help)");
        if (i + 1 >= argc)
            return fail(arg + " needs a value");
        // Takes the next argument whatever it looks like, so "--kernel --help" names a file
        // "--help". A repeated option keeps its last value.
        o.*(match->field) = argv[++i];
    }
    // --kernel alone picks the first form, even beside --protected. With no arguments at all,
    // make_bootimage reports what is required.
    return o.kernel.empty() ? make_bootimage(o) : make_payload(o);
}
