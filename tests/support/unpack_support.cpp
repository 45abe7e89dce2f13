/*
 * Builds xz-packed payloads and runs test code on a simulated machine. Unpacked bytes pass through
 * a scratch file and the external xz command, and come back with their length appended, the form
 * the unpacker takes as input. The fixture resets the boot globals that outlive a test, then
 * attaches a new UART. Its record of sent bytes is what the halt check searches for the expected
 * message.
 */
#include "support/unpack_support.h"

#include "decompressor/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "sim/layout.h"
#include "support/scratch_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace unpack_testing {

bytes xz_stream(const bytes& data, const std::string& extra_option)
{
    const test_support::scratch_dir scratch;
    const std::string in_path = scratch / "unpacked", out_path = scratch / "unpacked.xz";
    payload_testing::write_file(in_path, data);
    // The extra option follows the defaults, so a second --check=crc64 overrides the crc32 given
    // here.
    std::string cmd = "xz --format=xz --check=crc32 --x86 --lzma2=preset=6,dict=32MiB --threads=1 --stdout " +
                      extra_option + " " + in_path + " > " + out_path;
    int rc = std::system(cmd.c_str());
    bytes out = read_file(out_path);
    if (rc != 0)
        throw std::runtime_error("xz failed: " + cmd);
    return out;
}

bytes payload_of(const bytes& unpacked, const std::string& extra_option)
{
    bytes p = xz_stream(unpacked, extra_option);
    // Writing at the current end makes put grow the vector by four bytes.
    put<u32>(p, p.size(), u32(unpacked.size()));
    return p;
}

// Tests also call this between table rows, so it clears everything itself instead of relying on
// TearDown.
void machine_test::start_machine()
{
    uart_.reset();
    sim::reset();
    sim::image() = {};
    port_access_ops = {port_read8, port_write8, port_write16};
    serial_port_base = 0x3F8;
    screen_rows = screen_columns = 0;
    boot_page = nullptr;
    heap_start = heap_end = alloc_cursor = 0;
    bump_alloc_count = 0;
    uart_ = std::make_unique<sim::uart16550>(0x3F8);
}

void machine_test::TearDown()
{
    port_access_ops = {};
    serial_port_base = 0;
    boot_page = nullptr;
    sim::image() = {};
    uart_.reset();
    sim::reset();
}

::testing::AssertionResult machine_test::halts_with(const std::function<void()>& body, const std::string& message)
{
    // Only output after this point counts, so an earlier halt cannot satisfy the check.
    std::size_t before = console().size();
    if (!sim::run_until_halt(body))
        return ::testing::AssertionFailure() << "did not halt; console: " << console().substr(before);
    std::string printed;
    for (char c : console().substr(before))
        if (c != '\r') // the UART sends CR LF for each new line
            printed += c;
    // The leading blank line matters: without it "32-bit relocation outside of kernel!" would also
    // match inside the "inverse 32-bit relocation" message.
    if (printed.find("\n\n" + message + "\n\n -- System halted") == std::string::npos)
        return ::testing::AssertionFailure() << "console shows \"" << printed << "\"";
    return ::testing::AssertionSuccess();
}

} // namespace unpack_testing
