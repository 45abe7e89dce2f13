// The attribute files of device classes as user space sees them (test
// side): paths "/sys/class/CLASS/DEVICE/FILE". Every call looks the file up
// afresh, so a removed device's files are gone (-2) at once, while a call
// that already runs a handler keeps the device until it returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "olvek/sysfs.h"

namespace kernel::sysfs {

struct file_stat {
    bool directory;
    unsigned mode; // permission bits of a file; 0755 for a directory
    std::size_t size; // a binary file's size; 4096 for a plain file
};

// 0, or -2 when nothing is at path.
int stat(std::string_view path, file_stat& out);
// Names in a directory, sorted; empty when it does not exist.
std::vector<std::string> list(std::string_view dir);

// Like pread and pwrite: bytes moved or a negated error (-2 no such file,
// -13 the mode or the attribute does not allow it, or the handler's error).
// One call moves at most one page.
ssize_t read(std::string_view path, void* buf, std::size_t count, loff_t offset = 0);
ssize_t write(std::string_view path, const void* buf, std::size_t count, loff_t offset = 0);

// A whole plain file as text; the error when the read fails.
ssize_t read_text(std::string_view path, std::string& out);
ssize_t write_text(std::string_view path, std::string_view text);

// Called with the device's directory as soon as a device and its files
// appear, before device_create returns: what a user-space agent reacting
// to the new device would do at the earliest. An empty function removes it.
void on_device_added(std::function<void(const std::string& dir)> hook);

} // namespace kernel::sysfs
