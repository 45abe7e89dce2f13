// Random bytes from the firmware and the random-seed table, in both widths.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "efi/random_services.h"
#include "efi/stub_console.h"
#include "sim/machine.h"
#include "sim/uefi_random.h"
#include "sim/uefi_tcg2.h"
#include "support/guid_text.h"
#include "support/efi_fixture.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

const su::guid SEED_TABLE = efi_test::guid_text("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
const su::guid RAW = efi_test::guid_text("e43176d7-b6e8-4827-b784-7ffdc4b68561");
// A device error as the simulator returns it: the error bit plus code 7. The same value is written
// EFI_ERROR_BIT | 7 where the stub's side is compared.
constexpr u64 DEVICE_ERROR = su::ERR | 7;

// Unlike NO_SEED it has no line end, and the tests compare the console's whole text, so this is
// the exact tail of the output.
const char RETAINING[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
const char NO_SEED[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";

class RandomSeed : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(RandomSeed);

// Returns a copy, so a snapshot taken before the stub runs can be compared with the same memory
// afterwards.
std::vector<u8> bytes_at(u64 address, u64 n)
{
    u8* p = sim::host(address, n);
    return std::vector<u8>(p, p + n);
}

u32 u32_at(u64 address)
{
    u32 v;
    std::memcpy(&v, sim::host(address, 4), 4);
    return v;
}

// A seed table as an earlier loader publishes it: count, then the bytes
// 0x40, 0x41, ...
u64 loader_seed(su::firmware& fw, u32 count)
{
    // 4 + count is 32-bit arithmetic: a count of 0xFFFFFFFF would wrap to an allocation of 3
    // bytes. A test that wants such a count stores a short table and patches the count afterwards.
    u64 t = fw.firmware_pool(4 + count);
    std::memcpy(sim::host(t, 4), &count, 4);
    for (u32 i = 0; i < count; i++)
        *sim::host(t + 4 + i) = u8(0x40 + i);
    su::publish_table(fw, SEED_TABLE, t);
    return t;
}

// Searches the log backwards, so the newest call of the service wins. Null means the service was
// not called. The result points into the log, so read it before making further firmware calls.
const su::call* last_call(const su::firmware& fw, su::service s)
{
    for (auto it = fw.log.rbegin(); it != fw.log.rend(); ++it)
        if (it->which == s)
            return &*it;
    return nullptr;
}

TEST_P(RandomSeed, RandomBytesComeFromTheDefaultAlgorithm)
{
    firmware_env env(GetParam());
    su::rng_protocol rng(env.fw);
    u64 seed = 0;
    EXPECT_EQ(firmware_random_bytes(8, &seed), EFI_SUCCESS);
    ASSERT_EQ(rng.requests.size(), 1u);
    EXPECT_TRUE(rng.requests[0].default_algorithm) << "a null algorithm: the firmware's default";
    EXPECT_EQ(rng.requests[0].count, 8u);
    std::vector<u8> got(reinterpret_cast<u8*>(&seed), reinterpret_cast<u8*>(&seed) + 8);
    EXPECT_EQ(got, rng.requests[0].bytes);
    // Guards the comparison above: without it, an untouched zero seed and a model that hands out
    // zeros would agree.
    EXPECT_NE(seed, 0u);

    // A null algorithm is served by the first one on the model's list, so the fault is tied to
    // that entry.
    rng.failing = {{rng.algorithms.front(), DEVICE_ERROR}};
    EXPECT_EQ(firmware_random_bytes(8, &seed), EFI_ERROR_BIT | 7) << "GetRNG's status";
}

TEST_P(RandomSeed, RandomBytesWithoutTheProtocolLeaveTheBuffer)
{
    firmware_env env(GetParam());
    // A pattern rather than 0, so that a buffer cleared on failure would show as well as one
    // filled.
    u64 seed = 0xA5A5A5A5A5A5A5A5ull;
    EXPECT_EQ(firmware_random_bytes(8, &seed), EFI_NOT_FOUND) << "LocateProtocol's status";
    EXPECT_EQ(seed, 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ(env.fw.log.size(), 1u);
}

TEST_P(RandomSeed, FreshSeedWithoutALoadersSeed)
{
    firmware_env env(GetParam());
    su::rng_protocol rng(env.fw);
    EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
    u64 t = env.fw.config_table(SEED_TABLE);
    ASSERT_NE(t, 0u);
    const su::allocation* a = env.fw.find_allocation(t);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, 9u) << "EfiACPIReclaimMemory: survives the exit";
    // 36 bytes: the 4-byte count and 32 bytes of seed.
    EXPECT_EQ(last_call(env.fw, su::ALLOCATE_POOL)->args[1], 36u);
    ASSERT_EQ(rng.requests.size(), 1u);
    EXPECT_FALSE(rng.requests[0].default_algorithm);
    EXPECT_EQ(rng.requests[0].algorithm, RAW);
    EXPECT_EQ(u32_at(t), 32u);
    EXPECT_EQ(bytes_at(t + 4, 32), rng.requests[0].bytes);
    EXPECT_EQ(env.fw.console_narrow(), "");
}

TEST_P(RandomSeed, LoadersSeedIsMergedUpToItsLimit)
{
    struct Case {
        // The new count is 32 fresh bytes plus the loader's: 1 gives 33 and 512 gives 544. From
        // 513 up, or with nothing to add at 0, the table holds the 32 fresh bytes alone.
        u32 loader_count;
        u32 count;   // of the new table
        bool merged; // the loader's bytes follow, its table wiped and freed
    } cases[] = {{1, 33, true}, {512, 544, true}, {513, 32, false}, {0xFFFFFFFF, 32, false}, {0, 32, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.loader_count);
        firmware_env env(GetParam());
        su::rng_protocol rng(env.fw);
        // For the huge count just 4 bytes are really stored and the count is patched in below, so
        // the table claims far more than it holds. 513 is stored in full.
        u32 stored = c.loader_count > 600 ? 4 : c.loader_count;
        u64 old = loader_seed(env.fw, stored);
        if (stored != c.loader_count)
            std::memcpy(sim::host(old, 4), &c.loader_count, 4);
        // Taken before the stub runs, because a merge zeroes the loader's bytes in place.
        std::vector<u8> before = bytes_at(old, 4 + stored);
        EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
        u64 t = env.fw.config_table(SEED_TABLE);
        ASSERT_NE(t, old) << "the new table replaces the entry";
        EXPECT_EQ(u32_at(t), c.count);
        EXPECT_EQ(last_call(env.fw, su::ALLOCATE_POOL)->args[1], 4u + c.count);
        EXPECT_EQ(bytes_at(t + 4, 32), rng.requests.at(0).bytes);
        const su::call* freed = last_call(env.fw, su::FREE_POOL);
        if (c.merged) {
            // The loader's bytes start at 36, behind the count and the 32 fresh bytes.
            EXPECT_EQ(bytes_at(t + 36, stored), std::vector<u8>(before.begin() + 4, before.end()));
            EXPECT_EQ(bytes_at(old + 4, stored), std::vector<u8>(stored, 0)) << "old seed wiped";
            EXPECT_EQ(u32_at(old), c.loader_count) << "its count is left";
            ASSERT_TRUE(freed);
            EXPECT_EQ(freed->args[0], old);
        } else {
            EXPECT_EQ(bytes_at(old, 4 + stored), before) << "left alone";
            EXPECT_FALSE(freed);
        }
        EXPECT_EQ(env.fw.console_narrow(), "");
    }
}

TEST_P(RandomSeed, RawAlgorithmUnsupportedFallsBackToTheDefault)
{
    firmware_env env(GetParam());
    su::rng_protocol rng(env.fw);
    // Leaves the raw algorithm off the list, so the first request ends as UNSUPPORTED and a second
    // one follows with a null algorithm. The seed must be the second request's bytes.
    rng.algorithms = {su::RNG_ALGORITHM_CTR_DRBG};
    EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
    ASSERT_EQ(rng.requests.size(), 2u);
    EXPECT_EQ(rng.requests[0].status, su::UNSUPPORTED);
    EXPECT_TRUE(rng.requests[1].default_algorithm);
    u64 t = env.fw.config_table(SEED_TABLE);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(bytes_at(t + 4, 32), rng.requests[1].bytes);
}

// Every failure leaves the loader's table published and untouched, wipes
// and frees what was drawn, and says so; without a loader's table the
// retention warning stays away.
TEST_P(RandomSeed, FailuresKeepTheLoadersSeed)
{
    enum { raw_fails, both_fail, install_fails, no_memory } kinds[] = {raw_fails, both_fail, install_fails, no_memory};
    for (auto kind : kinds) {
        for (bool with_loader : {true, false}) {
            SCOPED_TRACE(testing::Message() << int(kind) << " loader " << with_loader);
            firmware_env env(GetParam());
            su::rng_protocol rng(env.fw);
            // 0 is also what config_table gives for an unpublished table, so one comparison below
            // covers both: the old entry stays, or none appears.
            u64 old = with_loader ? loader_seed(env.fw, 16) : 0;
            std::vector<u8> before = with_loader ? bytes_at(old, 20) : std::vector<u8>{};
            u64 expected = DEVICE_ERROR;
            if (kind == raw_fails)
                rng.failing = {{RAW, DEVICE_ERROR}};
            // Both requests have to fail: raw is refused as UNSUPPORTED, then the default, now
            // CTR_DRBG, hits the device error. That second status is the one returned.
            if (kind == both_fail) {
                rng.algorithms = {su::RNG_ALGORITHM_CTR_DRBG};
                rng.failing = {{su::RNG_ALGORITHM_CTR_DRBG, DEVICE_ERROR}};
            }
            if (kind == install_fails) {
                env.fw.fail(su::INSTALL_CONFIGURATION_TABLE, su::OUT_OF_RESOURCES);
                expected = su::OUT_OF_RESOURCES;
            }
            if (kind == no_memory) {
                env.fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES);
                expected = su::OUT_OF_RESOURCES;
            }
            EXPECT_EQ(install_random_seed(), expected);
            EXPECT_EQ(env.fw.config_table(SEED_TABLE), old);
            if (with_loader) {
                EXPECT_EQ(bytes_at(old, 20), before);
            }
            std::string text = env.fw.console_narrow();
            std::string first = kind == no_memory ? "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"
                                                  : NO_SEED;
            EXPECT_EQ(text, first + (with_loader ? RETAINING : ""));
            if (kind == raw_fails) {
                EXPECT_EQ(rng.requests.size(), 1u) << "a failure other than UNSUPPORTED is final";
            }
            // Without the allocation there is no record to wipe or free, so the remaining checks
            // do not apply.
            if (kind == no_memory) {
                EXPECT_EQ(env.fw.count(su::FREE_POOL), 0);
                continue;
            }
            const su::call* freed = last_call(env.fw, su::FREE_POOL);
            ASSERT_TRUE(freed);
            EXPECT_EQ(env.fw.count(su::FREE_POOL), 1);
            EXPECT_NE(freed->args[0], old) << "only the new record is freed";
            // Freed memory stays readable in the simulator.
            EXPECT_EQ(bytes_at(freed->args[0], 36), std::vector<u8>(36, 0)) << "wiped before it was freed";
            // The new table is allocated with type 9, as the fresh-seed test shows; one left in
            // the list would be a leak.
            for (auto& a : env.fw.allocations)
                EXPECT_NE(a.type, 9u) << "nothing of the seed stays allocated";
        }
    }
}

TEST_P(RandomSeed, NoProtocolIsSilent)
{
    firmware_env env(GetParam());
    // A loader's seed is present, yet without the protocol the stub returns before printing the
    // retention warning that the other failures give.
    loader_seed(env.fw, 8);
    EXPECT_EQ(install_random_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(env.fw.log.size(), 1u) << "only LocateProtocol";
    EXPECT_EQ(env.fw.console_narrow(), "");
}

} // namespace
