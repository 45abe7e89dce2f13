// Loads `core`, registers ports on simulated C2 buses as a bus driver
// would, and reaches the ports' files as user space does.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "c2_bus.h"
#include "c2_target.h"
#include "c2port.h"

namespace c2test {

using c2model::c2_bus;
using c2model::c2_target;

struct port {
    std::unique_ptr<c2_bus> bus;
    c2port_device* dev = nullptr;
    std::string dir; // "/sys/class/c2port/c2portN"

    c2_target& target() { return *bus->target(); }
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

// What a file operation did: its result and the log records it left.
struct outcome {
    long result;
    std::vector<std::string> messages; // "<level>:<text>"
};

class C2PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The class's exports, as a bus driver module would bind them.
    static c2port_device* register_port(const char* name, c2port_ops* ops);
    static void unregister_port(c2port_device* dev);

    // A port on a bus; target null makes a silent bus.
    port& add_port(std::unique_ptr<c2_target> target, std::uint16_t block_size = 512,
                   std::uint16_t blocks_num = 32, const char* name = "test-bus");
    port& add_port(const c2_target::config& cfg, std::uint16_t block_size,
                   std::uint16_t blocks_num, const char* name = "test-bus");
    void remove_port(port& p);

    // File access through the user-space side.
    static std::string read_text(const std::string& path);
    static long write_text(const std::string& path, const std::string& text);
    static long read_at(const std::string& path, void* buf, std::size_t count, long long offset);
    static long write_at(const std::string& path, const void* buf, std::size_t count,
                         long long offset);

    // Runs op with a clear log and returns its result and messages.
    template <typename Op>
    static outcome observe(Op op);

    // access 1, then flash_access 1 (the enable sequence).
    static void open_flash(port& p);
    // Writes image through flash_data in chunks of chunk bytes.
    static void program(port& p, const std::vector<std::uint8_t>& image, std::size_t chunk = 128);
    static std::vector<std::uint8_t> read_back(port& p, std::size_t size, std::size_t chunk = 128);

    std::vector<std::unique_ptr<port>> ports_;
    std::size_t blocks_before_ = 0;
};

std::vector<std::string> take_messages();

template <typename Op>
outcome C2PortTest::observe(Op op)
{
    take_messages();
    long result = op();
    return outcome{result, take_messages()};
}

std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed);

} // namespace c2test
