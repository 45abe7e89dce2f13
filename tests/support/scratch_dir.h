// The one place a test keeps the files it writes.
#pragma once

#include <string>

namespace test_support {

// A folder of the running test's own, under GoogleTest's temporary folder
// (TEST_TMPDIR, else TMPDIR, else /tmp), named after the test and unique,
// since CTest runs many test processes at once. It goes, with everything
// in it, when the object does, whether the test passes, fails or throws.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file in the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace test_support
