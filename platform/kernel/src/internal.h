// Shared inside the platform library only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

struct rt_mutex_base;
struct net_device;
struct debug_site;

namespace kernel::detail {

struct task {
    int cpu = 0;
    int irq_mask_depth = 0;
    unsigned irq_thread = ~0u; // line whose handler thread this is
};

task& current_task();

// Records one log line; level is 0..7.
void log_emit(int level, const std::string& text);
std::string vformat(const char* fmt, va_list ap);
void register_debug_sites(debug_site* begin, debug_site* end);
void unregister_debug_sites(debug_site* begin, debug_site* end);

// Whether the calling task holds the lock.
bool holds(const rt_mutex_base* lock);
void assert_may_sleep(const char* what);
void assert_rtnl(const char* what);

// Raw tracked blocks for the other services of the library.
void* tracked_alloc(std::size_t size, bool zero, const char* what, bool may_fail = true);
void tracked_free(const void* block);

void run_watchdogs();

} // namespace kernel::detail
