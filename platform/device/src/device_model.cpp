// Device classes, class devices and their attribute files.
//
// One lock guards the whole tree. A file operation finds its device under
// the lock, marks the device active and runs the handler without the lock;
// removal takes the device out of the tree first (new lookups fail) and
// then waits until no handler of it runs, so the module may free what the
// handlers use as soon as device_unregister returns.
#include "kernel/sysfs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "kernel/memory.h"
#include "olvek/device_class.h"
#include "olvek/err.h"
#include "olvek/printk.h"
#include "olvek/slab.h"

namespace {

constexpr int EACCES_ERR = 13;
constexpr std::string_view CLASS_ROOT = "/sys/class";

struct file_node {
    umode_t mode;
    device_attribute* plain; // one of plain and binary
    bin_attribute* binary;
    std::size_t size;
};

} // namespace

struct device_private {
    device* dev;
    kobject kobj;
    device_class* cls;
    // Filled before the device is published and not changed afterwards, so a handler can go on
    // using its file_node without the lock.
    std::map<std::string, file_node> files; // path below the device
    std::set<std::string> subdirs;
    int active = 0;
    std::condition_variable idle;
};

struct class_private {
    std::string name;
    std::map<std::string, device_private*> devices;
};

namespace {

// Not recursive: attribute handlers and the added hook are called with it released, so they may
// use the tree themselves.
std::mutex tree_lock;
std::function<void(const std::string&)> added_hook; // under tree_lock

std::map<std::string, device_class*>& classes()
{
    static std::map<std::string, device_class*> all;
    return all;
}

// "/sys/class/a/b/c" -> {"a", "b", "c"}; false when outside the tree.
bool split_path(std::string_view path, std::vector<std::string>& parts)
{
    if (path.substr(0, CLASS_ROOT.size()) != CLASS_ROOT)
        return false;
    path.remove_prefix(CLASS_ROOT.size());
    // The prefix has to end at a component boundary: this rejects "/sys/classes", whose rest is
    // "es".
    if (!path.empty() && path[0] != '/')
        return false;
    parts.clear();
    while (!path.empty()) {
        path.remove_prefix(1);
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        // Repeated and trailing slashes give empty parts, which are dropped, so "/sys/class/a//b/"
        // yields {"a", "b"}.
        if (!part.empty())
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash);
    }
    return true;
}

device_private* find_device(const std::vector<std::string>& parts)
{
    if (parts.size() < 2)
        return nullptr;
    auto c = classes().find(parts[0]);
    if (c == classes().end())
        return nullptr;
    auto& devices = c->second->p->devices;
    auto d = devices.find(parts[1]);
    return d == devices.end() ? nullptr : d->second;
}

// Joins the parts after class and device into a key of files: {"c", "d", "power", "state"} gives
// "power/state", and the device directory itself gives an empty string.
std::string below_device(const std::vector<std::string>& parts)
{
    std::string rel;
    for (std::size_t i = 2; i < parts.size(); ++i)
        rel += (rel.empty() ? "" : "/") + parts[i];
    return rel;
}

// Runs op(device, file) with the device held active; -2 when the path
// names no file.
template <typename Op>
ssize_t with_file(std::string_view path, Op op)
{
    std::vector<std::string> parts;
    std::unique_lock guard(tree_lock);
    if (!split_path(path, parts))
        return -ENOENT;
    device_private* dp = find_device(parts);
    if (!dp)
        return -ENOENT;
    auto f = dp->files.find(below_device(parts));
    if (f == dp->files.end())
        return -ENOENT;
    // The raised count keeps device_unregister from freeing the device while op runs unlocked. It
    // is raised under the same lock as the lookup, so a removal cannot slip in between.
    ++dp->active;
    guard.unlock();
    ssize_t ret = op(*dp, f->second);
    guard.lock();
    // Notified with the lock still held: the waiter can go on to delete idle only after this call
    // has finished with it.
    if (--dp->active == 0)
        dp->idle.notify_all();
    return ret;
}

// Runs before the device is published, so it takes no lock. A group with a name puts its files
// below that subdirectory; a later file with the same path replaces an earlier one.
void add_group_files(device_private& dp, const attribute_group& group)
{
    std::string prefix;
    if (group.name) {
        prefix = std::string(group.name) + "/";
        dp.subdirs.insert(group.name);
    }
    for (attribute** a = group.attrs; a && *a; ++a) {
        auto* plain = container_of(*a, device_attribute, attr);
        dp.files[prefix + (*a)->name] = file_node{(*a)->mode, plain, nullptr, PAGE_SIZE};
    }
    int n = 0;
    for (bin_attribute** b = group.bin_attrs; b && *b; ++b, ++n) {
        // bin_size gets the attribute's index among the group's binary ones and is asked once,
        // here, so the size stays fixed for the device's life.
        std::size_t size = group.bin_size ? group.bin_size(&dp.kobj, *b, n) : (*b)->size;
        dp.files[prefix + (*b)->attr.name] = file_node{(*b)->attr.mode, nullptr, *b, size};
    }
}

bool may_read(const file_node& f)
{
    return (f.mode & 0444) && (f.plain ? f.plain->show != nullptr : f.binary->read != nullptr);
}

bool may_write(const file_node& f)
{
    return (f.mode & 0222) && (f.plain ? f.plain->store != nullptr : f.binary->write != nullptr);
}

// A plain file's value is shown whole into a zeroed page; the read takes
// its part of it.
ssize_t read_plain(device_private& dp, file_node& f, char* out, std::size_t count, loff_t offset)
{
    std::vector<char> page(PAGE_SIZE, 0);
    ssize_t len = f.plain->show(dp.dev, f.plain, page.data());
    if (len < 0)
        return len;
    // Keeps len inside the page, whatever show returns. With len 6, offset 4 and count 10 the read
    // copies 2 bytes; at offset 6 it returns 0, the end of the file.
    len = std::min<ssize_t>(len, PAGE_SIZE - 1);
    if (offset >= len)
        return 0;
    std::size_t n = std::min<std::size_t>(count, len - offset);
    std::memcpy(out, page.data() + offset, n);
    return ssize_t(n);
}

ssize_t write_plain(device_private& dp, file_node& f, const char* in, std::size_t count)
{
    // One byte is kept back for the terminating zero, so store can treat the text as a C string.
    // Longer input is cut to fit.
    count = std::min<std::size_t>(count, PAGE_SIZE - 1);
    std::vector<char> text(in, in + count);
    text.push_back('\0');
    return f.plain->store(dp.dev, f.plain, text.data(), count);
}

} // namespace

extern "C" {

device_class* class_create(module* owner, const char* name)
{
    // Counts as one registration, taken before anything is allocated, so an injected error leaves
    // nothing to undo.
    if (int err = kernel::registration_fault())
        return static_cast<device_class*>(ERR_PTR(err));
    auto* cls = static_cast<device_class*>(kzalloc(sizeof(device_class), GFP_KERNEL));
    if (!cls)
        return static_cast<device_class*>(ERR_PTR(-ENOMEM));
    std::lock_guard guard(tree_lock);
    if (classes().count(name)) {
        kfree(cls);
        return static_cast<device_class*>(ERR_PTR(-EEXIST));
    }
    // The class keeps its own copy of the name and cls->name points into it, so the caller's
    // string may go away.
    cls->p = new class_private{name, {}};
    cls->name = cls->p->name.c_str();
    cls->owner = owner;
    classes()[name] = cls;
    return cls;
}

void class_destroy(device_class* cls)
{
    if (IS_ERR_OR_NULL(cls))
        return;
    {
        std::lock_guard guard(tree_lock);
        // Devices have to be unregistered before their class, because device_unregister goes
        // through cls->p to erase them.
        if (!cls->p->devices.empty())
            _printk(KERN_WARNING "class %s destroyed with %zu devices\n", cls->name,
                    cls->p->devices.size());
        classes().erase(cls->p->name);
    }
    delete cls->p;
    kfree(cls);
}

// The device is built completely, files included, before it enters the class map, so a lookup
// cannot see it half filled. The caller gets the device or an ERR_PTR value, never null.
device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata,
                      const char* fmt, ...)
{
    if (IS_ERR_OR_NULL(cls))
        return static_cast<device*>(ERR_PTR(-EINVAL));
    if (int err = kernel::registration_fault())
        return static_cast<device*>(ERR_PTR(err));
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return static_cast<device*>(ERR_PTR(-ENOMEM));

    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(dev->name, sizeof dev->name, fmt, ap);
    va_end(ap);
    dev->parent = parent;
    dev->devt = devt;
    dev->driver_data = drvdata;
    dev->dev_class = cls;

    auto* dp = new device_private;
    dp->dev = dev;
    dp->kobj = kobject{dev->name, dev};
    dp->cls = cls;
    dev->p = dp;
    for (const attribute_group** g = cls->dev_groups; g && *g; ++g)
        add_group_files(*dp, **g);

    std::function<void(const std::string&)> hook;
    {
        std::lock_guard guard(tree_lock);
        // emplace leaves an existing device of this name in place; the new one, which no lookup
        // could find yet, is freed.
        if (!cls->p->devices.emplace(dev->name, dp).second) {
            delete dp;
            kfree(dev);
            return static_cast<device*>(ERR_PTR(-EEXIST));
        }
        // Copied so that it can be called after the lock is released, when it may open the new
        // device's files.
        hook = added_hook;
    }
    if (hook)
        hook(std::string(CLASS_ROOT) + "/" + cls->name + "/" + dev->name);
    return dev;
}

// Must not be called from one of this device's own handlers: active would never reach 0 and the
// wait would not end.
void device_unregister(device* dev)
{
    if (IS_ERR_OR_NULL(dev))
        return;
    device_private* dp = dev->p;
    {
        std::unique_lock guard(tree_lock);
        // Erasing comes first: no new handler can start, so active can only fall. The wait gives
        // up the lock, which with_file needs to lower the count.
        dp->cls->p->devices.erase(dev->name);
        dp->idle.wait(guard, [dp] { return dp->active == 0; });
    }
    delete dp;
    kfree(dev);
}

} // extern "C"

namespace kernel::sysfs {

int stat(std::string_view path, file_stat& out)
{
    std::vector<std::string> parts;
    std::lock_guard guard(tree_lock);
    if (!split_path(path, parts))
        return -ENOENT;
    // The directory values are the default and are written before the path is known to exist, so
    // out means something only when 0 is returned.
    out = file_stat{true, 0755, 0};
    if (parts.empty())
        return 0;
    if (parts.size() == 1)
        return classes().count(parts[0]) ? 0 : -ENOENT;
    device_private* dp = find_device(parts);
    if (!dp)
        return -ENOENT;
    std::string rel = below_device(parts);
    if (rel.empty() || dp->subdirs.count(rel))
        return 0;
    auto f = dp->files.find(rel);
    if (f == dp->files.end())
        return -ENOENT;
    out = file_stat{false, f->second.mode, f->second.size};
    return 0;
}

std::vector<std::string> list(std::string_view dir)
{
    std::vector<std::string> parts;
    std::vector<std::string> names;
    std::lock_guard guard(tree_lock);
    if (!split_path(dir, parts))
        return names;
    if (parts.empty()) {
        for (auto& [name, cls] : classes())
            names.push_back(name);
    } else if (parts.size() == 1) {
        auto c = classes().find(parts[0]);
        if (c != classes().end())
            for (auto& [name, dp] : c->second->p->devices)
                names.push_back(name);
    } else if (device_private* dp = find_device(parts)) {
        std::string prefix = below_device(parts);
        if (!prefix.empty())
            prefix += "/";
        std::set<std::string> found;
        // Each match is cut to its next component and the set merges repeats: "power/a" and
        // "power/b" list as one "power". Without a further slash the count is npos less the prefix
        // length, which substr clamps to the rest.
        for (auto& [rel, f] : dp->files)
            if (rel.compare(0, prefix.size(), prefix) == 0)
                found.insert(rel.substr(prefix.size(), rel.find('/', prefix.size()) - prefix.size()));
        names.assign(found.begin(), found.end());
    }
    return names;
}

ssize_t read(std::string_view path, void* buf, std::size_t count, loff_t offset)
{
    return with_file(path, [&](device_private& dp, file_node& f) -> ssize_t {
        if (!may_read(f))
            return -EACCES_ERR;
        count = std::min<std::size_t>(count, PAGE_SIZE);
        if (f.plain)
            return offset < 0 ? -EINVAL : read_plain(dp, f, static_cast<char*>(buf), count, offset);
        // Binary handlers fill a bounce buffer of count bytes, and the copy back is capped at
        // count even if the handler returns more.
        std::vector<char> bounce(count, 0);
        ssize_t ret = f.binary->read(nullptr, &dp.kobj, f.binary, bounce.data(), offset, count);
        if (ret > 0)
            std::memcpy(buf, bounce.data(), std::min<std::size_t>(ret, count));
        return ret;
    });
}

ssize_t write(std::string_view path, const void* buf, std::size_t count, loff_t offset)
{
    return with_file(path, [&](device_private& dp, file_node& f) -> ssize_t {
        if (!may_write(f))
            return -EACCES_ERR;
        const char* in = static_cast<const char*>(buf);
        if (f.plain)
            return write_plain(dp, f, in, count);
        count = std::min<std::size_t>(count, PAGE_SIZE);
        std::vector<char> bounce(in, in + count);
        return f.binary->write(nullptr, &dp.kobj, f.binary, bounce.data(), offset, count);
    });
}

ssize_t read_text(std::string_view path, std::string& out)
{
    char page[PAGE_SIZE];
    ssize_t n = read(path, page, sizeof page, 0);
    out.assign(page, n > 0 ? std::size_t(n) : 0);
    return n;
}

ssize_t write_text(std::string_view path, std::string_view text)
{
    return write(path, text.data(), text.size(), 0);
}

void on_device_added(std::function<void(const std::string& dir)> hook)
{
    // Replaces the previous hook; an empty one switches it off. A device_create that has already
    // copied the old hook may still run it.
    std::lock_guard guard(tree_lock);
    added_hook = std::move(hook);
}

} // namespace kernel::sysfs
