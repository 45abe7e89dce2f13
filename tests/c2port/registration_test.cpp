// Loading `core`, the class, and the life of ports: ids, devices, files,
// messages and refused registrations.
#include <cstring>
#include <set>

#include "c2port_fixture.h"
#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/sysfs.h"
#include "olvek/err.h"

namespace c2test {
namespace {

using kernel::sysfs::file_stat;

// Reads the module's file without loading it, so the tests on exports, imports and information
// need no running module. A failure to read is recorded, but the test goes on with whatever was
// filled in.
kernel::module_file_info core_file()
{
    kernel::module_file_info info;
    std::string error;
    EXPECT_TRUE(kernel::read_module_file(kernel::module_path("core"), info, error)) << error;
    return info;
}

TEST(CoreModule, ExportsExactlyTheTwoRegistrationCalls)
{
    std::set<std::string> exports;
    // The skipped names belong to the loading of modules in general; what remains is the interface
    // offered to bus drivers.
    for (auto& s : core_file().exports)
        if (s != "init_module" && s != "cleanup_module" && s != "olvek_module_frame")
            exports.insert(s);
    EXPECT_EQ(exports, (std::set<std::string>{"c2port_device_register", "c2port_device_unregister"}));
}

TEST(CoreModule, ModuleInformation)
{
    auto info = core_file();
    // Collects all values of a tag, since a tag may occur more than once. Comparing with a vector
    // of one therefore also catches a duplicate, and an empty result means that the tag is absent.
    auto one = [&](const char* tag) {
        auto range = info.information.equal_range(tag);
        std::vector<std::string> values;
        for (auto it = range.first; it != range.second; ++it)
            values.push_back(it->second);
        return values;
    };
    EXPECT_EQ(one("license"), std::vector<std::string>{"GPL"});
    EXPECT_EQ(one("description"), std::vector<std::string>{"Silicon Labs C2 port support v. 0.51.0"});
    EXPECT_TRUE(one("depends").empty());
}

// Every import is a service the class and the wire need; nothing else.
TEST(CoreModule, ImportsOnlyTheServicesItUses)
{
    std::set<std::string> imports;
    // Instrumented builds import extra hooks, which are left out so that the same list holds for
    // them too.
    for (auto& s : core_file().imports)
        if (!kernel::sanitizer_hook(s))
            imports.insert(s);
    // Compared as a whole set: a service that is newly used and one that is no longer used both
    // fail the test, so this list has to change together with the module.
    const std::set<std::string> expected = {
        "__const_udelay", "arch_local_irq_disable", "arch_local_irq_enable",
        "sprintf", "sscanf", "strscpy", "_printk", "_dev_info", "_dev_err",
        "kmalloc_trace", "kmalloc_caches", "kfree",
        "__mutex_rt_init", "mutex_lock", "mutex_unlock", "rt_spin_lock", "rt_spin_unlock",
        "idr_preload", "idr_preload_end", "idr_alloc", "idr_remove",
        "class_create", "class_destroy", "device_create", "device_unregister",
    };
    EXPECT_EQ(imports, expected);
}

TEST(CoreModule, LoadCreatesTheClassAndUnloadRemovesIt)
{
    // Counted before loading, so that the comparison after unloading covers all that the module
    // allocated in between.
    auto blocks = kernel::outstanding_blocks();
    kernel::clear_log();
    ASSERT_EQ(kernel::load_module("core"), 0) << kernel::last_load_error();
    ASSERT_EQ(take_messages(), std::vector<std::string>{"6:Silicon Labs C2 port support v. 0.51.0"});
    file_stat st{};
    EXPECT_EQ(kernel::sysfs::stat("/sys/class/c2port", st), 0);
    EXPECT_TRUE(st.directory);
    EXPECT_TRUE(kernel::sysfs::list("/sys/class/c2port").empty());

    EXPECT_EQ(kernel::unload_module("core"), 0);
    // -2 means that the directory itself is gone, not merely empty as it was after loading.
    EXPECT_EQ(kernel::sysfs::stat("/sys/class/c2port", st), -2);
    EXPECT_EQ(kernel::outstanding_blocks(), blocks);
}

TEST(CoreModule, ClassCreationFailureFailsTheLoad)
{
    kernel::clear_log();
    // The first registration during loading is that of the class; the chosen error must come out
    // of load_module unchanged.
    kernel::fail_nth(kernel::fault::registration, 1, -12);
    EXPECT_EQ(kernel::load_module("core"), -12);
    kernel::clear_faults();
    EXPECT_FALSE(kernel::module_loaded("core"));
    EXPECT_EQ(kernel::log_count("c2port: failed to allocate class\n"), 1);
    auto records = kernel::log();
    // Stops here if nothing was logged, because the last record is read next.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, 3);
    EXPECT_EQ(records.back().text, "c2port: failed to allocate class\n");
    file_stat st{};
    EXPECT_EQ(kernel::sysfs::stat("/sys/class/c2port", st), -2);
}

using Registration = C2PortTest;

// The names of the ports now registered, straight from the class directory, so the tests see what
// user space sees.
std::vector<std::string> devices()
{
    return kernel::sysfs::list("/sys/class/c2port");
}

TEST_F(Registration, IdsCountFromZeroAndAFreedIdIsReused)
{
    port& a = add_port(c2_target::config{}, 512, 32);
    port& b = add_port(c2_target::config{}, 512, 32);
    EXPECT_EQ(a.dev->id, 0);
    EXPECT_EQ(b.dev->id, 1);
    EXPECT_EQ(devices(), (std::vector<std::string>{"c2port0", "c2port1"}));

    remove_port(a);
    EXPECT_EQ(devices(), std::vector<std::string>{"c2port1"});
    // Ids 0 and 1 were given out and 0 came back, so this port gets 0 and the following one gets
    // 2, the next number above the ids in use.
    port& c = add_port(c2_target::config{}, 512, 32);
    EXPECT_EQ(c.dev->id, 0);
    EXPECT_EQ(devices(), (std::vector<std::string>{"c2port0", "c2port1"}));
    port& d = add_port(c2_target::config{}, 512, 32);
    EXPECT_EQ(d.dev->id, 2);
}

TEST_F(Registration, RemovingPortOneLeavesPortZeroWorking)
{
    // The two targets answer with different ids, 0x21 and 0x42, shown as 33 and 66, so an answer
    // from the wrong port would be noticed.
    c2_target::config first;
    first.device_id = 0x21;
    c2_target::config second;
    second.device_id = 0x42;
    port& a = add_port(first, 512, 32, "first");
    port& b = add_port(second, 512, 32, "second");
    ASSERT_EQ(write_text(b.file("access"), "1"), 1);
    EXPECT_EQ(read_text(b.file("dev_id")), "66\n");

    remove_port(b);
    EXPECT_EQ(devices(), std::vector<std::string>{"c2port0"});
    // Listing a directory that is gone gives no names, just as an empty one would; the read below
    // tells them apart with its -2.
    EXPECT_EQ(kernel::sysfs::list("/sys/class/c2port/c2port1"), std::vector<std::string>{});
    EXPECT_EQ(read_text("/sys/class/c2port/c2port1/dev_id"), "error -2");

    EXPECT_EQ(read_text(a.file("name")), "first\n");
    // The first port is opened only after the second has gone, so its whole session runs after the
    // removal.
    ASSERT_EQ(write_text(a.file("access"), "1"), 1);
    EXPECT_EQ(read_text(a.file("dev_id")), "33\n");
}

TEST_F(Registration, MessagesOfAddingAndRemovingAPort)
{
    // Drops what was logged earlier, since the comparison below expects exactly two messages.
    take_messages();
    port& p = add_port(c2_target::config{}, 512, 32, "bus-a");
    EXPECT_EQ(take_messages(), (std::vector<std::string>{
                                   "6:c2port0: C2 port bus-a added\n",
                                   "6:c2port0: bus-a flash has 32 blocks x 512 bytes (16384 bytes total)\n",
                               }));
    // A new port starts with the lines left to the bus driver ...
    EXPECT_EQ(p.bus->access_calls(), std::vector<int>{0});
    // Fetched before the removal for the checks that follow it; remove_port must leave the bus
    // object itself alive.
    c2_bus* bus = p.bus.get();
    remove_port(p);
    EXPECT_EQ(take_messages(), std::vector<std::string>{"6:c2port0: C2 port bus-a removed\n"});
    // ... and removal does not call the bus driver at all.
    EXPECT_EQ(bus->access_calls(), std::vector<int>{0});
    EXPECT_EQ(bus->count().stray_ops, 0u);
}

TEST_F(Registration, FilesAndTheirModes)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    // Kept in alphabetical order, because the names are compared with the directory listing as a
    // sequence.
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {"access", 0644},     {"dev_id", 0444},           {"flash_access", 0644},
        {"flash_block_size", 0444}, {"flash_blocks_num", 0444}, {"flash_data", 0644},
        {"flash_erase", 0200}, {"flash_size", 0444},       {"name", 0444},
        {"reset", 0200},      {"rev_id", 0444},
    };
    std::vector<std::string> names;
    for (auto& [name, mode] : expected) {
        names.push_back(name);
        file_stat st{};
        ASSERT_EQ(kernel::sysfs::stat(p.file(name), st), 0) << name;
        EXPECT_FALSE(st.directory) << name;
        EXPECT_EQ(st.mode, mode) << name;
    }
    // The loop proves that each expected file exists; this comparison adds that there are no
    // others.
    EXPECT_EQ(kernel::sysfs::list(p.dir), names);
}

TEST_F(Registration, PlainFieldsOfAPort)
{
    // Block size and number differ from the usual 512 and 32, so swapped fields or a fixed value
    // would show: 256 * 48 = 12288.
    port& p = add_port(c2_target::config{}, 256, 48, "plain");
    EXPECT_EQ(read_text(p.file("name")), "plain\n");
    EXPECT_EQ(read_text(p.file("flash_blocks_num")), "48\n");
    EXPECT_EQ(read_text(p.file("flash_block_size")), "256\n");
    EXPECT_EQ(read_text(p.file("flash_size")), "12288\n");
    EXPECT_EQ(read_text(p.file("access")), "0\n");
    EXPECT_EQ(read_text(p.file("flash_access")), "0\n");
}

TEST_F(Registration, ALongNameIsCutTo31Characters)
{
    const std::string name = "0123456789abcdefghijklmnopqrstuvwxyzABCD"; // 40
    take_messages();
    port& p = add_port(c2_target::config{}, 512, 32, name.c_str());
    EXPECT_EQ(read_text(p.file("name")), name.substr(0, 31) + "\n");
    // The 31 characters kept and this terminator take up the first 32 bytes of the field.
    EXPECT_EQ(p.dev->name[31], '\0');
    // The messages name the port as the bus driver did.
    EXPECT_EQ(take_messages().at(0), "6:c2port0: C2 port " + name + " added\n");
}

// Every port's "flash_data" has its own size, also when the product of the
// two 16-bit fields does not fit a signed int.
TEST_F(Registration, FlashSizesOfEachPort)
{
    // Holds two sizes because they can differ: `flash_size` is the text of the full product, while
    // `file_size` is the length of "flash_data", which stops at 65536.
    struct Case {
        const char* what;
        std::uint16_t block_size, blocks_num;
        const char* flash_size;
        std::size_t file_size;
    };
    // 128 * 1024 = 131072 is reported in full but the file ends at 65536. 65535 * 65535 =
    // 4294836225 is beyond a signed 32-bit int but fits an unsigned one. A block size of 0 still
    // registers, with an empty file.
    const Case cases[] = {
        {"small", 64, 16, "1024\n", 1024},
        {"sixteen_kib", 512, 32, "16384\n", 16384},
        {"exactly_64_kib", 512, 128, "65536\n", 65536},
        {"beyond_the_wire_addresses", 128, 1024, "131072\n", 65536},
        {"largest_fields", 65535, 65535, "4294836225\n", 65536},
        {"no_flash", 0, 8, "0\n", 0},
    };
    for (const Case& c : cases) {
        // The ports are not removed inside the loop, so they exist side by side and the first can
        // be looked at again afterwards.
        port& p = add_port(nullptr, c.block_size, c.blocks_num, c.what);
        EXPECT_EQ(read_text(p.file("flash_size")), c.flash_size) << c.what;
        file_stat st{};
        ASSERT_EQ(kernel::sysfs::stat(p.file("flash_data"), st), 0);
        EXPECT_EQ(st.size, c.file_size) << c.what;
    }
    // The first port's size did not move when the later ones were made.
    file_stat st{};
    ASSERT_EQ(kernel::sysfs::stat("/sys/class/c2port/c2port0/flash_data", st), 0);
    EXPECT_EQ(st.size, 1024u);
}

TEST_F(Registration, LargestFieldsAreReportedWithoutOverflow)
{
    take_messages();
    add_port(nullptr, 65535, 65535, "huge");
    // The second message carries the size; computed as a signed int, the total would not come out
    // as this number.
    EXPECT_EQ(take_messages().at(1),
              "6:c2port0: huge flash has 65535 blocks x 65535 bytes (4294836225 bytes total)\n");
}

// What a case leaves out: `record` stands for passing no operations at all, each of the others for
// one null entry in an otherwise complete set.
enum class missing { record, access, c2d_dir, c2d_get, c2d_set, c2ck_set };

TEST_F(Registration, MissingOperationsAreRefused)
{
    struct Case {
        const char* what;
        missing gap;
    };
    const Case cases[] = {
        {"no_ops_record", missing::record}, {"no_access", missing::access},
        {"no_c2d_dir", missing::c2d_dir},   {"no_c2d_get", missing::c2d_get},
        {"no_c2d_set", missing::c2d_set},   {"no_c2ck_set", missing::c2ck_set},
    };
    for (const Case& c : cases) {
        c2_bus bus(nullptr, 512, 32);
        // A copy, so that one entry can be cleared while the others stay valid; a refusal can then
        // come only from the gap under test.
        c2port_ops ops = *bus.ops();
        c2port_ops* given = &ops;
        switch (c.gap) {
        case missing::record: given = nullptr; break;
        case missing::access: ops.access = nullptr; break;
        case missing::c2d_dir: ops.c2d_dir = nullptr; break;
        case missing::c2d_get: ops.c2d_get = nullptr; break;
        case missing::c2d_set: ops.c2d_set = nullptr; break;
        case missing::c2ck_set: ops.c2ck_set = nullptr; break;
        }
        take_messages();
        c2port_device* dev = register_port("refused", given);
        // The refusal is an error pointer holding -22. It has to come before any visible step: no
        // device, no message and no call to the bus driver.
        EXPECT_EQ(PTR_ERR(dev), -22) << c.what;
        EXPECT_TRUE(devices().empty()) << c.what;
        EXPECT_TRUE(take_messages().empty()) << c.what;
        EXPECT_TRUE(bus.access_calls().empty()) << c.what;
    }
    // Id 0 is still free, so none of the six refused attempts used up an id.
    EXPECT_EQ(add_port(nullptr).dev->id, 0);
}

// Failures part-way give the failing step's error and leave nothing
// behind: no device, the id free again, no memory held (checked when the
// test ends).
TEST_F(Registration, FailuresPartWayLeaveNothingBehind)
{
    // `nth` counts calls at the given site from the moment the fault is armed, and `error` is both
    // what that call returns and what the caller must receive.
    struct Case {
        const char* what;
        kernel::fault site;
        int nth;
        int error;
    };
    // The rows rest on the order of steps in a registration: the record is the first allocation,
    // the id the first registration step and the device the second. The last two rows fail the
    // same step with different errors, to show that its error is passed on and not replaced. A
    // reordering there means new numbers here.
    const Case cases[] = {
        {"no_memory_for_the_record", kernel::fault::allocation, 1, -12},
        {"id_allocation_fails", kernel::fault::registration, 1, -28},
        {"device_creation_fails", kernel::fault::registration, 2, -12},
        {"device_name_taken", kernel::fault::registration, 2, -17},
    };
    for (const Case& c : cases) {
        c2_bus bus(nullptr, 512, 32);
        take_messages();
        // Armed only now, so the counting starts with the registration and not with the setting up
        // of the bus.
        kernel::fail_nth(c.site, c.nth, c.error);
        c2port_device* dev = register_port("failing", bus.ops());
        kernel::clear_faults();
        EXPECT_EQ(PTR_ERR(dev), c.error) << c.what;
        EXPECT_TRUE(devices().empty()) << c.what;
        EXPECT_TRUE(take_messages().empty()) << c.what;
    }
    // Getting id 0 shows that the cases which failed after the id was taken gave it back.
    EXPECT_EQ(add_port(nullptr).dev->id, 0);
}

TEST_F(Registration, WithoutPreloadedMemoryTheIdStillComesFromTheAllocator)
{
    // The preload is the second allocation; the insertion then asks for
    // its own memory without waiting.
    kernel::fail_nth(kernel::fault::allocation, 2);
    // Losing the preload alone must not fail the registration: the port is still made and gets the
    // id it would have had.
    port& p = add_port(nullptr);
    kernel::clear_faults();
    EXPECT_EQ(p.dev->id, 0);
}

// The two flags are bits 0 and 1 of the record's first word, which a bus
// driver built apart reads as such.
TEST_F(Registration, FlagsAreTheLowBitsOfTheFirstWord)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    // Copies the first bytes of the record instead of using its named fields, as the layout itself
    // is what is being tested.
    auto word = [&] {
        unsigned value;
        std::memcpy(&value, p.dev, sizeof value);
        return value;
    };
    EXPECT_EQ(word(), 0u);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    EXPECT_EQ(word(), 1u);
    ASSERT_EQ(write_text(p.file("flash_access"), "1"), 1);
    EXPECT_EQ(word(), 3u);
    ASSERT_EQ(write_text(p.file("access"), "0"), 1);
    // Clearing access takes bit 0 away and leaves bit 1, so 3 becomes 2: closing access does not
    // reset the flash flag.
    EXPECT_EQ(word(), 2u);
    // Registration leaves this pointer null until someone else sets it.
    EXPECT_EQ(p.dev->private_data, nullptr);
}

TEST_F(Registration, UnregisteringNullIsIgnored)
{
    take_messages();
    unregister_port(nullptr);
    EXPECT_TRUE(take_messages().empty());
}

// A user-space agent that uses the files the moment they appear finds the
// port complete: name, operations and lock are set before the device.
TEST_F(Registration, FilesWorkTheMomentTheyAppear)
{
    std::vector<std::string> seen;
    // Runs while add_port is still registering, as soon as the directory appears, so a field set
    // after the device's creation would be missing from these reads. Results are only collected
    // here and compared at the end.
    kernel::sysfs::on_device_added([&](const std::string& dir) {
        seen.push_back(read_text(dir + "/name"));
        seen.push_back(read_text(dir + "/flash_size"));
        seen.push_back(std::to_string(write_text(dir + "/access", "1")));
        seen.push_back(read_text(dir + "/dev_id"));
        // Access is turned off again, so the port leaves the callback as it entered it.
        seen.push_back(std::to_string(write_text(dir + "/access", "0")));
    });
    c2_target::config cfg;
    cfg.device_id = 0x30;
    add_port(cfg, 512, 32, "early");
    // The callback refers to the local `seen`, so it must be gone before the test returns, or a
    // port added later would write to a dead vector.
    kernel::sysfs::on_device_added(nullptr);
    // 16384 is 512 * 32 and 48 is the 0x30 set above; both "1" entries are the counts of the
    // writes to "access".
    EXPECT_EQ(seen, (std::vector<std::string>{"early\n", "16384\n", "1", "48\n", "1"}));
}

} // namespace
} // namespace c2test
