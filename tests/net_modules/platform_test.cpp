// Services of the hosted kernel platform, seen from a test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kernel/clock.h"
#include "kernel/irq.h"
#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/ports.h"
#include "kernel/task.h"
#include "olvek/bitrev.h"
#include "olvek/crc32.h"
#include "olvek/delay.h"
#include "olvek/device.h"
#include "olvek/interrupt.h"
#include "olvek/io.h"
#include "olvek/irqflags.h"
#include "olvek/jiffies.h"
#include "olvek/mutex.h"
#include "olvek/percpu.h"
#include "olvek/printk.h"
#include "olvek/slab.h"
#include "olvek/spinlock.h"
#include "olvek/string.h"

namespace {

// Returns -999 when the symbol is not found, a value no parameter case expects, so a failed lookup
// cannot pass for a count.
int probe_count()
{
    auto fn = reinterpret_cast<int (*)()>(kernel::module_symbol("probe_module", "probe_module_count"));
    return fn ? fn() : -999;
}

// One load of the probe module: its parameter string, the result expected from load_module, and
// the count to read back. For a refused load the value is not looked at.
struct ParamCase {
    const char* name;
    const char* params;
    int result;
    int value; // of "count" when loaded
};

class ModuleParameters : public testing::TestWithParam<ParamCase> {};

// A case that loads also unloads, because the next case loads the same module name again and would
// be refused while it is still there.
TEST_P(ModuleParameters, AreSetThroughTheIntOperations)
{
    const ParamCase& c = GetParam();
    EXPECT_EQ(kernel::load_module("probe_module", c.params), c.result);
    if (c.result == 0) {
        EXPECT_EQ(probe_count(), c.value);
        EXPECT_EQ(kernel::unload_module("probe_module"), 0);
    } else {
        EXPECT_FALSE(kernel::module_loaded("probe_module"));
    }
}

// Text that is not a whole decimal number gives -22, and a number outside int gives -34:
// 2147483648 is one past the largest. The smallest int is spelt -2147483647 - 1 because the
// literal 2147483648 does not fit an int before the minus applies.
INSTANTIATE_TEST_SUITE_P(
    Loader, ModuleParameters,
    testing::Values(ParamCase{"Default", "", 0, 1}, ParamCase{"Positive", "count=7", 0, 7},
                    ParamCase{"Negative", "count=-12", 0, -12}, ParamCase{"PlusSign", "count=+5", 0, 5},
                    ParamCase{"Smallest", "count=-2147483648", 0, -2147483647 - 1},
                    ParamCase{"Largest", "count=2147483647", 0, 2147483647},
                    ParamCase{"LaterValueWins", "count=1 count=9", 0, 9},
                    ParamCase{"UnknownNameIgnored", "colour=3", 0, 1},
                    ParamCase{"Word", "count=abc", -22, 0}, ParamCase{"TrailingLetters", "count=12abc", -22, 0},
                    ParamCase{"Empty", "count=", -22, 0}, ParamCase{"NoValue", "count", -22, 0},
                    ParamCase{"Hexadecimal", "count=0x10", -22, 0},
                    ParamCase{"TooLarge", "count=2147483648", -34, 0}),
    [](const testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

// The init function's own error comes back as the result of the load. The plain load that follows
// shows that the name is free again after the failure; a leftover entry would give -17 there.
TEST(Loader, InitFailureKeepsNothing)
{
    EXPECT_EQ(kernel::load_module("probe_module", "init_result=-12"), -12);
    EXPECT_FALSE(kernel::module_loaded("probe_module"));
    ASSERT_EQ(kernel::load_module("probe_module"), 0);
    EXPECT_EQ(kernel::load_module("probe_module"), -17); // already there
    EXPECT_EQ(kernel::unload_module("probe_module"), 0);
    // The module is already gone, so a second unload finds nothing and gives -2.
    EXPECT_EQ(kernel::unload_module("probe_module"), -2);
}

// A refused load must leave three traces in agreement: the result, an error text that names both
// module and symbol, and no entry among the loaded modules.
TEST(Loader, RefusesAnImportThatIsNoPlatformService)
{
    EXPECT_EQ(kernel::load_module("bad_import_module"), -2);
    EXPECT_EQ(kernel::last_load_error(),
              "bad_import_module: import getpid is neither a platform service nor an export of a loaded module");
    EXPECT_FALSE(kernel::module_loaded("bad_import_module"));
}

// A weak import binds only where a strong one may; the host's own routines
// stay out of reach even though the dynamic linker would find them.
TEST(Loader, WeakImportOfAnUnlentHostRoutineIsRefused)
{
    EXPECT_EQ(kernel::load_module("weak_host_import_module"), -2);
    EXPECT_EQ(kernel::last_load_error(),
              "weak_host_import_module: weak import getppid would bind to a host routine that is not lent to modules");
    EXPECT_FALSE(kernel::module_loaded("weak_host_import_module"));
}

// Two outcomes of a weak import in a single module: null where nobody provides the symbol, and
// bound where a platform service does. The load has to succeed in spite of the missing one.
TEST(Loader, WeakImportsBindToServicesOrStayNull)
{
    ASSERT_EQ(kernel::load_module("weak_import_module"), 0) << kernel::last_load_error();
    // The checks in the module answer 1 for success, so -1 for a missing symbol cannot be mistaken
    // for a pass.
    auto call = [](const char* symbol) {
        auto fn = reinterpret_cast<int (*)()>(kernel::module_symbol("weak_import_module", symbol));
        return fn ? fn() : -1;
    };
    EXPECT_EQ(call("weak_import_unprovided_is_null"), 1);
    EXPECT_EQ(call("weak_import_service_is_bound"), 1);
    EXPECT_EQ(kernel::unload_module("weak_import_module"), 0);
}

// The importer records the checksum of the interface it was built against;
// a module built against the probe module's earlier interface is refused.
TEST(Loader, ImportsMustMatchTheExportersInterfaceChecksum)
{
    ASSERT_EQ(kernel::load_module("probe_module", "count=5"), 0);
    EXPECT_EQ(kernel::load_module("stale_probe_user_module"), -8);
    const std::string error = kernel::last_load_error();
    // rfind with start position 0 is a starts-with test. The text is compared only up to "0x",
    // since the checksums that follow depend on the interface declarations.
    EXPECT_EQ(error.rfind("stale_probe_user_module: import probe_module_count was built against another "
                          "interface than probe_module exports (checksum 0x",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("); rebuild it against probe_module"), std::string::npos) << error;
    EXPECT_FALSE(kernel::module_loaded("stale_probe_user_module"));

    // The matching user binds to the export and sees the count.
    ASSERT_EQ(kernel::load_module("probe_user_module", "expect=5"), 0) << kernel::last_load_error();
    // The user module still imports from the probe module, so the exporter cannot go first.
    // Unloading has to run from importer to exporter.
    EXPECT_EQ(kernel::unload_module("probe_module"), -16) << "in use";
    EXPECT_EQ(kernel::unload_module("probe_user_module"), 0);
    EXPECT_EQ(kernel::unload_module("probe_module"), 0);
}

// Exporter and importer carry the checksums as plain records: a 60-byte
// NUL-terminated name and a 32-bit checksum, 64 bytes a record.
TEST(Loader, ChecksumRecordsAgreeBetweenExporterAndImporter)
{
    kernel::module_file_info exporter, user, stale;
    std::string error;
    ASSERT_TRUE(kernel::read_module_file(kernel::module_path("probe_module"), exporter, error)) << error;
    ASSERT_TRUE(kernel::read_module_file(kernel::module_path("probe_user_module"), user, error)) << error;
    ASSERT_TRUE(kernel::read_module_file(kernel::module_path("stale_probe_user_module"), stale, error)) << error;
    // One record for probe_module_count and one for probe_module_debug, the two exports of the
    // probe module.
    EXPECT_EQ(exporter.export_checksums.size(), 2u);
    EXPECT_EQ(user.import_checksums, exporter.export_checksums);
    // The two interfaces declare probe_module_debug alike, but probe_module_count as long(int) in
    // one and int(void) in the other. Only the changed function may differ in its checksum.
    EXPECT_EQ(stale.import_checksums.at("probe_module_debug"), exporter.export_checksums.at("probe_module_debug"));
    EXPECT_NE(stale.import_checksums.at("probe_module_count"), exporter.export_checksums.at("probe_module_count"));
}

// A bad export record gives -8, the same result as a checksum that does not match, and the module
// does not stay loaded.
TEST(Loader, RefusesExportRecordsTheExportListLacks)
{
    EXPECT_EQ(kernel::load_module("bad_export_module"), -8);
    EXPECT_FALSE(kernel::module_loaded("bad_export_module"));
}

// The information is read from the file alone; the test does not load the module.
TEST(Loader, ReadsModuleInformationFromTheFile)
{
    kernel::module_file_info info;
    std::string error;
    ASSERT_TRUE(kernel::read_module_file(kernel::module_path("probe_module"), info, error)) << error;
    // Gives the first value under a tag. A tag may occur more than once, so the lookup takes a
    // range, and an empty range becomes "(none)" to give a readable failure.
    auto one = [&](const char* tag) {
        auto r = info.information.equal_range(tag);
        return r.first == r.second ? std::string("(none)") : r.first->second;
    };
    EXPECT_EQ(one("license"), "GPL");
    EXPECT_EQ(one("description"), "Loader test module");
    // The module has two parameters, count and init_result, but describes only count.
    EXPECT_EQ(info.information.count("parameter_type"), 2u);
    EXPECT_EQ(one("parameter"), "count:A number for the tests");
}

// KERN_ERR gives level 3 and KERN_INFO level 6, while a line without a marker falls back to 4. The
// marker itself must not show up in the stored text. A device message takes its level from the
// function called and gets the device name in front.
TEST(Log, LevelsComeFromTheMarker)
{
    kernel::clear_log();
    _printk(KERN_ERR "one %d\n", 1);
    _printk("two\n");
    _printk(KERN_INFO "three\n");
    device d{};
    std::strcpy(d.name, "c2port0");
    _dev_warn(&d, "four\n");
    auto records = kernel::log();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[0].text, "one 1\n");
    EXPECT_EQ(records[1].level, 4);
    EXPECT_EQ(records[2].level, 6);
    EXPECT_EQ(records[3].level, 4);
    EXPECT_EQ(records[3].text, "c2port0: four\n");
}

// The call site is silent until it is switched on, so the first call leaves no record and the
// second leaves one at level 7. The result 1 of enable_debug matches the single call site in
// probe_module_debug.
TEST(Log, DynamicDebugPrintsOnlyOnceEnabled)
{
    ASSERT_EQ(kernel::load_module("probe_module"), 0);
    // This address points into the loaded module, so it must not be called after the unload below.
    auto debug = reinterpret_cast<void (*)(int)>(kernel::module_symbol("probe_module", "probe_module_debug"));
    kernel::clear_log();
    debug(1);
    EXPECT_EQ(kernel::log_count("probe debug"), 0);
    EXPECT_EQ(kernel::enable_debug("probe_module", "probe_module_debug"), 1);
    debug(2);
    auto records = kernel::log();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 7);
    EXPECT_EQ(records[0].text, "(no network device): probe debug 2\n");
    EXPECT_EQ(kernel::unload_module("probe_module"), 0);
    EXPECT_EQ(kernel::enable_debug("probe_module"), 0); // gone with the module
}

// The death tests run their block in a child process, so a lock taken or an interrupt mask set
// there does not reach the tests that follow.
TEST(LocksDeathTest, TakingASpinLockTwiceFailsLoudly)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    EXPECT_DEATH(
        {
            rt_spin_lock(&lock);
            rt_spin_lock(&lock);
        },
        "platform misuse: spin lock .* taken twice");
}

TEST(LocksDeathTest, SleepingWithInterruptsMaskedFailsLoudly)
{
    // The name given to the macro turns up in the expected message as "mutex m".
    static DEFINE_MUTEX(m);
    EXPECT_DEATH(
        {
            local_irq_disable();
            mutex_lock(&m);
        },
        "platform misuse: mutex m taken with local interrupts masked");
    // The first block masked interrupts only in its own child, so this one has to mask them again.
    // GFP_KERNEL permits sleeping, and the allocation is reported for that even though it might
    // not have to wait.
    EXPECT_DEATH(
        {
            local_irq_disable();
            kfree(kmalloc(8, GFP_KERNEL));
        },
        "platform misuse: sleeping allocation: sleeping with local interrupts masked");
}

// A second thread counts as another task. It is joined inside the block, so that the child is
// still there when the unlock is reported.
TEST(LocksDeathTest, ReleaseByAnotherTaskFailsLoudly)
{
    static DEFINE_MUTEX(m);
    EXPECT_DEATH(
        {
            mutex_lock(&m);
            std::thread([] { mutex_unlock(&m); }).join();
        },
        "released by a task that does not hold it");
}

// The counter is a plain long, so without mutual exclusion updates could be lost and the sum could
// fall short of 4 * 2000 = 8000.
TEST(Locks, MutexSerialisesTasks)
{
    static DEFINE_MUTEX(m);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                mutex_lock(&m);
                ++counter;
                mutex_unlock(&m);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
}

// Interrupt lines.
struct line_probe {
    // Shared by a test and the handler, which run on different threads; the fields both sides use
    // while the handler may run are therefore atomic. A handler pass is counted only after it has
    // been released.
    std::atomic<int> runs{0};
    // The handler spins until this is set, which lets a test hold it in the middle of a run.
    std::atomic<bool> release{false};
    std::atomic<bool> in_handler{false};
    // Set before the line is raised, as it is not atomic.
    int lower_after = 1; // runs after which the handler drops the level
    unsigned irq = 0;
};

// Sets in_handler, waits for release, counts the run and, once enough runs have passed, drops the
// line. The level must fall inside the handler, because a level-triggered line that stays up is
// delivered again. in_handler is cleared last, so a test that sees it false knows that this pass
// has done its work.
irqreturn_t probe_handler(int irq, void* dev_id)
{
    auto* p = static_cast<line_probe*>(dev_id);
    p->in_handler = true;
    while (!p->release)
        std::this_thread::yield();
    if (++p->runs >= p->lower_after)
        kernel::set_irq_level(static_cast<unsigned>(irq), false);
    p->in_handler = false;
    return IRQ_HANDLED;
}

TEST(Irq, DisableWaitsForARunningHandlerAndNosyncDoesNot)
{
    line_probe p;
    p.irq = 40;
    ASSERT_EQ(request_irq(p.irq, probe_handler, 0, "probe", &p), 0);
    kernel::set_irq_level(p.irq, true);
    // Without this wait the disable below could come before the handler has started, and the test
    // would show nothing about a running handler.
    while (!p.in_handler)
        std::this_thread::yield();

    disable_irq_nosync(p.irq); // returns although the handler runs
    EXPECT_TRUE(p.in_handler);
    std::atomic<bool> returned{false};
    // disable_irq blocks until the handler has returned, and the handler waits for a release that
    // this test gives later. Called on the test's own thread it would never return.
    std::thread waiter([&] {
        disable_irq(p.irq);
        returned = true;
    });
    // Gives the waiter time to reach disable_irq. If it starts late, returned is still false, so a
    // slow machine does not break the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
    p.release = true;
    waiter.join();
    EXPECT_TRUE(returned);
    // Holds because disable_irq came back only after the handler had finished.
    EXPECT_FALSE(p.in_handler);
    // Disables nest: the nosync call and the waiting call each added one, so it takes two enables
    // to get back to 0.
    EXPECT_EQ(kernel::irq_depth(p.irq), 2);
    enable_irq(p.irq);
    enable_irq(p.irq);
    EXPECT_EQ(kernel::irq_depth(p.irq), 0);
    free_irq(p.irq, &p);
}

TEST(Irq, MisusedLinesAreReportedAndLeftAlone)
{
    struct Case {
        const char* name;
        void (*misuse)();
        const char* message;
    };
    // Static, because lambdas that convert to plain function pointers cannot capture a local
    // variable.
    static int cookie;
    const Case cases[] = {
        {"enable_without_disable", [] { enable_irq(40); }, "enable_irq(40): the line is not disabled\n"},
        {"free_without_handler", [] { free_irq(41, &cookie); },
         "free_irq(41): the line has no handler for this device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the whole log can be compared with the one expected message.
        kernel::clear_log();
        c.misuse();
        EXPECT_EQ(kernel::log_text(), c.message);
    }
    // The surplus enable was reported and not counted; otherwise the depth would have gone below
    // zero.
    EXPECT_EQ(kernel::irq_depth(40), 0);
}

// The handler leaves the line up for two runs and drops it on the third, so one raise gives
// exactly three deliveries. release is set from the start, so no run has to wait.
TEST(Irq, LevelTriggeredDeliveryRepeatsWhileAssertedAndEnabled)
{
    line_probe p;
    p.irq = 41;
    p.release = true;
    p.lower_after = 3;
    ASSERT_EQ(request_irq(p.irq, probe_handler, 0, "probe", &p), 0);
    disable_irq(p.irq);
    // Raised while disabled: the level is held, not lost, and the enable below delivers it.
    kernel::set_irq_level(p.irq, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(p.runs, 0); // disabled: nothing delivered
    enable_irq(p.irq);
    // Delivery runs on another thread, so the count is read only once the line has come to rest.
    kernel::wait_irq_idle(p.irq);
    EXPECT_EQ(p.runs, 3);
    // The line is taken, and a second request gives -16 even with the same handler and device.
    EXPECT_EQ(request_irq(p.irq, probe_handler, 0, "again", &p), -16);
    free_irq(p.irq, &p);
}

// Counts are compared with the value at the start, so blocks that are already outstanding do not
// matter.
TEST(Memory, CountsBlocksAndInjectsFailures)
{
    auto before = kernel::outstanding_blocks();
    auto* zeroed = static_cast<unsigned char*>(kzalloc(40, GFP_KERNEL));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(zeroed[i], 0);
    EXPECT_EQ(kernel::outstanding_blocks(), before + 1);

    // Counting starts at this call, so the kzalloc above is left out: the first kmalloc works, the
    // second returns null, and the third works again because the fault strikes once.
    kernel::fail_nth(kernel::fault::allocation, 2);
    void* first = kmalloc(100, GFP_KERNEL);
    void* second = kmalloc(100, GFP_KERNEL);
    void* third = kmalloc(100, GFP_KERNEL);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    kfree(first);
    kfree(third);
    kfree(zeroed);
    // Freeing null is allowed and leaves the count alone.
    kfree(nullptr);
    EXPECT_EQ(kernel::outstanding_blocks(), before);
}

// The address of a static variable did not come from the allocator, so the free must end the
// process with a message.
TEST(MemoryDeathTest, FreeOfAForeignBlockFailsLoudly)
{
    static int not_allocated;
    EXPECT_DEATH(kfree(&not_allocated), "platform misuse: free of .*not an allocated block");
}

TEST(PerCpu, EachProcessorHasItsOwnZeroedCopy)
{
    auto* p = static_cast<long*>(__alloc_percpu_gfp(sizeof(long), alignof(long), GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    // Distinct values, 100 for processor 0 and 105 for processor 5, show later which copy was
    // reached.
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
        EXPECT_EQ(*per_cpu_ptr(p, cpu), 0);
        *per_cpu_ptr(p, cpu) = 100 + cpu;
    }
    // The processor number set here belongs to the new thread. The test's own thread still reads
    // 100 afterwards, the copy of processor 0.
    std::thread([p] {
        kernel::set_cpu(5);
        EXPECT_EQ(*this_cpu_ptr(p), 105);
    }).join();
    EXPECT_EQ(*this_cpu_ptr(p), 100);
    free_percpu(p);
}

// mdelay counts towards the microsecond total too: 1 + 25 + 10000 = 10026. The clock is virtual,
// so it must move by exactly that much, which no real wait could promise.
TEST(Clock, DelaysAdvanceTheVirtualClock)
{
    std::uint64_t t0 = kernel::now_ns();
    unsigned long j0 = jiffies;
    kernel::reset_udelay_total();
    udelay(1);
    udelay(25);
    mdelay(10);
    EXPECT_EQ(kernel::udelay_total_us(), 10026u);
    EXPECT_EQ(kernel::now_ns() - t0, 10'026'000u);
    kernel::advance_jiffies(7);
    // 10.026 ms is two ticks of 4 ms, plus the 7.
    EXPECT_EQ(jiffies - j0, 9u);
}

// The service itself waits microseconds: a driver may call it directly.
TEST(Clock, ConstUdelayWaitsTheGivenMicroseconds)
{
    struct Case {
        unsigned long us;
        std::uint64_t ns;
    };
    // Zero is a valid wait and must move neither the clock nor the total.
    const Case cases[] = {{0, 0}, {1, 1'000}, {25, 25'000}, {1000, 1'000'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        std::uint64_t t0 = kernel::now_ns();
        kernel::reset_udelay_total();
        __const_udelay(c.us);
        EXPECT_EQ(kernel::udelay_total_us(), c.us);
        EXPECT_EQ(kernel::now_ns() - t0, c.ns);
    }
}

TEST(Library, Crc32AndBitReversal)
{
    const unsigned char check[] = "123456789";
    // crc32_le leaves both the all-ones start value and the final inversion to its caller. The
    // length 9 leaves out the NUL of the string.
    EXPECT_EQ(~crc32_le(~0u, check, 9), 0xCBF43926u); // the CRC-32 check value
    EXPECT_EQ(byte_rev_table[0x01], 0x80);
    EXPECT_EQ(byte_rev_table[0x0F], 0xF0);
    // A pattern that is not symmetric: 0xA2 is 10100010, which reads backwards as 01000101, or
    // 0x45.
    EXPECT_EQ(byte_rev_table[0xA2], 0x45);
    EXPECT_EQ(bitrev32(0x00000001u), 0x80000000u);
}

// The size includes the NUL, so "dummy" fits in 6 bytes and returns 5. With 5 bytes it is cut to
// "dumm" and the result is -7. A size of 1 still holds the empty string.
TEST(Library, StrscpyTerminatesAndReportsTruncation)
{
    struct Case {
        const char* src;
        size_t size;
        long result;
        const char* copied;
    } cases[] = {{"dummy", 32, 5, "dummy"}, {"dummy", 6, 5, "dummy"}, {"dummy", 5, -7, "dumm"}, {"", 1, 0, ""}};
    for (auto& c : cases) {
        char buf[32];
        // Filled with a letter so that a missing terminator would show up in the string
        // comparison.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(strscpy(buf, c.src, c.size), c.result) << c.src << " " << c.size;
        EXPECT_STREQ(buf, c.copied);
    }
}

// A read answers 0x40 plus the offset, so the value tells which offset the device was asked for.
// Writes are kept in order of arrival.
struct recording_device : kernel::port_device {
    std::vector<std::pair<unsigned, std::uint8_t>> writes;
    std::uint8_t read8(unsigned offset) override { return static_cast<std::uint8_t>(0x40 + offset); }
    void write8(unsigned offset, std::uint8_t value) override { writes.emplace_back(offset, value); }
};

TEST(Ports, DevicesSeeOffsetsAndEmptyPortsReadAllOnes)
{
    recording_device d;
    // Covers ports 0x300 to 0x30F, so 0x310 below is the first one with no device behind it.
    ASSERT_TRUE(kernel::attach_ports(0x300, 0x10, &d));
    EXPECT_FALSE(kernel::attach_ports(0x30F, 2, &d)); // overlaps
    kernel::trace_ports(true);
    // The device sees offset 3, not the port number, and answers 0x43.
    EXPECT_EQ(inb(0x303), 0x43);
    outb(0x5A, 0x30F);
    EXPECT_EQ(inb(0x310), 0xFF);
    EXPECT_EQ(inw(0x2F0), 0xFFFF);
    outw(0x1234, 0x300);
    kernel::trace_ports(false);
    // The word write reaches the device as two byte writes, low byte first: 0x34 at offset 0, then
    // 0x12 at offset 1.
    std::vector<std::pair<unsigned, std::uint8_t>> expected = {{0x0F, 0x5A}, {0x00, 0x34}, {0x01, 0x12}};
    EXPECT_EQ(d.writes, expected);
    auto trace = kernel::port_trace();
    // The trace holds one entry per call, reads of empty ports included: three reads and two
    // writes. The word write counts once here although the device saw two bytes.
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_EQ(trace[1], (kernel::port_access{true, 1, 0x30F, 0x5A}));
    // The device is a local variable and must be detached before it goes out of scope.
    kernel::detach_ports(&d);
    EXPECT_EQ(inb(0x303), 0xFF);
}

} // namespace
