// The attribute files: preconditions, parsing, results and messages, and
// which of them put anything on the wire.
#include "c2port_fixture.h"
#include "kernel/sysfs.h"

namespace c2test {
namespace {

using Attributes = C2PortTest;

// How far a case prepares its port: fresh leaves it as added, access turns access on, and flash
// turns on access and then flash access.
enum class state { fresh, access, flash };

// A non-negative result is the number of bytes read or written; a negative one is a Linux error
// number.
struct Case {
    const char* what;
    state before;
    const char* file;
    const char* written; // null: the file is read
    long result;
    std::vector<std::string> messages;
    bool wire; // the operation may put something on the wire
};

// The errors are -22 for text that does not parse, -16 when a needed access is not on, and -13 for
// a file used in the direction it does not offer. A successful write returns the whole text
// length, even if only part was used: "1abc" is taken as 1 and returns 4.
const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"access_text_not_a_number", state::fresh, "access", "abc", -22, {}, false},
        {"access_empty_text", state::fresh, "access", "", -22, {}, false},
        {"access_number_then_text", state::fresh, "access", "1abc", 4, {}, true},
        {"reset_without_access", state::fresh, "reset", "1", -16, {}, false},
        {"dev_id_without_access", state::fresh, "dev_id", nullptr, -16, {}, false},
        {"rev_id_without_access", state::fresh, "rev_id", nullptr, -16, {}, false},
        {"erase_without_access", state::fresh, "flash_erase", "1", -16, {}, false},
        {"erase_without_flash_access", state::access, "flash_erase", "1", -16, {}, false},
        {"flash_data_read_without_access", state::fresh, "flash_data", nullptr, -16, {}, false},
        {"flash_data_read_without_flash_access", state::access, "flash_data", nullptr, -16, {}, false},
        {"flash_data_write_without_access", state::fresh, "flash_data", "x", -16, {}, false},
        {"flash_data_write_without_flash_access", state::access, "flash_data", "x", -16, {}, false},
        {"flash_access_without_access", state::fresh, "flash_access", "1", -16,
         {"3:c2port0: cannot enable test-bus flash programming\n"}, false},
        {"flash_access_zero_without_access", state::fresh, "flash_access", "0", -16,
         {"3:c2port0: cannot enable test-bus flash programming\n"}, false},
        {"flash_access_text_not_a_number", state::access, "flash_access", "on", -22, {}, false},
        {"flash_access_zero_stays_off_the_wire", state::flash, "flash_access", "0", 1, {}, false},
        {"reset_ignores_the_text", state::access, "reset", "whatever", 8, {}, true},
        {"erase_ignores_the_text", state::flash, "flash_erase", "no", 2, {}, true},
        {"dev_id_read", state::access, "dev_id", nullptr, 4, {}, true},
        {"rev_id_read", state::access, "rev_id", nullptr, 2, {}, true},
        {"name_is_read_only", state::fresh, "name", "x", -13, {}, false},
        {"flash_size_is_read_only", state::fresh, "flash_size", "1", -13, {}, false},
        {"dev_id_is_read_only", state::access, "dev_id", "1", -13, {}, false},
        {"reset_is_write_only", state::access, "reset", nullptr, -13, {}, false},
        {"erase_is_write_only", state::flash, "flash_erase", nullptr, -13, {}, false},
    };
    return all;
}

TEST_F(Attributes, ResultsMessagesAndWireTraffic)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        c2_target::config cfg;
        // Fixes the lengths expected from the reads: "201\n" is 4 bytes and the revision's "7\n"
        // is 2.
        cfg.device_id = 201;
        cfg.revision_id = 7;
        port& p = add_port(cfg, 512, 32);
        // Flash access is refused with -16 while access is off, so the flash state has to pass
        // through this step first.
        if (c.before != state::fresh) {
            ASSERT_EQ(write_text(p.file("access"), "1"), 1);
        }
        if (c.before == state::flash) {
            ASSERT_EQ(write_text(p.file("flash_access"), "1"), 1);
        }

        // The baselines are taken after the preparation, so its own wire traffic does not count
        // against the operation under test.
        unsigned line_ops = p.bus->count().line_ops;
        unsigned edges = p.target().count().rising_edges;
        std::string text;
        // Wraps just the one operation, so the messages compared below are those of the tested
        // read or write and not of the set-up.
        outcome o = observe([&] {
            if (c.written)
                return write_text(p.file(c.file), c.written);
            std::string shown;
            long n = kernel::sysfs::read_text(p.file(c.file), shown);
            text = shown;
            return n;
        });
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.messages, c.messages);
        // Only cases marked as silent are held to the baselines; for the others traffic is
        // permitted but not required.
        if (!c.wire) {
            EXPECT_EQ(p.bus->count().line_ops, line_ops);
            EXPECT_EQ(p.target().count().rising_edges, edges);
        }
        if (std::string(c.file) == "dev_id" && c.result > 0) {
            EXPECT_EQ(text, "201\n");
        }
        if (std::string(c.file) == "rev_id" && c.result > 0) {
            EXPECT_EQ(text, "7\n");
        }
        // Holds for every case, including the refused ones: no line may be operated before the
        // hand-over, apart from raising the clock.
        EXPECT_EQ(p.bus->count().stray_ops, 0u);
        // The expected messages name c2port0 even for cases late in the table, so each port has to
        // go before the next one is added.
        remove_port(p);
    }
}

TEST_F(Attributes, AccessSwitchesTheLinesOverAndBack)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    // Any non-zero number turns access on and is read back as 1, so the file reports a flag and
    // not the number written. The "-1" further down checks the same for a negative value.
    ASSERT_EQ(write_text(p.file("access"), "2"), 1);
    EXPECT_EQ(read_text(p.file("access")), "1\n");
    EXPECT_TRUE(p.bus->handed_over());
    ASSERT_EQ(write_text(p.file("access"), "0"), 1);
    EXPECT_EQ(read_text(p.file("access")), "0\n");
    EXPECT_FALSE(p.bus->handed_over());
    ASSERT_EQ(write_text(p.file("access"), "-1"), 2);
    EXPECT_EQ(read_text(p.file("access")), "1\n");
    // The leading 0 is there before any write by this test: adding the port already puts the lines
    // in the released state. The other three entries match the writes of "2", "0" and "-1".
    EXPECT_EQ(p.bus->access_calls(), (std::vector<int>{0, 1, 0, 1}));
    // The clock was high and C2D released around each hand-over: the
    // target saw no edge and nobody fought over C2D.
    EXPECT_EQ(p.target().count().rising_edges, 0u);
    EXPECT_EQ(p.bus->count().contentions, 0u);
    EXPECT_EQ(p.bus->count().stray_ops, 0u);
}

TEST_F(Attributes, ATextThatIsNotANumberChangesNothing)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    EXPECT_EQ(write_text(p.file("access"), "abc"), -22);
    EXPECT_EQ(read_text(p.file("access")), "1\n");
    // The rejected text never reached the driver, so the list still ends with the 1 from the first
    // write.
    EXPECT_EQ(p.bus->access_calls(), (std::vector<int>{0, 1}));
}

TEST_F(Attributes, ResetClearsFlashAccess)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    open_flash(p);
    EXPECT_EQ(read_text(p.file("flash_access")), "1\n");
    // The result is the length of the text, and the reset reaches the target exactly once, as its
    // counter shows below.
    EXPECT_EQ(write_text(p.file("reset"), "1"), 1);
    EXPECT_EQ(read_text(p.file("flash_access")), "0\n");
    EXPECT_EQ(p.target().count().resets, 1u);
    // The target agrees: programming has to be enabled again.
    EXPECT_FALSE(p.target().programming_enabled(p.bus->port_ns()));
}

TEST_F(Attributes, AccessOffAndOnKeepsFlashAccess)
{
    port& p = add_port(c2_target::config{}, 512, 32);
    open_flash(p);
    // Turning access off leaves the flash flag as it was, but operations that need access are
    // refused until it is on again.
    ASSERT_EQ(write_text(p.file("access"), "0"), 1);
    EXPECT_EQ(read_text(p.file("flash_access")), "1\n");
    // Even a read of nothing into a null buffer gets -16, so the access check comes before the
    // size is looked at.
    EXPECT_EQ(read_at(p.file("flash_data"), nullptr, 0, 0), -16);
    // Without access the flag cannot be changed either way.
    EXPECT_EQ(write_text(p.file("flash_access"), "0"), -16);
    EXPECT_EQ(read_text(p.file("flash_access")), "1\n");
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    EXPECT_EQ(read_text(p.file("flash_access")), "1\n");
}

TEST_F(Attributes, ASilentTargetFailsTheIdentificationRead)
{
    // With no target behind the bus, C2D reads low whenever the host lets go of it. The wait for
    // an answer then runs out, and the read returns -5.
    port& p = add_port(nullptr);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    // The port stays usable after the first failure, so the second file reports the same error and
    // a message of its own.
    for (const char* file : {"dev_id", "rev_id"}) {
        outcome o = observe([&] {
            std::string text;
            return kernel::sysfs::read_text(p.file(file), text);
        });
        EXPECT_EQ(o.result, -5) << file;
        EXPECT_EQ(o.messages, std::vector<std::string>{"3:c2port0: cannot read from test-bus\n"});
    }
}

TEST_F(Attributes, ASilentTargetFailsTheFlashEnableAndLeavesTheFlagSet)
{
    port& p = add_port(nullptr);
    ASSERT_EQ(write_text(p.file("access"), "1"), 1);
    outcome o = observe([&] { return write_text(p.file("flash_access"), "1"); });
    EXPECT_EQ(o.result, -5);
    EXPECT_EQ(o.messages,
              std::vector<std::string>{"3:c2port0: cannot enable test-bus flash programming\n"});
    // The write failed, yet the flag reads 1. It records that enabling was attempted, so it does
    // not prove that the target accepts flash commands.
    EXPECT_EQ(read_text(p.file("flash_access")), "1\n");
}

} // namespace
} // namespace c2test
