// The Yorl module as the loader sees it: what it needs loaded first, what it
// imports, what its information says, its driver record, and what load and
// unload leave behind.
#include <set>
#include <string>

#include "yorl_fixture.h"

namespace yorl_test {
namespace {

// The driver record, read at its binary offsets.
constexpr std::size_t DRIVER_NEXT = 0, DRIVER_NAME = 8, DRIVER_MODULE = 16, DRIVER_ATTACH = 24,
                      DRIVER_DETACH = 32, DRIVER_AUTO_ATTACH = 40, DRIVER_NUM_NAMES = 48,
                      DRIVER_BOARD_NAME = 56, DRIVER_OFFSET = 64;

std::string yorl_path()
{
    return kernel::module_path("Yorl");
}

// Goes from the dependent module down to the core, because a module that another one still uses
// refuses to unload with -16. Names not loaded are skipped, so it also cleans up after a partial
// load, such as the case that loads "malvex" alone.
void unload_all()
{
    for (const char* name : {"Yorl", "malvex_yorl", "malvex"}) {
        if (kernel::module_loaded(name)) {
            EXPECT_EQ(kernel::unload_module(name), 0) << name;
        }
    }
}

struct LoadOrderCase {
    const char* shows;
    std::vector<const char*> loaded_first;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoadOrderCase; without it a failing case is printed as raw bytes.
void PrintTo(const LoadOrderCase& c, std::ostream* os)
{
    *os << c.shows;
}

// The second case shows that the core alone is not enough: "malvex_yorl" is still absent when the
// load is tried.
const LoadOrderCase refused_orders[] = {
    {"nothing_loaded", {}},
    {"core_only", {"malvex"}},
};

class YorlLoadOrder : public ::testing::TestWithParam<LoadOrderCase> {};

TEST_P(YorlLoadOrder, RefusesToLoadBeforeTheCoreAndTheSubdeviceModule)
{
    // Counted before the first load, so the comparison at the end covers the modules loaded first
    // as well as the refused one.
    const auto blocks = kernel::outstanding_blocks();
    for (const char* name : GetParam().loaded_first)
        ASSERT_EQ(kernel::load_module(name), 0) << kernel::last_load_error();

    EXPECT_NE(kernel::load_module("Yorl"), 0);
    EXPECT_FALSE(kernel::module_loaded("Yorl"));
    // The search also matches "malvex_yorl", so one check serves both cases.
    EXPECT_NE(kernel::last_load_error().find("malvex"), std::string::npos) << kernel::last_load_error();

    unload_all();
    EXPECT_EQ(kernel::outstanding_blocks(), blocks);
}

// The text in shows becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, YorlLoadOrder, ::testing::ValuesIn(refused_orders),
                         [](const auto& info) { return std::string(info.param.shows); });

TEST(YorlModuleFile, InformationNamesLicenceDescriptionAndDependencies)
{
    kernel::module_file_info info;
    std::string error;
    ASSERT_TRUE(kernel::read_module_file(yorl_path(), info, error)) << error;
    // A repeated tag fails the count, and a missing one yields an empty string instead of
    // dereferencing end(). ASSERT_EQ cannot be used here, since the lambda returns a value.
    auto only = [&](const char* tag) {
        EXPECT_EQ(info.information.count(tag), 1u) << tag;
        auto it = info.information.find(tag);
        return it == info.information.end() ? std::string() : it->second;
    };
    EXPECT_EQ(only("license"), "GPL");
    EXPECT_EQ(only("description"), "Malvex driver for standalone Yorl devices");
    EXPECT_EQ(only("depends"), "malvex,malvex_yorl");
}

TEST(YorlModuleFile, ImportsOnlyTheFrameworkAndTheFewKernelServices)
{
    kernel::module_file_info info;
    std::string error;
    ASSERT_TRUE(kernel::read_module_file(yorl_path(), info, error)) << error;
    std::set<std::string> imports;
    // Sanitizer hooks are dropped first, so an instrumented build is held to the same list.
    for (const std::string& s : info.imports)
        if (!kernel::sanitizer_hook(s))
            imports.insert(s);
    // Whole sets are compared: a new import fails the test just as a lost one does.
    EXPECT_EQ(imports, (std::set<std::string>{"malvex_driver_register", "malvex_driver_unregister",
                                              "malvex_alloc_subdevices", "__malvex_request_region",
                                              "subdev_yorl_init", "subdev_yorl_regbase", "_dev_warn",
                                              "__release_region", "ioport_resource"}));
    const std::set<std::string> exports(info.exports.begin(), info.exports.end());
    EXPECT_EQ(exports, (std::set<std::string>{"init_module", "cleanup_module", "olvek_module_frame"}));
}

class YorlModule : public YorlBoard {};

TEST_F(YorlModule, DriverRecordHoldsItsValuesAtTheirOffsets)
{
    add_chip(0x300);
    ASSERT_EQ(attach({0x300}), 0);
    // The record's address comes from the snapshot, which is why a board is attached before values
    // that do not depend on it are read.
    const void* drv = snapshot.driver;
    ASSERT_NE(drv, nullptr);

    EXPECT_EQ(field<const void*>(drv, DRIVER_NEXT), nullptr); // the only driver registered
    EXPECT_STREQ(field<const char*>(drv, DRIVER_NAME), "yorl");
    const void* yorl_module = kernel::module_symbol("Yorl", "olvek_module_frame");
    ASSERT_NE(yorl_module, nullptr);
    // The owner must be the loaded module's own frame, compared by address.
    EXPECT_EQ(field<const void*>(drv, DRIVER_MODULE), yorl_module);
    EXPECT_NE(field<const void*>(drv, DRIVER_ATTACH), nullptr);
    EXPECT_NE(field<const void*>(drv, DRIVER_DETACH), nullptr);
    EXPECT_EQ(field<const void*>(drv, DRIVER_AUTO_ATTACH), nullptr);
    EXPECT_EQ(field<std::uint32_t>(drv, DRIVER_NUM_NAMES), 0u);
    EXPECT_EQ(field<const void*>(drv, DRIVER_BOARD_NAME), nullptr);
    EXPECT_EQ(field<std::int32_t>(drv, DRIVER_OFFSET), 0);
}

TEST_F(YorlModule, AttachFindsTheDriverOnlyUnderItsName)
{
    add_chip(0x300);
    // Differs from the registered "yorl" only in case. The chip is present, so missing hardware
    // cannot explain the failure, and zero accesses show that its ports were never touched.
    devconfig_bytes config("Yorl", {0x300});
    EXPECT_NE(malvex.attach(dev, config.get()), 0);
    EXPECT_FALSE(snapshot.seen);
    EXPECT_EQ(chip_at(0x300)->accesses(), 0);
}

TEST_F(YorlModule, UnloadWithABoardAttachedDetachesItFirst)
{
    add_chip(0x300);
    add_chip(0x304);
    ASSERT_EQ(attach({0x300, 0x304}), 0);
    // One region is held per chip, so both must be gone after the unload.
    ASSERT_EQ(ioport::held().size(), 2u);

    EXPECT_EQ(kernel::unload_module("Yorl"), 0);
    EXPECT_TRUE(ioport::held().empty());
    EXPECT_TRUE(ioport::refusals().empty());
    // The device is free for another driver; without one the attach fails.
    EXPECT_NE(attach({0x300}), 0);
}

TEST_F(YorlModule, CoreStaysWhileTheDriverUsesIt)
{
    // -16 is EBUSY: the loaded Yorl module depends on both.
    EXPECT_EQ(kernel::unload_module("malvex"), -16);
    EXPECT_EQ(kernel::unload_module("malvex_yorl"), -16);
    EXPECT_TRUE(kernel::module_loaded("malvex"));
}

TEST_F(YorlModule, LoadAgainAfterUnloadAttachesAgain)
{
    add_chip(0x300);
    // The second load registers the same driver name again, which would be refused if the unload
    // had left the old record behind.
    ASSERT_EQ(kernel::unload_module("Yorl"), 0);
    ASSERT_EQ(kernel::load_module("Yorl"), 0) << kernel::last_load_error();
    EXPECT_EQ(attach({0x300}), 0);
    EXPECT_EQ(ioport::held().size(), 1u);
}

// A record that takes the name "yorl" before the module does.
int refuse_attach(malvex_device*, malvex_devconfig*)
{
    // -19 is ENODEV. The test below attaches no device, so this only fills the record.
    return -19;
}
void no_detach(malvex_device*) {}

TEST_F(YorlModule, RegistrationRefusedByTheCoreFailsTheLoadWithItsError)
{
    // The fixture starts with Yorl loaded; its name must be free before the other record can take
    // it.
    ASSERT_EQ(kernel::unload_module("Yorl"), 0);
    malvex_driver impostor{};
    impostor.driver_name = "yorl";
    impostor.attach = refuse_attach;
    impostor.detach = no_detach;
    ASSERT_EQ(malvex.driver_register(&impostor), 0);

    // The core's refusal has to come back through the module's init as the result of the load.
    EXPECT_EQ(kernel::load_module("Yorl"), -16);
    EXPECT_FALSE(kernel::module_loaded("Yorl"));

    // The record is a local whose address the core was given, so it must be withdrawn before the
    // test returns. The load that follows then succeeds, showing that the name was the only
    // obstacle.
    malvex.driver_unregister(&impostor);
    EXPECT_EQ(kernel::load_module("Yorl"), 0) << kernel::last_load_error();
}

} // namespace
} // namespace yorl_test
