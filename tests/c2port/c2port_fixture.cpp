/*
 * Gives each test a freshly loaded `core` and drives it through its exports and its files. SetUp()
 * must come first, since registration looks the exports up in the loaded module. Ports then live
 * in ports_ until TearDown() unregisters what is left, unloads the module and checks that the
 * block count is back where it started.
 */
#include "c2port_fixture.h"

#include <dlfcn.h>

#include <random>

#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/sysfs.h"
#include "olvek/err.h"

namespace c2test {

namespace {

// dlsym() carries no type, so Fn must match the exported signature exactly. Each call looks the
// name up afresh, as the module is reloaded for every test.
template <typename Fn>
Fn* bound(const char* name)
{
    // The module is opened globally: its exports are visible as they would
    // be to a module loaded after it.
    void* sym = dlsym(RTLD_DEFAULT, name);
    return reinterpret_cast<Fn*>(sym);
}

} // namespace

std::vector<std::string> take_messages()
{
    std::vector<std::string> out;
    for (auto& r : kernel::log())
        out.push_back(std::to_string(r.level) + ":" + r.text);
    kernel::clear_log();
    return out;
}

std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> image(size);
    for (auto& b : image)
        b = std::uint8_t(gen());
    return image;
}

void C2PortTest::SetUp()
{
    kernel::clear_faults();
    // Counted before the load, so TearDown() also catches blocks the module itself leaves behind.
    blocks_before_ = kernel::outstanding_blocks();
    ASSERT_EQ(kernel::load_module("core"), 0) << kernel::last_load_error();
    kernel::clear_log();
}

void C2PortTest::TearDown()
{
    kernel::clear_faults();
    // Devices go before their buses, which supply the ops passed at registration, and before the
    // module is unloaded. Ports with a null dev have nothing to unregister.
    for (auto& p : ports_)
        if (p->dev)
            unregister_port(p->dev);
    ports_.clear();
    EXPECT_EQ(kernel::unload_module("core"), 0);
    EXPECT_EQ(kernel::outstanding_blocks(), blocks_before_);
}

c2port_device* C2PortTest::register_port(const char* name, c2port_ops* ops)
{
    using fn = c2port_device*(char*, c2port_ops*, void*);
    fn* f = bound<fn>("c2port_device_register");
    EXPECT_NE(f, nullptr);
    return f(const_cast<char*>(name), ops, nullptr);
}

void C2PortTest::unregister_port(c2port_device* dev)
{
    using fn = void(c2port_device*);
    fn* f = bound<fn>("c2port_device_unregister");
    EXPECT_NE(f, nullptr);
    f(dev);
}

port& C2PortTest::add_port(std::unique_ptr<c2_target> target, std::uint16_t block_size,
                           std::uint16_t blocks_num, const char* name)
{
    auto p = std::make_unique<port>();
    p->bus = std::make_unique<c2_bus>(std::move(target), block_size, blocks_num);
    p->dev = register_port(name, p->bus->ops());
    // A failed registration still yields a valid reference, with dev null and dir empty; the test
    // goes on, marked as failed.
    if (IS_ERR(p->dev)) {
        ADD_FAILURE() << "registration failed: " << PTR_ERR(p->dev);
        p->dev = nullptr;
    } else {
        p->dir = "/sys/class/c2port/c2port" + std::to_string(p->dev->id);
    }
    ports_.push_back(std::move(p));
    // Stays valid as ports_ grows, because the vector holds pointers.
    return *ports_.back();
}

port& C2PortTest::add_port(const c2_target::config& cfg, std::uint16_t block_size,
                           std::uint16_t blocks_num, const char* name)
{
    return add_port(std::make_unique<c2_target>(cfg), block_size, blocks_num, name);
}

void C2PortTest::remove_port(port& p)
{
    unregister_port(p.dev);
    // Keeps TearDown() from unregistering it twice; the bus and its counters stay readable.
    p.dev = nullptr;
}

std::string C2PortTest::read_text(const std::string& path)
{
    std::string text;
    long n = kernel::sysfs::read_text(path, text);
    return n < 0 ? "error " + std::to_string(n) : text;
}

long C2PortTest::write_text(const std::string& path, const std::string& text)
{
    return kernel::sysfs::write_text(path, text);
}

long C2PortTest::read_at(const std::string& path, void* buf, std::size_t count, long long offset)
{
    return kernel::sysfs::read(path, buf, count, offset);
}

long C2PortTest::write_at(const std::string& path, const void* buf, std::size_t count,
                          long long offset)
{
    return kernel::sysfs::write(path, buf, count, offset);
}

void C2PortTest::open_flash(port& p)
{
    // A failing ASSERT leaves only this function, not the calling test.
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    ASSERT_EQ(write_text(p.file("flash_access"), "1"), 1);
}

void C2PortTest::program(port& p, const std::vector<std::uint8_t>& image, std::size_t chunk)
{
    // An image of 300 bytes with chunk 128 goes out as 128, 128 and 44. A chunk of 0 would never
    // advance.
    for (std::size_t off = 0; off < image.size(); off += chunk) {
        std::size_t n = std::min(chunk, image.size() - off);
        ASSERT_EQ(write_at(p.file("flash_data"), image.data() + off, n, off), long(n))
            << "at offset " << off;
    }
}

std::vector<std::uint8_t> C2PortTest::read_back(port& p, std::size_t size, std::size_t chunk)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t off = 0; off < size; off += chunk) {
        std::size_t n = std::min(chunk, size - off);
        long got = read_at(p.file("flash_data"), out.data() + off, n, off);
        EXPECT_EQ(got, long(n)) << "at offset " << off;
        // ASSERT cannot be used in a function that returns a value, so the loop stops by hand and
        // the bytes after this chunk stay zero.
        if (got != long(n))
            break;
    }
    return out;
}

} // namespace c2test
