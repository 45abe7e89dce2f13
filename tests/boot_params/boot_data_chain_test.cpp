// The boot-data chain walker and appender over simulated physical memory.
#include "decompressor/boot_params.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t RECORDS = 0x90000;

class boot_data_chain : public ::testing::Test {
protected:
    // Reset comes first because it clears the machine for the case; the mapping made after it is
    // what put_record() and the walker reach through host memory.
    void SetUp() override
    {
        sim::reset();
        sim::map_region(RECORDS, 0x20000);
    }

    // A record at address with the header fields at their literal offsets.
    void put_record(std::uint64_t address, std::uint64_t next, std::uint32_t type, std::uint32_t length)
    {
        // Only the 16 header bytes are touched. A record's length field can therefore claim data
        // that is never written, and records of length 0 can be packed 16 bytes apart.
        unsigned char* h = sim::host(address, 16);
        std::memcpy(h + 0x00, &next, 8);
        std::memcpy(h + 0x08, &type, 4);
        std::memcpy(h + 0x0C, &length, 4);
    }

    // Returns the visited addresses in the order the walker meets them. The visitor answers true
    // each time, so the walk ends only at the chain's end or at the walker's own bound.
    std::vector<std::uint64_t> walk()
    {
        std::vector<std::uint64_t> seen;
        boot::for_each_boot_data(page, [&](const boot::boot_data_view& r) {
            seen.push_back(r.address);
            return true;
        });
        return seen;
    }

    // Value-initialised, so boot_data_head starts at 0, which the walker takes as an empty chain.
    boot::boot_parameter_page page{};
};

TEST_F(boot_data_chain, empty_chain_has_no_records_and_first_append_becomes_head)
{
    EXPECT_TRUE(walk().empty());
    // The record carries a stale next of 0xDEAD. Appending has to end the chain at this record, or
    // the walk below would go on to 0xDEAD instead of returning one address.
    put_record(RECORDS, 0xDEAD, 1, 4);
    boot::append_boot_data(page, RECORDS);
    EXPECT_EQ(page.header.boot_data_head, RECORDS);
    EXPECT_EQ(walk(), std::vector<std::uint64_t>{RECORDS});
}

TEST_F(boot_data_chain, records_come_in_chain_order_with_type_length_and_data)
{
    // The first record lies at the higher address, so a walk in address order would fail here.
    // Type 0x80000000 has only the top bit set, which shows that the type is carried through all
    // 32 bits.
    put_record(RECORDS + 0x100, RECORDS + 0x40, 7, 4);
    put_record(RECORDS + 0x40, 0, 0x80000000, 24);
    page.header.boot_data_head = RECORDS + 0x100;
    std::vector<boot::boot_data_view> seen;
    boot::for_each_boot_data(page, [&](const boot::boot_data_view& r) {
        seen.push_back(r);
        return true;
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, 7u);
    EXPECT_EQ(seen[0].length, 4u);
    // Data begins right after the 16-byte header: 0x100 + 0x10 = 0x110.
    EXPECT_EQ(seen[0].data(), RECORDS + 0x110);
    EXPECT_EQ(seen[1].address, RECORDS + 0x40);
    EXPECT_EQ(seen[1].type, 0x80000000u);
    EXPECT_EQ(seen[1].length, 24u);
}

TEST_F(boot_data_chain, append_goes_to_the_end)
{
    put_record(RECORDS, 0, 1, 0);
    put_record(RECORDS + 0x20, 0, 3, 0);
    put_record(RECORDS + 0x40, 0, 5, 0);
    // The first append finds an empty chain and sets the head; the next two have to follow the
    // links to the current last record.
    for (std::uint64_t a : {RECORDS, RECORDS + 0x20, RECORDS + 0x40})
        boot::append_boot_data(page, a);
    EXPECT_EQ(walk(), (std::vector<std::uint64_t>{RECORDS, RECORDS + 0x20, RECORDS + 0x40}));
}

TEST_F(boot_data_chain, visitor_can_stop_the_walk)
{
    put_record(RECORDS, RECORDS + 0x20, 1, 0);
    put_record(RECORDS + 0x20, 0, 4, 0);
    page.header.boot_data_head = RECORDS;
    int visits = 0;
    boot::for_each_boot_data(page, [&](const boot::boot_data_view&) {
        ++visits;
        // False ends the walk at the first record, although its next field leads to a second one.
        return false;
    });
    EXPECT_EQ(visits, 1);
}

TEST_F(boot_data_chain, cycle_ends_in_a_fatal_error_instead_of_a_hang)
{
    put_record(RECORDS, RECORDS + 0x20, 1, 0);
    // The second record points back to the first, so no next of 0 is ever reached and only the
    // record count can end the walk.
    put_record(RECORDS + 0x20, RECORDS, 1, 0);
    page.header.boot_data_head = RECORDS;
    int visits = 0;
    bool halted = sim::run_until_halt([&] {
        boot::for_each_boot_data(page, [&](const boot::boot_data_view&) {
            ++visits;
            return true;
        });
    });
    EXPECT_TRUE(halted);
    // The visitor runs for every record up to the bound before the halt. With the bound of 4096
    // used in the cases below, each of the two records is seen 2048 times.
    EXPECT_EQ(visits, int(boot::BOOT_DATA_CHAIN_LIMIT));
}

// The bound counts records: a chain whose last next is 0 within it is
// whole, and only a record past it halts the walk.
TEST_F(boot_data_chain, chain_bound_halts_only_past_the_last_allowed_record)
{
    struct Case {
        const char* name;
        std::uint32_t records;
        bool halts;
        int visits;
    };
    // With 4097 records the first 4096 are still visited; the halt comes when the walker finds
    // that one more follows.
    const Case cases[] = {
        {"one_below_the_bound", 4095, false, 4095},
        {"exactly_the_bound", 4096, false, 4096},
        {"one_past_the_bound", 4097, true, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t i = 0; i < c.records; ++i) {
            // Headers are packed without gaps: 4097 of them take 65552 bytes, which fits in the
            // 0x20000 bytes mapped by SetUp().
            const std::uint64_t at = RECORDS + 16 * std::uint64_t(i);
            // Every record links to its neighbour and the last gets 0. Each round rewrites the
            // links from the start, so the longer chain of the next case replaces the 0 that ended
            // the previous one.
            put_record(at, i + 1 < c.records ? at + 16 : 0, 1, 0);
        }
        page.header.boot_data_head = RECORDS;
        int visits = 0;
        const bool halted = sim::run_until_halt([&] {
            boot::for_each_boot_data(page, [&](const boot::boot_data_view&) {
                ++visits;
                return true;
            });
        });
        EXPECT_EQ(halted, c.halts);
        EXPECT_EQ(visits, c.visits);
    }
}

// An append that would make the chain longer than the walkers accept is
// refused: the chain stays whole and walks to its end.
TEST_F(boot_data_chain, append_refuses_a_record_past_the_bound)
{
    struct Case {
        const char* name;
        std::uint32_t records; // already on the chain
        bool linked;
    };
    const Case cases[] = {
        {"the last allowed record", 4095, true},
        {"one past the bound", 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page outlives a single case in this loop, so it is cleared before the chain is
        // rebuilt.
        page = {};
        for (std::uint32_t i = 0; i < c.records; ++i) {
            const std::uint64_t at = RECORDS + 16 * std::uint64_t(i);
            put_record(at, i + 1 < c.records ? at + 16 : 0, 1, 0);
        }
        page.header.boot_data_head = RECORDS;
        // The link field of this record is what an accepted append changes. For 4095 records it is
        // number 4094 counting from 0, and extra takes the slot right behind it.
        const std::uint64_t last = RECORDS + 16 * std::uint64_t(c.records - 1);
        const std::uint64_t extra = RECORDS + 16 * std::uint64_t(c.records);
        put_record(extra, 0, 5, 0);
        bool linked = false;
        // A refusal is reported by the return value, not by a halt, so the caller carries on in
        // both cases.
        EXPECT_FALSE(sim::run_until_halt([&] { linked = boot::append_boot_data(page, extra); }));
        EXPECT_EQ(linked, c.linked);
        std::uint64_t next;
        std::memcpy(&next, sim::host(last, 8), 8);
        // After a refusal the old last record must still hold 0; a link written before the length
        // check would leave a chain that halts the next walk.
        EXPECT_EQ(next, c.linked ? extra : 0);
        std::vector<std::uint64_t> seen;
        EXPECT_FALSE(sim::run_until_halt([&] { seen = walk(); }));
        // 4095 records grow to 4096, exactly the bound, while a chain of 4096 stays as it was.
        EXPECT_EQ(seen.size(), c.linked ? c.records + 1 : c.records);
    }
}

} // namespace
