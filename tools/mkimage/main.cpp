// mkimage: writes bootimage from the linked protected-mode part.
#include "bootimage_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const char USAGE[] = R"(usage: mkimage --protected ELF --output FILE [options]

Lays out bootimage: the setup part with the boot-protocol header, then the
protected-mode part linked at image offset 0, then the CRC-32 trailer.

options:
  --protected ELF      the linked protected-mode part (required)
  --output FILE        where to write bootimage (required)
  --setup FILE         16-bit setup program placed at file offset 0x26C
  --version-text TEXT  version text stored at file offset 0x44C0
  --help               this text
)";

// Replaces whatever out held. A file that opens but has no bytes still counts as success and
// leaves out empty.
bool read_file(const std::string& path, std::vector<unsigned char>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Returns the exit status as well as printing, so main can report and stop with a single return
// statement.
int fail(const std::string& message)
{
    std::fprintf(stderr, "mkimage: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string protected_path, output_path, setup_path, version_text = "unknown (unknown) #0";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as it stands and moves i onto it, so the loop's own ++i then
        // steps past it. With "--output --setup", output_path becomes "--setup". If the option
        // comes last, nothing is stored and the result is false.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--protected") {
            ok = value(protected_path);
        } else if (arg == "--output") {
            ok = value(output_path);
        } else if (arg == "--setup") {
            ok = value(setup_path);
        } else if (arg == "--version-text") {
            ok = value(version_text);
        } else {
            return fail("unknown option " + arg + " (see --help)");
        }
        if (!ok)
            return fail(arg + " needs a value");
    }
    // An option given an empty string counts as missing here.
    if (protected_path.empty() || output_path.empty())
        return fail("--protected and --output are required (see --help)");

    std::vector<unsigned char> bytes;
    if (!read_file(protected_path, bytes))
        return fail("cannot read " + protected_path);
    std::string error;
    // bytes is moved from here and must not be read again. The inputs below hold a pointer into
    // elf, so elf has to outlive the write_bootimage call.
    auto elf = tools::elf::file::parse(std::move(bytes), error);
    if (!elf)
        return fail(protected_path + ": " + error);

    mkimage::inputs in{&*elf, {}, version_text, {}};
    if (!setup_path.empty() && !read_file(setup_path, in.setup_code))
        return fail("cannot read " + setup_path);

    // An empty image signals failure, with the reason in error. The output file is opened only
    // after this check, so a failed build leaves an existing file untouched.
    auto image = mkimage::write_bootimage(in, error);
    if (image.empty())
        return fail(error);
    std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out)
        return fail("cannot write " + output_path);
    return 0;
}
