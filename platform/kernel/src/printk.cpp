// The kernel log, device-prefixed messages and dynamic debug.
#include "internal.h"
#include "kernel/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "olvek/device.h"
#include "olvek/dynamic_debug.h"
#include "olvek/netdevice.h"
#include "olvek/printk.h"

namespace kernel {
namespace {

// One lock guards the records and the debug site ranges. Records pile up until clear_log, and the
// ranges point into arrays owned by whoever registered them, so those must be unregistered before
// their memory goes away.
struct log_state {
    std::mutex lock;
    std::vector<log_record> records;
    std::vector<std::pair<debug_site*, debug_site*>> debug_site_ranges;
    // The environment is read once, when the state is first used; later changes to the variable
    // have no effect.
    bool echo = std::getenv("OLVEK_LOG") != nullptr;
};

log_state& state()
{
    static log_state s;
    return s;
}

// Splits a leading level marker (byte 1 and a digit) off the text.
int take_level(const char*& text)
{
    int level = DEFAULT_MESSAGE_LEVEL;
    // Moves the caller's pointer past the marker, so byte 1, '4' and "disk" give level 4 and
    // "disk". With several markers the last digit wins, and a marker with another character is
    // skipped without changing the level. The test for the terminator keeps the step of two inside
    // the string.
    while (text[0] == '\001' && text[1] != '\0') {
        if (text[1] >= '0' && text[1] <= '7')
            level = text[1] - '0';
        text += 2;
    }
    return level;
}

std::string netdev_prefix(const net_device* dev)
{
    if (!dev)
        return "(no network device): ";
    std::string name(dev->name);
    // A '%' means the name is still a template such as "eth%d", with no number assigned.
    if (name.empty() || name.find('%') != std::string::npos)
        return "(network device without a name yet): ";
    return name + ": ";
}

} // namespace

namespace detail {

// Formats in two passes, the first only to measure. Each pass consumes its argument list, hence
// the copy. A formatting error yields an empty string.
std::string vformat(const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own.
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

// Every message ends up here. The text is stored as given, with no newline added, and echoed under
// the lock so that echoed lines keep the order of the records.
void log_emit(int level, const std::string& text)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.echo)
        std::fprintf(stderr, "<%d>%s", level, text.c_str());
    s.records.push_back({level, text});
}

void register_debug_sites(debug_site* begin, debug_site* end)
{
    if (begin == end)
        return;
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.debug_site_ranges.emplace_back(begin, end);
}

// Must be given the same pair of pointers as at registration; any other pair removes nothing.
void unregister_debug_sites(debug_site* begin, debug_site* end)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::erase(s.debug_site_ranges, std::make_pair(begin, end));
}

} // namespace detail

// Returns a copy, so log_text and log_count can go through the records without holding the lock.
std::vector<log_record> log()
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.records;
}

std::string log_text()
{
    std::string all;
    for (auto& r : log())
        all += r.text;
    return all;
}

void clear_log()
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.records.clear();
}

// Counts records, not occurrences: a record that contains the text twice adds one.
int log_count(const std::string& needle)
{
    int n = 0;
    for (auto& r : log())
        n += r.text.find(needle) != std::string::npos;
    return n;
}

// The module must match exactly, while an empty function name selects all functions of the module.
// The result is the number of sites matched, including those already in the wanted state.
int enable_debug(const std::string& module, const std::string& function, bool on)
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    int n = 0;
    for (auto [begin, end] : s.debug_site_ranges) {
        for (debug_site* d = begin; d != end; ++d) {
            if (module != d->module || (!function.empty() && function != d->function))
                continue;
            // The accesses are atomic because the flags may be read elsewhere without this lock.
            // Only the print bit changes; the others are kept.
            unsigned char flags = __atomic_load_n(&d->flags, __ATOMIC_RELAXED);
            flags = on ? (flags | DEBUG_SITE_PRINT) : (flags & ~DEBUG_SITE_PRINT);
            __atomic_store_n(&d->flags, flags, __ATOMIC_RELAXED);
            ++n;
        }
    }
    return n;
}

std::vector<debug_site_info> debug_sites()
{
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::vector<debug_site_info> out;
    for (auto [begin, end] : s.debug_site_ranges)
        for (debug_site* d = begin; d != end; ++d)
            out.push_back({d->module, d->function, d->source, d->format, d->line,
                           (__atomic_load_n(&d->flags, __ATOMIC_RELAXED) & DEBUG_SITE_PRINT) != 0});
    return out;
}

} // namespace kernel

using kernel::detail::log_emit;
using kernel::detail::vformat;

namespace {

void emit_prefixed(int level, const std::string& prefix, const char* fmt, va_list ap)
{
    log_emit(level, prefix + vformat(fmt, ap));
}

std::string device_prefix(const device* dev)
{
    return dev ? std::string(dev_name(dev)) + ": " : "(no device): ";
}

} // namespace

// Works only in a variadic function whose last named parameter is called fmt. It declares a
// variable and expands to several statements, so it cannot be the body of an unbraced if.
#define LOG_WITH_PREFIX(level, prefix)     \
    va_list ap;                            \
    va_start(ap, fmt);                     \
    emit_prefixed(level, prefix, fmt, ap); \
    va_end(ap)

extern "C" {

int _printk(const char* fmt, ...)
{
    // The level comes from the format before the arguments are filled in, so a marker inside an
    // argument is not interpreted.
    int level = kernel::take_level(fmt);
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    log_emit(level, text);
    return static_cast<int>(text.size());
}

int dev_set_name(struct device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string name = vformat(fmt, ap);
    va_end(ap);
    // A name longer than the field is cut off and still terminated. Going through "%s" keeps a '%'
    // in the finished name from being read as a format.
    std::snprintf(dev->name, sizeof dev->name, "%s", name.c_str());
    return 0;
}

// These functions fix the level themselves, from 3 for errors to 6 for information, and do not
// look for a level marker in the format.
void _dev_err(const struct device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(3, device_prefix(dev)); }
void _dev_warn(const struct device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(4, device_prefix(dev)); }
void _dev_notice(const struct device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(5, device_prefix(dev)); }
void _dev_info(const struct device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(6, device_prefix(dev)); }

void netdev_err(const struct net_device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(3, kernel::netdev_prefix(dev)); }
void netdev_warn(const struct net_device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(4, kernel::netdev_prefix(dev)); }
void netdev_notice(const struct net_device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(5, kernel::netdev_prefix(dev)); }
void netdev_info(const struct net_device* dev, const char* fmt, ...) { LOG_WITH_PREFIX(6, kernel::netdev_prefix(dev)); }

void __dynamic_netdev_dbg(struct debug_site* descriptor, const struct net_device* dev,
                          const char* fmt, ...)
{
    (void)descriptor;
    // Logs on every call; the print flag in the descriptor is not consulted here.
    LOG_WITH_PREFIX(7, kernel::netdev_prefix(dev));
}

} // extern "C"
