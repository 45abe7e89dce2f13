// The platform's device model on its own: the id allocator, and attribute
// files as user space sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/memory.h"
#include "kernel/sysfs.h"
#include "olvek/device_class.h"
#include "olvek/err.h"
#include "olvek/idr.h"

namespace {

// Base fixture that doubles as a leak check: SetUp records how many kernel memory blocks are
// outstanding and TearDown expects the same number, so a test must give back whatever it
// allocates. Armed faults are cleared at both ends, so that a failure left armed by one test
// cannot hit the next.
struct DeviceModel : ::testing::Test {
    void SetUp() override
    {
        kernel::clear_faults();
        blocks = kernel::outstanding_blocks();
    }
    void TearDown() override
    {
        kernel::clear_faults();
        EXPECT_EQ(kernel::outstanding_blocks(), blocks);
    }
    std::size_t blocks = 0;
};

TEST_F(DeviceModel, IdAllocatorHandsOutTheLowestFreeId)
{
    idr ids = {};
    int a, b, c;
    struct Case {
        const char* what;
        int start, end;
        void* ptr;
        int result;
    };
    // The cases share one allocator and depend on their order. After 0, 1 and 5 are taken, the
    // next request from 0 gets 2, the lowest gap. An end of 0 means no upper limit; otherwise the
    // end is exclusive, so 0 to 3 covers just 0, 1 and 2, which are all in use by then, and gives
    // -28. A negative start gives -22.
    const Case cases[] = {
        {"first", 0, 0, &a, 0},
        {"second", 0, 0, &b, 1},
        {"from_a_start", 5, 0, &c, 5},
        {"gap_before_the_start", 0, 0, &c, 2},
        {"range_full", 0, 3, &c, -28},
        {"negative_start", -1, 0, &c, -22},
    };
    for (const Case& k : cases)
        EXPECT_EQ(idr_alloc(&ids, k.ptr, k.start, k.end, GFP_KERNEL), k.result) << k.what;
    EXPECT_EQ(idr_find(&ids, 1), &b);
    EXPECT_EQ(idr_remove(&ids, 1), &b);
    EXPECT_EQ(idr_find(&ids, 1), nullptr);
    EXPECT_EQ(idr_remove(&ids, 1), nullptr);
    // Id 1 was freed just above, so it is handed out again although 5 is still in use.
    EXPECT_EQ(idr_alloc(&ids, &a, 0, 0, GFP_KERNEL), 1);
    // These are the ids still held at this point. Once they are gone the head must be null again,
    // which shows that removal leaves no node behind.
    for (unsigned long id : {0, 1, 2, 5})
        EXPECT_NE(idr_remove(&ids, id), nullptr) << id;
    EXPECT_EQ(ids.head, nullptr);
}

TEST_F(DeviceModel, PreloadedMemoryServesTheNextAllocation)
{
    idr ids = {};
    int x;
    idr_preload(GFP_KERNEL);
    // Armed after the preload, so the next allocation would fail. The insertion can succeed only
    // by using the memory set aside by idr_preload.
    kernel::fail_nth(kernel::fault::allocation, 1);
    EXPECT_EQ(idr_alloc(&ids, &x, 0, 0, GFP_NOWAIT), 0);
    idr_preload_end();
    // The same failure with no preload in front of it now reaches the caller as -12, which proves
    // that the success above came from the preloaded memory.
    kernel::fail_nth(kernel::fault::allocation, 1);
    EXPECT_EQ(idr_alloc(&ids, &x, 0, 0, GFP_NOWAIT), -12);
    kernel::clear_faults();
    idr_remove(&ids, 0);
}

// What the handlers were given.
std::string stored;
std::size_t stored_count;
bool page_was_zero;

ssize_t show_value(device*, device_attribute*, char* buf)
{
    // The whole page is checked before anything is written to it; the result is kept in a global,
    // since the handler has no other way to report to the test.
    page_was_zero = true;
    for (std::size_t i = 0; i < PAGE_SIZE; ++i)
        page_was_zero = page_was_zero && buf[i] == 0;
    std::memcpy(buf, "abc", 3); // no terminator: the page is zeroed
    return 3;
}

ssize_t store_value(device*, device_attribute*, const char* buf, size_t count)
{
    stored = buf; // relies on the terminator
    stored_count = count;
    return ssize_t(count);
}

// Fills the buffer with the fifth character of the device's name, so the data tells which device
// was read: "unit7" yields '7'. Devices using this handler therefore need names of at least five
// characters.
ssize_t read_bytes(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    std::memset(buf, kobj_to_dev(kobj)->name[4], count);
    return off >= 0 ? ssize_t(count) : -22;
}

DEVICE_ATTR(value, 0644, show_value, store_value);
DEVICE_ATTR(shown_only, 0444, show_value, NULL);
DEVICE_ATTR(stored_only, 0200, NULL, store_value);
// The mode grants writing but there is no store handler; ModesAreEnforced expects -13 here, the
// same as for a mode that forbids it.
DEVICE_ATTR(writable_without_store, 0644, show_value, NULL);
BIN_ATTR(blob, 0444, read_bytes, NULL, 100);

attribute* plain_attrs[] = {&dev_attr_value.attr, &dev_attr_shown_only.attr,
                            &dev_attr_stored_only.attr, &dev_attr_writable_without_store.attr, NULL};
bin_attribute* bin_attrs[] = {&bin_attr_blob, NULL};
// With a null name the group's files go straight into the device's directory, while the named
// group below becomes a subdirectory. Both contain the same "value" attribute, which is allowed
// because the directories differ.
attribute_group top_group = {NULL, plain_attrs, bin_attrs, NULL};
attribute* sub_attrs[] = {&dev_attr_value.attr, NULL};
attribute_group sub_group = {"sub", sub_attrs, NULL, NULL};
const attribute_group* groups[] = {&top_group, &sub_group, NULL};

// Derives a size from the digit in the device's name: "unit7" gives 10 * 7 = 70. The digit must be
// the fifth character.
size_t size_by_name(kobject* kobj, const bin_attribute*, int)
{
    return 10 * std::size_t(kobj_to_dev(kobj)->name[4] - '0');
}

// Adds a class whose devices get the groups above. The order matters: the base SetUp counts blocks
// before the class exists, and the class is destroyed before the base TearDown counts again.
struct Files : DeviceModel {
    void SetUp() override
    {
        DeviceModel::SetUp();
        cls = class_create(nullptr, "model");
        ASSERT_FALSE(IS_ERR(cls));
        cls->dev_groups = groups;
    }
    void TearDown() override
    {
        class_destroy(cls);
        DeviceModel::TearDown();
    }
    device_class* cls = nullptr;
};

TEST_F(Files, StoreGetsTerminatedTextAndShowAZeroedPage)
{
    device* dev = device_create(cls, NULL, 0, NULL, "unit%d", 1);
    ASSERT_FALSE(IS_ERR(dev));
    const char written[] = {'4', '2', 'x', 'y'}; // "42" and bytes after it
    // Only 2 of the 4 bytes are written. The handler copies up to the terminator, so "42" arrives
    // only if one is placed right after the count; otherwise 'x' and 'y' would show up too.
    EXPECT_EQ(kernel::sysfs::write("/sys/class/model/unit1/value", written, 2), 2);
    EXPECT_EQ(stored, "42");
    EXPECT_EQ(stored_count, 2u);

    std::string text;
    EXPECT_EQ(kernel::sysfs::read_text("/sys/class/model/unit1/value", text), 3);
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(page_was_zero);
    char tail[8];
    // Reads honour the offset within the 3 bytes shown: from 1 there are 2 left, and from 3 there
    // is nothing, which is the end of the file and not an error.
    EXPECT_EQ(kernel::sysfs::read("/sys/class/model/unit1/value", tail, 8, 1), 2);
    EXPECT_EQ(kernel::sysfs::read("/sys/class/model/unit1/value", tail, 8, 3), 0);
    device_unregister(dev);
}

TEST_F(Files, ModesAreEnforced)
{
    device* dev = device_create(cls, NULL, 0, NULL, "unit%d", 1);
    struct Case {
        const char* file;
        bool write;
        long result;
    };
    // -13 is refused permission and -2 a file that does not exist. Allowed calls return the
    // handler's count: 3 for "abc", 1 for the single byte stored, and 8 for the blob, which fills
    // the whole request.
    const Case cases[] = {
        {"shown_only", true, -13},  {"shown_only", false, 3}, {"stored_only", false, -13},
        {"stored_only", true, 1},   {"writable_without_store", true, -13},
        {"blob", true, -13},        {"blob", false, 8},       {"missing", false, -2},
    };
    for (const Case& c : cases) {
        std::string path = std::string("/sys/class/model/unit1/") + c.file;
        char buf[8] = "1";
        long got = c.write ? kernel::sysfs::write(path, buf, 1) : kernel::sysfs::read(path, buf, 8);
        EXPECT_EQ(got, c.result) << c.file << (c.write ? " write" : " read");
    }
    device_unregister(dev);
}

TEST_F(Files, BinarySizeIsTakenWhenTheFileIsMade)
{
    device* first = device_create(cls, NULL, 0, NULL, "unit%d", 1);
    // Changed between two creations: "unit1" must keep 100 while "unit2" gets 200.
    bin_attr_blob.size = 200;
    device* second = device_create(cls, NULL, 0, NULL, "unit%d", 2);
    // The group's callback takes precedence over the attribute's own size, so "unit7" gets 70
    // although the attribute still says 200.
    top_group.bin_size = size_by_name;
    device* third = device_create(cls, NULL, 0, NULL, "unit%d", 7);
    // The group and the attribute are globals shared with the other tests, so both are put back.
    // The devices already made must not notice.
    top_group.bin_size = NULL;
    bin_attr_blob.size = 100;

    kernel::sysfs::file_stat st{};
    for (auto [dir, size] : {std::pair{"unit1", 100u}, {"unit2", 200u}, {"unit7", 70u}}) {
        ASSERT_EQ(kernel::sysfs::stat(std::string("/sys/class/model/") + dir + "/blob", st), 0);
        EXPECT_EQ(st.size, size) << dir;
    }
    char buf[4];
    EXPECT_EQ(kernel::sysfs::read("/sys/class/model/unit7/blob", buf, 4, 0), 4);
    EXPECT_EQ(buf[0], '7');
    for (device* d : {first, second, third})
        device_unregister(d);
}

TEST_F(Files, NamedGroupsAreSubdirectoriesAndNamesAreUnique)
{
    device* dev = device_create(cls, NULL, 0, NULL, "unit%d", 1);
    // The comparison depends on order, so the expected names are kept in alphabetical order.
    EXPECT_EQ(kernel::sysfs::list("/sys/class/model/unit1"),
              (std::vector<std::string>{"blob", "shown_only", "stored_only", "sub", "value",
                                        "writable_without_store"}));
    EXPECT_EQ(kernel::sysfs::list("/sys/class/model/unit1/sub"), std::vector<std::string>{"value"});
    kernel::sysfs::file_stat st{};
    ASSERT_EQ(kernel::sysfs::stat("/sys/class/model/unit1/sub", st), 0);
    EXPECT_TRUE(st.directory);

    // "unit1" is what "unit%d" with 1 expanded to, so this collides with the live device and gives
    // -17. A second class of the same name is refused alike.
    EXPECT_EQ(PTR_ERR(device_create(cls, NULL, 0, NULL, "unit1")), -17);
    EXPECT_EQ(PTR_ERR(class_create(nullptr, "model")), -17);
    device_unregister(dev);
    // Only the first device was unregistered, so an empty class also shows that the refused one
    // left no entry.
    EXPECT_TRUE(kernel::sysfs::list("/sys/class/model").empty());
}

} // namespace
