#include "sim/test_stack.h"

#include <cstdio>

#include <pthread.h>
#include <sys/mman.h>

#include "sim/machine.h"

namespace sim {
namespace {

// A free place for the stack: the window's low bits under one of a few
// upper halves high in the user address space (where sanitizer run-times
// keep application memory too). Placed once, reused by every run.
void* placed_stack()
{
    static void* stack = [] {
        for (u64 upper = 0x7F00ull << 32; upper >= 0x7E90ull << 32; upper -= 1ull << 32) {
            void* want = reinterpret_cast<void*>(upper | host_stack_window);
            void* got = mmap(want, host_stack_size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
            if (got == want) {
                host_stack_upper = upper;
                return got;
            }
            if (got != MAP_FAILED)
                munmap(got, host_stack_size);
        }
        std::fprintf(stderr, "sim: no room for the test stack\n");
        return static_cast<void*>(nullptr);
    }();
    return stack;
}

struct run {
    int (*body)(void*);
    void* context;
    int result;
};

void* start(void* p)
{
    auto* r = static_cast<run*>(p);
    r->result = r->body(r->context);
    return nullptr;
}

} // namespace

int run_on_test_stack(int (*body)(void*), void* context)
{
    void* stack = placed_stack();
    if (!stack)
        return -1;
    run r{body, context, -1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, host_stack_size);
    pthread_t thread;
    int started = pthread_create(&thread, &attr, start, &r);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        std::fprintf(stderr, "sim: cannot start a thread on the test stack\n");
        return -1;
    }
    pthread_join(thread, nullptr);
    return r.result;
}

} // namespace sim
