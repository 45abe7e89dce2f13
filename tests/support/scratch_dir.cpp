#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace test_support {
namespace {

// The running test's full name as a file name (parameterised names hold
// '/'), cut well inside a name's 255 bytes, or "scratch" outside a test.
std::string folder_label()
{
    constexpr std::size_t LONGEST = 120;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (!test)
        return "scratch";
    std::string label = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    return label.substr(0, LONGEST);
}

} // namespace

scratch_dir::scratch_dir()
{
    // TempDir() ends in '/'.
    std::string name = testing::TempDir() + folder_label() + "-XXXXXX";
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot make a scratch folder " + name + ": " + std::strerror(errno));
    path_ = name;
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored; // a destructor cannot report it; the suite's check of TMPDIR does
    std::filesystem::remove_all(path_, ignored);
}

} // namespace test_support
