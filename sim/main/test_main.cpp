// The main of the boot tests: runs them on a stack whose host addresses have
// their low 32 bits in sim::host_stack_window, so that a 32-bit value naming
// a local of the code under test never reads as simulated physical memory
// (where the 32-bit firmware model decodes its argument slots).
#include <cstdio>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include "sim/machine.h"

namespace {

int result = 1;

void* run(void*)
{
    result = RUN_ALL_TESTS();
    return nullptr;
}

// A free place for the stack: the window's low bits under one of a few
// upper halves high in the user address space (where sanitizer run-times
// keep application memory too).
void* place_stack()
{
    for (sim::u64 upper = 0x7F00ull << 32; upper >= 0x7E90ull << 32; upper -= 1ull << 32) {
        void* want = reinterpret_cast<void*>(upper | sim::host_stack_window);
        void* got = mmap(want, sim::host_stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (got == want) {
            sim::host_stack_upper = upper;
            return got;
        }
        if (got != MAP_FAILED)
            munmap(got, sim::host_stack_size);
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    void* stack = place_stack();
    if (!stack) {
        std::fprintf(stderr, "test main: no room for the test stack\n");
        return 1;
    }
    pthread_attr_t attr;
    pthread_t thread;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, sim::host_stack_size);
    if (pthread_create(&thread, &attr, run, nullptr) != 0) {
        std::fprintf(stderr, "test main: cannot start the test thread\n");
        return 1;
    }
    pthread_join(thread, nullptr);
    return result;
}
