// A test's scratch folder lies under the temporary folder the environment
// names, is its own, and is gone with everything in it however its scope
// ends.
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using test_support::scratch_dir;

// TEST_TMPDIR, else TMPDIR, else /tmp.
fs::path temporary_folder()
{
    for (const char* name : {"TEST_TMPDIR", "TMPDIR"})
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return "/tmp";
}

// A file, and a folder that holds another.
void fill(const scratch_dir& scratch)
{
    std::ofstream(scratch / "file") << "file";
    fs::create_directory(scratch / "folder");
    std::ofstream(scratch / "folder/inner") << "inner";
}

TEST(scratch_dir, lies_in_the_temporary_folder_named_after_its_test)
{
    const scratch_dir first, second;
    EXPECT_NE(first.path(), second.path());
    for (const scratch_dir* scratch : {&first, &second}) {
        const fs::path path(scratch->path());
        EXPECT_TRUE(fs::is_directory(path)) << path;
        EXPECT_TRUE(fs::equivalent(path.parent_path(), temporary_folder())) << path;
        EXPECT_EQ(path.filename().string().rfind("scratch_dir.lies_in_the_temporary_folder_named_after_its_test-", 0),
                  0u)
            << path;
    }
}

TEST(scratch_dir, goes_with_all_it_holds_however_its_scope_ends)
{
    struct {
        const char* name;
        bool throws;
    } const cases[] = {{"the scope ends", false}, {"an exception leaves the scope", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        try {
            const scratch_dir scratch;
            path = scratch.path();
            fill(scratch);
            ASSERT_TRUE(fs::exists(scratch / "folder/inner"));
            if (c.throws)
                throw std::runtime_error("a step of the test failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(fs::exists(path)) << path;
    }
}

} // namespace
