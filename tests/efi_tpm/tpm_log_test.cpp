// Tagged measurements into PCR 9 and the event-log table for the kernel,
// checked at the published formats' literal offsets, in both widths.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/tpm_log.h"
#include "sim/machine.h"
#include "sim/uefi_tcg2.h"
#include "support/guid_text.h"
#include "support/efi_fixture.h"

using namespace boot;
using efi_test::firmware_env;
using sim::uefi::width;
namespace su = sim::uefi;

namespace {

// Both GUIDs are keys into the simulated configuration table, where config_table returns 0 when
// nothing is installed under the key.
const su::guid LOG_TABLE = efi_test::guid_text("b7799cb0-eca2-4943-9667-1fae07b747fa");
const su::guid FINAL_EVENTS = efi_test::guid_text("1e2ed096-30e2-4254-bd89-863bbef82325");
// The error bit of su::ERR is added to the code, so the warning expected below ends in
// 0x8000000000000007.
constexpr u64 DEVICE_ERROR = su::ERR | 7;

// Returns a snapshot, not a view. A test can take the log before install_tpm_event_log runs and
// compare against it later, even if the simulated memory has changed since.
std::vector<u8> bytes_at(u64 address, u64 n)
{
    u8* p = sim::host(address, n);
    return std::vector<u8>(p, p + n);
}

// Copies the field out because event fields are packed: the u32 at offset 10 follows a u16 at
// offset 8 and is not aligned. The offset is not checked here, so a caller must first establish
// that the vector is long enough.
template <class T> T at(const std::vector<u8>& v, size_t offset)
{
    T x;
    std::memcpy(&x, v.data() + offset, sizeof x);
    return x;
}

// The same for simulated memory, where alignment matters as much: the copied log starts 9 bytes
// into its table.
template <class T> T at(u64 address)
{
    T x;
    std::memcpy(&x, sim::host(address, sizeof x), sizeof x);
    return x;
}

// Each byte gives two lower-case digits, a leading zero included (0x0a gives "0a"); the buffer
// holds those two and the NUL.
std::string hex(const u8* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Data to measure, in simulated memory.
u64 data_block(su::firmware& fw, const std::string& text)
{
    // The block comes from firmware_pool and not from a logged service call. Tests below expect
    // zero ALLOCATE_POOL calls, or an empty allocation list, after this helper has run, so taking
    // the block through the boot services would upset their counts.
    u64 a = fw.firmware_pool(text.size() + 1);
    std::memcpy(sim::host(a, text.size()), text.data(), text.size());
    return a;
}

class TpmLog : public testing::TestWithParam<width> {};
EFI_BOTH_WIDTHS(TpmLog);

// The tests below compute their expected digests with these same model hashes, so an error in the
// model could cancel out there. Fixed vectors pin it down first. Nothing here depends on the
// firmware width, hence a plain TEST.
TEST(TpmHashes, ModelHashesMatchPublishedVectors)
{
    const u8 abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(hex(su::sha1(abc, 3).data(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(su::sha256(abc, 3).data(), 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(su::sha256(nullptr, 0).data(), 32),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // These 56 bytes fit one 64-byte block, but the padding needs at least 9 more (a marker byte
    // and an 8-byte length). 65 bytes spill into a second block, so this covers the padding path
    // that "abc" does not reach.
    std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(su::sha256(reinterpret_cast<const u8*>(two_blocks.data()), two_blocks.size()).data(), 32),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_P(TpmLog, TaggedEventBytesAreExact)
{
    // The size is 26 fixed bytes plus the description: 26 + 13 = 39 and 26 + 26 = 52. The
    // descriptions are built with an explicit length because the plain string constructor would
    // stop at the NUL, which is part of the record.
    struct Case {
        u32 event;
        u32 size, tag, description_length;
        std::string description; // with its NUL
    } cases[] = {
        {0, 39, 0x8F3B22EC, 13, std::string("Olvek initrd\0", 13)},
        {1, 52, 0x8F3B22ED, 26, std::string("LOADED_IMAGE::LoadOptions\0", 26)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.event);
        firmware_env env(GetParam());
        su::tcg2_protocol tpm(env.fw);
        std::string text = "what is measured " + std::to_string(c.event);
        u64 data = data_block(env.fw, text);
        EXPECT_EQ(tpm_measure_tagged(data, text.size(), c.event), EFI_SUCCESS);
        ASSERT_EQ(tpm.extends.size(), 1u);
        const su::tcg2_extend& x = tpm.extends[0];
        EXPECT_EQ(x.flags, 0u);
        EXPECT_EQ(std::string(x.data.begin(), x.data.end()), text);
        const std::vector<u8>& e = x.event;
        // Must stop the test on a mismatch, since the reads below go to fixed offsets without a
        // bounds check.
        ASSERT_EQ(e.size(), c.size);
        EXPECT_EQ(at<u32>(e, 0), c.size) << "total size";
        // The header size leaves out the total-size word before it: 4 (itself) + 2 (version) + 4
        // (PCR) + 4 (type) = 14. The tag therefore starts at 4 + 14 = 18 and the description at
        // 26.
        EXPECT_EQ(at<u32>(e, 4), 14u) << "header size";
        EXPECT_EQ(at<u16>(e, 8), 1u) << "header version";
        EXPECT_EQ(at<u32>(e, 10), 9u) << "PCR";
        EXPECT_EQ(at<u32>(e, 14), 6u) << "EV_EVENT_TAG";
        EXPECT_EQ(at<u32>(e, 18), c.tag);
        EXPECT_EQ(at<u32>(e, 22), c.description_length);
        EXPECT_EQ(std::string(e.begin() + 26, e.end()), c.description);

        // The record is pool memory of loader data, gone after the call.
        const su::call* alloc = nullptr;
        for (auto& call : env.fw.log)
            if (call.which == su::ALLOCATE_POOL)
                alloc = &call;
        ASSERT_TRUE(alloc);
        EXPECT_EQ(alloc->args[0], 2u);
        EXPECT_EQ(alloc->args[1], c.size);
        EXPECT_EQ(env.fw.count(su::FREE_POOL), 1);
        EXPECT_TRUE(env.fw.allocations.empty());

        // PCR 9 extended from zero by SHA-256 of the data.
        auto digest = su::sha256(reinterpret_cast<const u8*>(text.data()), text.size());
        // An extend hashes the old register value followed by the new digest, here 32 zero bytes
        // and 32 digest bytes. The register thus holds a hash of 64 bytes, not the digest of the
        // data itself.
        std::vector<u8> joined(32, 0);
        joined.insert(joined.end(), digest.begin(), digest.end());
        EXPECT_EQ(tpm.pcr_sha256[9], su::sha256(joined.data(), joined.size()));
        EXPECT_EQ(env.fw.console_narrow(), "");
    }
}

TEST_P(TpmLog, FailedMeasurementWarnsOnce)
{
    struct Case {
        const char* name;
        // SERVICE_COUNT is no real service; it marks the case in which the protocol's own
        // HashLogExtendEvent fails, whose number has to be asked of the firmware object by name.
        su::service which; // the call that fails
        u64 status;
        const char* text;
    } cases[] = {
        {"extend fails", su::SERVICE_COUNT, DEVICE_ERROR,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
        {"no pool", su::ALLOCATE_POOL, su::OUT_OF_RESOURCES,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        su::tcg2_protocol tpm(env.fw);
        env.fw.fail(c.which == su::SERVICE_COUNT ? env.fw.member("Tcg2.HashLogExtendEvent") : c.which, c.status);
        u64 data = data_block(env.fw, "x");
        EXPECT_EQ(tpm_measure_tagged(data, 1, MEASURED_LOAD_OPTIONS), c.status);
        // The whole console is compared, so a second warning or a different status would fail as
        // well.
        EXPECT_EQ(env.fw.console_narrow(), c.text);
        // When the extend fails, the event record already exists and must still be freed. When the
        // allocation fails there is nothing to free, and no free call may be made.
        EXPECT_EQ(env.fw.count(su::FREE_POOL), c.which == su::ALLOCATE_POOL ? 0 : 1);
        EXPECT_EQ(tpm.pcr_sha256[9], (std::array<u8, 32>{})) << "nothing extended";
    }
}

// Only the two events of the table exist; another index reads nothing.
TEST_P(TpmLog, UnknownEventIsRefused)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    // Valid indexes are 0 and 1, so 2 is the first one past the table. The protocol is present,
    // which keeps this apart from the EFI_UNSUPPORTED case.
    EXPECT_EQ(tpm_measure_tagged(data_block(env.fw, "x"), 1, 2), EFI_INVALID_PARAMETER);
    EXPECT_EQ(env.fw.count(su::ALLOCATE_POOL), 0);
    EXPECT_TRUE(tpm.extends.empty());
}

// Firmware without the protocol: no measurement, no table, no message,
// and no call beyond the lookup.
TEST_P(TpmLog, NoProtocolMakesNoCall)
{
    firmware_env env(GetParam());
    u64 data = data_block(env.fw, "x");
    EXPECT_EQ(tpm_measure_tagged(data, 1, MEASURED_INITRD), EFI_UNSUPPORTED);
    install_tpm_event_log();
    // One lookup for the measurement and one for the log copy.
    ASSERT_EQ(env.fw.log.size(), 2u);
    EXPECT_EQ(env.fw.log[0].which, su::LOCATE_PROTOCOL);
    EXPECT_EQ(env.fw.log[1].which, su::LOCATE_PROTOCOL);
    EXPECT_EQ(env.fw.config_table(LOG_TABLE), 0u);
    EXPECT_EQ(env.fw.console_narrow(), "");
}

// The installed table's header as decoded by installed_table, with the pool request behind it. An
// address of 0 means that no table was found, and the other fields then stay 0 too.
struct copied {
    u64 address = 0;
    u32 log_size = 0, final_size = 0;
    u8 format = 0;
    u64 allocated = 0; // bytes asked for
    u32 pool_type = 0;
};

// Reads the packed 9-byte header: log size at 0, final-events size at 4, format at 8, with the log
// bytes from 9 on. The pool fields come from the last ALLOCATE_POOL call in the log, so an earlier
// allocation, such as a measurement's event record, is overwritten.
copied installed_table(su::firmware& fw)
{
    copied t;
    t.address = fw.config_table(LOG_TABLE);
    if (!t.address)
        return t;
    t.log_size = at<u32>(t.address);
    t.final_size = at<u32>(t.address + 4);
    t.format = at<u8>(t.address + 8);
    for (auto& call : fw.log)
        if (call.which == su::ALLOCATE_POOL) {
            t.pool_type = u32(call.args[0]);
            t.allocated = call.args[1];
        }
    return t;
}

// Builds event data of 8 + text bytes: the tag, the text length, then the text without a NUL. The
// size sums below rely on this; "one" gives 11 bytes.
std::vector<u8> tag_body(u32 tag, const std::string& text)
{
    std::vector<u8> v(8);
    u32 n = u32(text.size());
    std::memcpy(v.data(), &tag, 4);
    std::memcpy(v.data() + 4, &n, 4);
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

// Firmware measurements before the copy, some of them after an earlier
// GetEventLog (so also in the final-events table), and one after the copy.
TEST_P(TpmLog, CryptoAgileCopyWithTheFinalEventsAtThatMoment)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    EXPECT_NE(env.fw.config_table(FINAL_EVENTS), 0u);
    tpm.log_event(0, 8, {1, 2, 3}, tag_body(1, "boot firmware"));
    tpm.final_logging = true; // as after an earlier loader's GetEventLog
    tpm.log_event(4, 13, {4}, tag_body(2, "first final"));
    tpm.log_event(5, 13, {5, 5}, tag_body(3, "second final event"));
    std::vector<u8> log_then = bytes_at(tpm.agile_base, tpm.agile_end - tpm.agile_base);
    u64 final_then = tpm.final_events_bytes();
    ASSERT_GT(final_then, 0u);

    install_tpm_event_log();
    copied t = installed_table(env.fw);
    ASSERT_NE(t.address, 0u);
    EXPECT_EQ(t.format, 2u);
    EXPECT_EQ(t.log_size, log_then.size());
    // Only the two events logged after final_logging was set count: 2 * 72 fixed bytes, plus 19
    // and 26 of data, make 189.
    EXPECT_EQ(t.final_size, final_then);
    EXPECT_EQ(t.pool_type, 9u) << "EfiACPIReclaimMemory";
    // The header's 9 bytes are rounded up to 12 in the request while the log still starts at 9.
    // That leaves 3 bytes behind the log, which must be zero.
    EXPECT_EQ(t.allocated, log_then.size() + 12);
    EXPECT_EQ(bytes_at(t.address + 9, t.log_size), log_then);
    EXPECT_EQ(bytes_at(t.address + 9 + t.log_size, 3), std::vector<u8>(3, 0));
    // Each event in the final table: 12 + (2 + 20) + (2 + 32) + 4 + data.
    EXPECT_EQ(final_then, 2 * (12 + 22 + 34 + 4) + (8 + 11) + (8 + 18));

    // This adds an event after the copy; the stored size must not follow it.
    tpm.log_event(9, 6, {6}, tag_body(4, "after the copy"));
    EXPECT_EQ(at<u32>(t.address + 4), final_then) << "the size at the moment of the copy";
    EXPECT_EQ(env.fw.console_narrow(), "");
}

TEST_P(TpmLog, MeasurementShowsUpInTheCopiedLog)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    std::string text = "initial ram disk bytes";
    tpm_measure_tagged(data_block(env.fw, text), text.size(), MEASURED_INITRD);
    install_tpm_event_log();
    copied t = installed_table(env.fw);
    ASSERT_NE(t.address, 0u);
    // The last event of the copy, after the Spec ID event.
    u64 spec = t.address + 9;
    // The Spec ID event has the older layout: PCR, type, a 20-byte digest, and the data size at
    // offset 28. Its 32-byte header and its data are skipped to reach the measured event.
    u64 last = spec + 32 + at<u32>(spec + 28);
    EXPECT_EQ(at<u32>(last + 0), 9u) << "PCR";
    EXPECT_EQ(at<u32>(last + 4), 6u) << "EV_EVENT_TAG";
    // With two digests the offsets follow from their sizes: the first algorithm at 12 with 20
    // bytes from 14, the second at 34 with 32 bytes from 36, then the event size at 68 and the
    // data at 72.
    EXPECT_EQ(at<u32>(last + 8), 2u) << "digests";
    EXPECT_EQ(at<u16>(last + 12), 0x0004u);
    EXPECT_EQ(at<u16>(last + 34), 0x000Bu);
    auto digest = su::sha256(reinterpret_cast<const u8*>(text.data()), text.size());
    EXPECT_EQ(bytes_at(last + 36, 32), std::vector<u8>(digest.begin(), digest.end()));
    EXPECT_EQ(at<u32>(last + 68), 8u + 13u) << "event size";
    EXPECT_EQ(at<u32>(last + 72), 0x8F3B22ECu);
    EXPECT_EQ(at<u32>(last + 76), 13u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sim::host(last + 80, 13)), 13), std::string("Olvek initrd\0", 13));
    EXPECT_EQ(last + 80 + 13, t.address + 9 + t.log_size) << "the copy ends with it";
    // The measurement came before the log was first fetched, so it is in the main log only.
    EXPECT_EQ(t.final_size, 0u);
}

TEST_P(TpmLog, OlderFormatWhenTheCryptoAgileLogFails)
{
    struct Case {
        const char* name;
        bool agile_off;
        u64 agile_status;
    } cases[] = {{"crypto-agile format unknown", true, su::SUCCESS}, {"crypto-agile call fails", false, DEVICE_ERROR}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        firmware_env env(GetParam());
        su::tcg2_protocol tpm(env.fw);
        tpm.crypto_agile = !c.agile_off;
        // In the first case this status is SUCCESS, so the refusal comes from the format alone; in
        // the second the format is known and the call itself fails.
        tpm.agile_status = c.agile_status;
        tpm.final_logging = true;
        tpm.log_event(0, 8, {1}, tag_body(1, "one"));
        tpm.log_event(7, 8, {2}, tag_body(2, "seven"));
        install_tpm_event_log();
        copied t = installed_table(env.fw);
        ASSERT_NE(t.address, 0u);
        EXPECT_EQ(t.format, 1u);
        EXPECT_EQ(t.final_size, 0u) << "no final events for the older log";
        // Two SHA-1 events: 32-byte header and the data.
        EXPECT_EQ(t.log_size, (32u + 8 + 3) + (32u + 8 + 5));
        EXPECT_EQ(bytes_at(t.address + 9, t.log_size), bytes_at(tpm.legacy_base, t.log_size));
        // The first event takes 32 + 8 + 3 = 43 bytes, and each event begins with its PCR.
        EXPECT_EQ(at<u32>(t.address + 9 + 32 + 8 + 3), 7u) << "second event's PCR";
    }
}

TEST_P(TpmLog, NoLogAnywhereGivesNoTable)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    // Both formats have to fail; with the older one working, a table would still be installed, as
    // the test above shows.
    tpm.agile_status = DEVICE_ERROR;
    tpm.legacy_status = DEVICE_ERROR;
    install_tpm_event_log();
    EXPECT_EQ(env.fw.config_table(LOG_TABLE), 0u);
    EXPECT_EQ(env.fw.count(su::ALLOCATE_POOL), 0);
    EXPECT_EQ(env.fw.console_narrow(), "");
}

TEST_P(TpmLog, LastEntryZeroGivesAnEmptyCopy)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    tpm.log_event(0, 8, {1}, tag_body(1, "one"));
    // The log holds an event, yet the firmware reports no last entry. The result is a table with
    // the header only (0 + 12 bytes), still in format 2, and not a missing table.
    tpm.report_no_last_entry = true;
    install_tpm_event_log();
    copied t = installed_table(env.fw);
    ASSERT_NE(t.address, 0u);
    EXPECT_EQ(t.allocated, 12u);
    EXPECT_EQ(t.log_size, 0u);
    EXPECT_EQ(t.format, 2u);
    EXPECT_EQ(bytes_at(t.address + 9, 3), std::vector<u8>(3, 0));
}

TEST_P(TpmLog, WithoutTheSpecIdSignatureTheLastEventAndFinalEventsCountNothing)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    tpm.final_logging = true;
    tpm.log_event(0, 8, {1}, tag_body(1, "one"));
    tpm.log_event(1, 8, {2}, tag_body(2, "two"));
    // Overwrites the signature at the start of the Spec ID event's data, just past its 32-byte
    // header; 15 characters and the NUL fill the 16 bytes. The digest sizes come from that event,
    // so without it the length of a later event cannot be worked out.
    std::memcpy(sim::host(tpm.agile_base + 32, 16), "Spec ID Event02", 16);
    install_tpm_event_log();
    copied t = installed_table(env.fw);
    ASSERT_NE(t.address, 0u);
    // The size ends where the last event starts, so "one" is copied and "two" is not.
    EXPECT_EQ(t.log_size, tpm.agile_last - tpm.agile_base) << "the last event is left out";
    EXPECT_EQ(t.final_size, 0u);
}

// The walk over the final events stops on an event that names a digest the
// Spec ID event does not list: it and every later event count nothing.
TEST_P(TpmLog, FinalEventWithAnUnlistedAlgorithmStopsTheCount)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw);
    tpm.final_logging = true;
    tpm.log_event(0, 8, {1}, tag_body(1, "one"));
    // Taken while the final table holds a single event, which makes it both the expected result
    // and the distance to the second event.
    u64 first_size = tpm.final_events_bytes();
    tpm.log_event(1, 8, {2}, tag_body(2, "two"));
    tpm.log_event(2, 8, {3}, tag_body(3, "three"));
    // The events start after the final table's 16-byte header. Within an event, PCR, type and
    // digest count take 12 bytes, so the write below replaces the first digest's algorithm.
    u64 second = tpm.final_table + 16 + first_size;
    u16 sha384 = 0x000C;
    std::memcpy(sim::host(second + 12, 2), &sha384, 2);
    install_tpm_event_log();
    copied t = installed_table(env.fw);
    ASSERT_NE(t.address, 0u);
    // The third event is well formed but lies behind the bad one, so only the first event's 83
    // bytes count.
    EXPECT_EQ(t.final_size, first_size);
    EXPECT_EQ(first_size, 12u + 22 + 34 + 4 + 11);
}

TEST_P(TpmLog, SingleBankLogIsSizedByItsOwnDigest)
{
    firmware_env env(GetParam());
    su::tcg2_protocol tpm(env.fw, {{su::TPM_ALG_SHA256, 32}});
    tpm.final_logging = true;
    tpm.log_event(3, 8, {1}, tag_body(1, "only sha-256"));
    install_tpm_event_log();
    copied t = installed_table(env.fw);
    ASSERT_NE(t.address, 0u);
    // With one bank the event has a single 34-byte digest entry: 12 + 34 + 4 + 20 = 70. Counting a
    // SHA-1 entry as well would make it 22 bytes too long.
    EXPECT_EQ(t.final_size, 12u + 34 + 4 + 20);
    EXPECT_EQ(t.log_size, tpm.agile_end - tpm.agile_base);
}

TEST_P(TpmLog, TableFailures)
{
    {
        firmware_env env(GetParam());
        su::tcg2_protocol tpm(env.fw);
        env.fw.fail(su::ALLOCATE_POOL, su::OUT_OF_RESOURCES);
        install_tpm_event_log();
        EXPECT_EQ(env.fw.config_table(LOG_TABLE), 0u);
        EXPECT_EQ(env.fw.console_narrow(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    }
    {
        firmware_env env(GetParam());
        su::tcg2_protocol tpm(env.fw);
        // The allocation succeeds here and only the install fails, so ownership stays with
        // install_tpm_event_log and it has to free the table. After a successful install the table
        // must stay allocated, as the other tests read it through config_table.
        env.fw.fail(su::INSTALL_CONFIGURATION_TABLE, su::OUT_OF_RESOURCES);
        install_tpm_event_log();
        EXPECT_EQ(env.fw.config_table(LOG_TABLE), 0u);
        EXPECT_EQ(env.fw.count(su::FREE_POOL), 1);
        EXPECT_TRUE(env.fw.allocations.empty()) << "the table is freed";
        EXPECT_EQ(env.fw.console_narrow(), "") << "no message";
    }
}

} // namespace
