// The dummy module through the loader and routing netlink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kernel/loader.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/net.h"
#include "kernel/task.h"
#include "module_tools.h"
#include "olvek/etherdevice.h"
#include "olvek/ethtool.h"
#include "olvek/net_namespace.h"
#include "olvek/rtnetlink.h"

using namespace testing_tools;

namespace {

using names = std::vector<std::string>;

// Fixture for every test that loads the module. It records the outstanding blocks before the test
// and, after it, unloads the module if need be and checks that no device and no extra block is
// left, so each test is also a leak check.
class Dummy : public testing::Test {
protected:
    void SetUp() override
    {
        kernel::clear_faults();
        blocks_before = kernel::outstanding_blocks();
    }
    void TearDown() override
    {
        // An injected fault that the test never reached must not strike during the unload below.
        kernel::clear_faults();
        // Tests that unload the module themselves, or whose load failed, arrive here with nothing
        // loaded.
        if (kernel::module_loaded("dummy")) {
            EXPECT_EQ(kernel::unload_module("dummy"), 0);
        }
        EXPECT_EQ(kernel::device_names(&init_net), names{});
        EXPECT_EQ(kernel::outstanding_blocks(), blocks_before);
    }

    net_device* dev(const std::string& name, net* ns = &init_net) { return kernel::find_device(ns, name); }

    std::size_t blocks_before = 0;
};

// params is the module's parameter string; devices lists the names expected in init_net, in order.
struct LoadCase {
    const char* name;
    const char* params;
    names devices;
};

class DummyLoad : public Dummy, public testing::WithParamInterface<LoadCase> {};

TEST_P(DummyLoad, RegistersTheKindAndNumdummiesDevices)
{
    ASSERT_EQ(kernel::load_module("dummy", GetParam().params), 0);
    EXPECT_TRUE(kernel::link_kind_registered("dummy"));
    EXPECT_EQ(kernel::device_names(&init_net), GetParam().devices);
    ASSERT_EQ(kernel::unload_module("dummy"), 0);
    EXPECT_FALSE(kernel::link_kind_registered("dummy"));
}

// Zero and negative counts both load successfully and create no device; the link kind is still
// registered, so netlink can add devices later.
INSTANTIATE_TEST_SUITE_P(
    Numdummies, DummyLoad,
    testing::Values(LoadCase{"DefaultIsOne", "", {"dummy0"}}, LoadCase{"Zero", "numdummies=0", {}},
                    LoadCase{"Negative", "numdummies=-4", {}},
                    LoadCase{"Three", "numdummies=3", {"dummy0", "dummy1", "dummy2"}}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// The bad value is refused before anything remains registered: neither the module nor its link
// kind may be left.
TEST_F(Dummy, NonNumericParameterFailsTheLoad)
{
    EXPECT_EQ(kernel::load_module("dummy", "numdummies=three"), -22);
    EXPECT_FALSE(kernel::module_loaded("dummy"));
    EXPECT_FALSE(kernel::link_kind_registered("dummy"));
}

TEST_F(Dummy, NamesSkipOneAlreadyTaken)
{
    net_device* other = alloc_netdev_mqs(0, "dummy1", NET_NAME_USER, ether_setup, 1, 1);
    ASSERT_EQ(register_netdev(other), 0);
    ASSERT_EQ(kernel::load_module("dummy", "numdummies=3"), 0);
    // The list is in registration order, so dummy1, registered by the test, comes first. The
    // module still makes three devices, and the third becomes dummy3 because dummy1 is taken.
    EXPECT_EQ(kernel::device_names(&init_net), (names{"dummy1", "dummy0", "dummy2", "dummy3"}));
    ASSERT_EQ(kernel::unload_module("dummy"), 0);
    EXPECT_EQ(kernel::device_names(&init_net), names{"dummy1"}); // not of the kind
    // The unload leaves this device alone, so the test must unregister and free it itself, in that
    // order, before TearDown looks for leftovers.
    unregister_netdev(other);
    free_netdev(other);
}

// One injected failure: the nth operation at site fails, counted from 1.
struct FailureCase {
    const char* name;
    kernel::fault site;
    int nth; // counted from the load
};

class DummyFailedLoad : public Dummy, public testing::WithParamInterface<FailureCase> {};

// Registrations: the kind first, then one per device. Allocations per
// device: the device, its queues, its counters.
TEST_P(DummyFailedLoad, AtTheSecondOfThreeDevicesLeavesNothing)
{
    // Armed just before the load so that the count starts with the module's own operations. The
    // injected error must come back unchanged from load_module.
    kernel::fail_nth(GetParam().site, GetParam().nth, -12);
    EXPECT_EQ(kernel::load_module("dummy", "numdummies=3"), -12);
    EXPECT_FALSE(kernel::module_loaded("dummy"));
    EXPECT_FALSE(kernel::link_kind_registered("dummy"));
}

// Registration 3 is the second device, after the kind and dummy0. Allocations 1 to 3 belong to
// dummy0, so 4 is the second device itself and 6 its counters. In each case dummy0 is already
// complete and has to be undone.
INSTANTIATE_TEST_SUITE_P(
    SecondDevice, DummyFailedLoad,
    testing::Values(FailureCase{"Registration", kernel::fault::registration, 3},
                    FailureCase{"DeviceAllocation", kernel::fault::allocation, 4},
                    FailureCase{"CounterAllocation", kernel::fault::allocation, 6}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The kind is the first registration, so a failure there must end the load with the same error
// before a device is made.
TEST_F(Dummy, KindRegistrationFailureMakesNoDevice)
{
    kernel::fail_nth(kernel::fault::registration, 1, -17);
    EXPECT_EQ(kernel::load_module("dummy"), -17);
    EXPECT_FALSE(kernel::link_kind_registered("dummy"));
}

// attrs are the link attributes of the request, each a type number and its payload; result is what
// rtnl_request must return, 0 or a negative error.
struct NewLinkCase {
    const char* name;
    std::vector<nl_attr> attrs;
    int result;
};

// Lets the cases list plain ints and characters; each is cut to its low 8 bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

class DummyNewLink : public Dummy, public testing::WithParamInterface<NewLinkCase> {};

TEST_P(DummyNewLink, ValidatesTheRequest)
{
    // With no device from the load, the count below is that of the request alone: 1 if it
    // succeeded, 0 if it was refused.
    ASSERT_EQ(kernel::load_module("dummy", "numdummies=0"), 0);
    EXPECT_EQ(kernel::rtnl_request(&init_net, new_dummy(GetParam().attrs)), GetParam().result);
    EXPECT_EQ(kernel::device_names(&init_net).size(), GetParam().result == 0 ? 1u : 0u);
}

// IFLA_ADDRESS is attribute 1, IFLA_IFNAME 3, IFLA_MTU 4.
INSTANTIATE_TEST_SUITE_P(
    Netlink, DummyNewLink,
    testing::Values(
        NewLinkCase{"NoAddress", {}, 0},
        NewLinkCase{"UnicastAddress", {{1, bytes({0x02, 0, 0, 0, 0, 0x01})}}, 0},
        NewLinkCase{"FiveByteAddress", {{1, bytes({0x02, 0, 0, 0, 1})}}, -22},
        NewLinkCase{"SevenByteAddress", {{1, bytes({0x02, 0, 0, 0, 0, 1, 2})}}, -22},
        NewLinkCase{"GroupAddress", {{1, bytes({0x01, 0, 0x5E, 0, 0, 1})}}, -99},
        NewLinkCase{"ZeroAddress", {{1, bytes({0, 0, 0, 0, 0, 0})}}, -99},
        NewLinkCase{"NamedLink", {{3, text("dmy7")}}, 0},
        NewLinkCase{"LargeMtu", {{4, bytes({0xFF, 0xFF, 0, 0})}}, 0},
        NewLinkCase{"ZeroMtu", {{4, bytes({0, 0, 0, 0})}}, 0},
        NewLinkCase{"UnterminatedName", {{3, bytes({'d', 'm', 'y'})}}, -22}),
    [](const testing::TestParamInfo<NewLinkCase>& info) { return std::string(info.param.name); });

TEST_F(Dummy, AddressGivenIsKeptAndMissingOneIsRandomLocalUnicast)
{
    ASSERT_EQ(kernel::load_module("dummy", "numdummies=0"), 0);
    ASSERT_EQ(kernel::rtnl_request(&init_net, new_dummy({{1, bytes({0x02, 0, 0, 0, 0, 0x01})}})), 0);
    net_device* given = dev("dummy0");
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(given->dev_addr, given->dev_addr + 6), bytes({2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(given->addr_assign_type, NET_ADDR_SET);

    // All ones from the generator: bit 0 must be cleared, bit 1 set.
    kernel::script_random_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(kernel::rtnl_request(&init_net, new_dummy()), 0);
    net_device* random = dev("dummy1");
    ASSERT_NE(random, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(random->dev_addr, random->dev_addr + 6),
              bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(random->addr_assign_type, NET_ADDR_RANDOM);
    // The opposite pattern: a first byte of 0x00 has bit 0 clear already and must gain bit 1,
    // giving 0x02. Together with 0xFF becoming 0xFE this shows that both bits are forced.
    kernel::script_random_bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    ASSERT_EQ(kernel::rtnl_request(&init_net, new_dummy()), 0);
    EXPECT_EQ(dev("dummy2")->dev_addr[0], 0x02);
}

// The request alone brings the module in. That load uses the default parameter and so makes dummy0
// first, which is why the list has two devices.
TEST_F(Dummy, NetlinkLoadsTheModuleOnDemand)
{
    ASSERT_FALSE(kernel::module_loaded("dummy"));
    ASSERT_EQ(kernel::rtnl_request(&init_net, new_dummy({{3, text("ondemand0")}})), 0);
    EXPECT_TRUE(kernel::module_loaded("dummy"));
    EXPECT_EQ(kernel::device_names(&init_net), (names{"dummy0", "ondemand0"}));
}

TEST_F(Dummy, UnloadRemovesNetlinkDevicesInBothNamespaces)
{
    net* other = kernel::create_net("other");
    ASSERT_EQ(kernel::load_module("dummy", "numdummies=1"), 0);
    ASSERT_EQ(kernel::rtnl_request(&init_net, new_dummy()), 0);
    // Names are numbered per namespace: the same request gave dummy1 in init_net but gives dummy0
    // here, where no device exists yet.
    ASSERT_EQ(kernel::rtnl_request(other, new_dummy()), 0);
    ASSERT_EQ(kernel::rtnl_request(other, new_dummy({{3, text("dummy0")}})), -17); // exists there
    EXPECT_EQ(kernel::device_names(&init_net), (names{"dummy0", "dummy1"}));
    EXPECT_EQ(kernel::device_names(other), names{"dummy0"});
    // One unload must clear both namespaces. TearDown looks only at init_net, so the other one is
    // checked here, before it is destroyed.
    ASSERT_EQ(kernel::unload_module("dummy"), 0);
    EXPECT_EQ(kernel::device_names(other), names{});
    kernel::destroy_net(other);
}

TEST_F(Dummy, DeletingALinkFreesItsCounters)
{
    ASSERT_EQ(kernel::load_module("dummy", "numdummies=0"), 0);
    // Taken after the load, so that the module's own blocks are not counted and only those of the
    // link must come and go.
    auto after_load = kernel::outstanding_blocks();
    ASSERT_EQ(kernel::rtnl_request(&init_net, new_dummy()), 0);
    EXPECT_GT(kernel::outstanding_blocks(), after_load);
    // Deletes the link by name; the block count must then return exactly to its value after the
    // load.
    ASSERT_EQ(kernel::rtnl_request(&init_net, link_message(17, {{3, text("dummy0")}})), 0);
    EXPECT_EQ(kernel::outstanding_blocks(), after_load);
}

TEST_F(Dummy, CounterAllocationFailureFailsTheCreation)
{
    ASSERT_EQ(kernel::load_module("dummy", "numdummies=0"), 0);
    // Armed after the load, so the count covers only the request: the third allocation is the
    // counters of the new device. The device and queues allocated before it must be released
    // again, which TearDown checks.
    kernel::fail_nth(kernel::fault::allocation, 3); // device, queues, counters
    EXPECT_EQ(kernel::rtnl_request(&init_net, new_dummy()), -12);
    EXPECT_EQ(kernel::device_names(&init_net), names{});
}

// Checks the device as the module's setup leaves it, then calls its operations directly, without
// going through the stack.
TEST_F(Dummy, DeviceSetup)
{
    ASSERT_EQ(kernel::load_module("dummy"), 0);
    net_device* d = dev("dummy0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags, unsigned(IFF_BROADCAST | IFF_NOARP)); // no multicast
    EXPECT_EQ(d->priv_flags, unsigned(IFF_TX_SKB_SHARING | IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE));
    // The three masks are compared whole, so one feature bit too many or too few fails.
    EXPECT_EQ(d->features, 0x64FDD1069ull);
    EXPECT_EQ(d->hw_features, 0x64FDD1069ull);
    EXPECT_EQ(d->hw_enc_features, 0x64FDD1069ull);
    // Both limits are 0, yet the LargeMtu and ZeroMtu cases show that requests for 65535 and for 0
    // are accepted.
    EXPECT_EQ(d->min_mtu, 0u);
    EXPECT_EQ(d->max_mtu, 0u);
    EXPECT_TRUE(d->needs_free_netdev);
    EXPECT_NE(d->lstats, nullptr);
    auto held = kernel::outstanding_descriptions();
    // Two 64-bit counters make 16 bytes per processor, and one device must hold exactly one such
    // block.
    EXPECT_EQ(std::count(held.begin(), held.end(), "percpu 16"), 1); // the counter pair
    EXPECT_NE(d->qdisc_tx_busylock, nullptr);
    EXPECT_EQ(d->name_assign_type, NET_NAME_ENUM);

    ethtool_drvinfo info;
    // The record is filled with a pattern so that a field the driver leaves alone can be told from
    // one it sets to zero.
    std::memset(&info, 0x55, sizeof info);
    d->ethtool_ops->get_drvinfo(d, &info);
    EXPECT_STREQ(info.driver, "dummy");
    EXPECT_EQ(info.version[0], 0x55); // nothing else written
    EXPECT_EQ(d->ethtool_ops->get_ts_info, &ethtool_op_get_ts_info);
    EXPECT_EQ(d->ethtool_ops->supported_coalesce_params, 0u);

    const net_device_ops* ops = d->netdev_ops;
    EXPECT_EQ(ops->ndo_open, nullptr);
    EXPECT_EQ(ops->ndo_stop, nullptr);
    EXPECT_EQ(ops->ndo_set_mac_address, &eth_mac_addr);
    EXPECT_EQ(ops->ndo_validate_addr, &eth_validate_addr);
    unsigned flags = d->flags;
    // The operation has to exist, since it is called through the table, but must leave the flags
    // as they were.
    ops->ndo_set_rx_mode(d);
    EXPECT_EQ(d->flags, flags);

    EXPECT_EQ(ops->ndo_change_carrier(d, false), 0);
    EXPECT_FALSE(netif_carrier_ok(d));
    EXPECT_EQ(ops->ndo_change_carrier(d, true), 0);
    EXPECT_TRUE(netif_carrier_ok(d));

    // The routing lock is held across opening, the address change and closing.
    rtnl_lock();
    EXPECT_EQ(dev_open(d), 0); // nothing asked of the module
    EXPECT_TRUE(d->flags & IFF_UP);
    sockaddr sa{};
    std::memcpy(sa.sa_data, "\x02\x01\x02\x03\x04\x05", 6);
    // The device is up at this point; IFF_LIVE_ADDR_CHANGE, checked above, is the flag that
    // permits the change.
    EXPECT_EQ(ops->ndo_set_mac_address(d, &sa), 0); // live change allowed
    EXPECT_EQ(dev_close(d), 0);
    rtnl_unlock();
}

// Builds a frame of len bytes for d, with a software timestamp requested or not. skb_put extends
// the data area and returns its start, which memset then fills. The caller hands the frame to the
// transmit operation, which consumes it, so no test frees one.
sk_buff* frame_of(net_device* d, unsigned len, bool sw_timestamp)
{
    sk_buff* skb = alloc_skb(len, GFP_KERNEL);
    std::memset(skb_put(skb, len), 0xA5, len);
    skb->dev = d;
    if (sw_timestamp)
        skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
    return skb;
}

TEST_F(Dummy, TransmitCountsFramesPerProcessorAndDropsThem)
{
    ASSERT_EQ(kernel::load_module("dummy"), 0);
    net_device* d = dev("dummy0");
    // The carrier is off for the whole test: calling the transmit operation directly must still
    // count and accept each frame.
    d->netdev_ops->ndo_change_carrier(d, false);
    // Processors 0 and 3 send twice, so their counters must accumulate. The lengths add up to
    // 10639 bytes; the empty frame adds a packet but no bytes.
    struct Frame {
        int cpu;
        unsigned len;
    } frames[] = {{0, 60}, {3, 1514}, {7, 1}, {3, 9000}, {1, 64}, {0, 0}};
    unsigned long consumed = kernel::consumed_skbs();
    std::uint64_t total = 0;
    for (auto& f : frames) {
        kernel::set_cpu(f.cpu);
        EXPECT_EQ(d->netdev_ops->ndo_start_xmit(frame_of(d, f.len, false), d), NETDEV_TX_OK);
        total += f.len;
    }
    kernel::set_cpu(0);
    // Every frame must be consumed, not merely counted; one kept back would also show as a leak in
    // TearDown.
    EXPECT_EQ(kernel::consumed_skbs() - consumed, 6u);
    rtnl_link_stats64 stats;
    // The operation is called directly here, so the test does the clearing itself; the zero checks
    // below rely on it.
    std::memset(&stats, 0, sizeof stats);
    stats.rx_packets = 0; // the platform hands the record in cleared
    d->netdev_ops->ndo_get_stats64(d, &stats);
    EXPECT_EQ(stats.tx_packets, 6u);
    EXPECT_EQ(stats.tx_bytes, total);
    EXPECT_EQ(stats.rx_packets, 0u);
    EXPECT_EQ(stats.rx_bytes, 0u);
    EXPECT_EQ(stats.tx_errors, 0u);
}

TEST_F(Dummy, SoftwareTimestampOnlyWhenAskedFor)
{
    ASSERT_EQ(kernel::load_module("dummy"), 0);
    net_device* d = dev("dummy0");
    unsigned long sw = kernel::tx_software_timestamps(), clones = kernel::tx_clone_timestamps();
    d->netdev_ops->ndo_start_xmit(frame_of(d, 100, false), d);
    EXPECT_EQ(kernel::tx_software_timestamps(), sw);
    d->netdev_ops->ndo_start_xmit(frame_of(d, 100, true), d);
    EXPECT_EQ(kernel::tx_software_timestamps(), sw + 1);
    // The clone timestamp service is called for both frames, whether or not a software timestamp
    // was asked for.
    EXPECT_EQ(kernel::tx_clone_timestamps(), clones + 2);
}

TEST(DummyModule, ImportsExactlyTheServicesItNames)
{
    std::set<std::string> expected = {
        "__alloc_percpu_gfp", "__rtnl_link_register", "__rtnl_link_unregister", "alloc_netdev_mqs",
        "consume_skb", "dev_addr_mod", "dev_lstats_read", "down_write", "eth_mac_addr", "eth_validate_addr",
        "ether_setup", "ethtool_op_get_ts_info", "free_netdev", "free_percpu", "get_random_bytes",
        "netif_carrier_off", "netif_carrier_on", "param_ops_int", "pernet_ops_rwsem", "register_netdevice",
        "rtnl_link_unregister", "rtnl_lock", "rtnl_unlock", "skb_clone_tx_timestamp", "skb_tstamp_tx",
        "strscpy", "up_write",
        // the current processor's counters
        "raw_smp_processor_id", "__per_cpu_offset"};
    // The sets are compared for equality, so a new import fails the test just as a lost one does.
    // Whoever changes what the module calls must update the list.
    EXPECT_EQ(undefined_symbols("dummy"), expected);
    EXPECT_EQ(defined_symbols("dummy"), (std::set<std::string>{"olvek_module_frame", "init_module", "cleanup_module"}));

    kernel::module_file_info info;
    std::string error;
    ASSERT_TRUE(kernel::read_module_file(kernel::module_path("dummy"), info, error)) << error;
    // Collects the values stored under one tag, since a tag may occur more than once. A tag that
    // is absent gives an empty vector, as depends must.
    auto values = [&](const char* tag) {
        std::vector<std::string> v;
        for (auto [it, end] = info.information.equal_range(tag); it != end; ++it)
            v.push_back(it->second);
        return v;
    };
    EXPECT_EQ(values("alias"), std::vector<std::string>{"rtnl-link-dummy"});
    EXPECT_EQ(values("license"), std::vector<std::string>{"GPL"});
    EXPECT_EQ(values("parameter_type"), std::vector<std::string>{"numdummies:int"});
    EXPECT_EQ(values("parameter"), std::vector<std::string>{"numdummies:Number of dummy pseudo devices"});
    EXPECT_EQ(values("depends"), std::vector<std::string>{});
}

// The transmit path takes no lock and uses no locked (bus-atomic)
// instruction: nothing but plain loads and stores on the counters, and
// calls only to the buffer services.
TEST(DummyModule, TransmitPathHasNoLockAndNoAtomicReadModifyWrite)
{
    std::string code = disassembly("dummy", "dummy_xmit");
    // Without this check an empty listing would get through the searches below unnoticed.
    ASSERT_NE(code.find("dummy_xmit"), std::string::npos) << code;
    std::istringstream lines(code);
    std::string line;
    int calls = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.find("lock "), std::string::npos) << line;
        // On x86 an xchg with memory is locked even without the prefix, so the search for "lock "
        // would miss it. This text also matches cmpxchg.
        EXPECT_EQ(line.find("xchg"), std::string::npos) << line;
        EXPECT_EQ(line.find("xadd"), std::string::npos) << line;
        auto call = line.find("call");
        if (call == std::string::npos)
            continue;
        ++calls;
        bool allowed = false;
        // Targets are matched by their beginning, with no closing bracket, so a suffix after the
        // name is accepted. The sanitizer entries cover instrumented builds; of the thread
        // sanitizer's 64-bit atomics only load and store are listed, so a call to an atomic add
        // would fail.
        for (const char* target : {"<consume_skb", "<skb_clone_tx_timestamp", "<skb_tstamp_tx",
                                   "<raw_smp_processor_id", "<__asan_", "<__ubsan_", "<__tsan_func_",
                                   "<__tsan_read", "<__tsan_write", "<__tsan_atomic64_load",
                                   "<__tsan_atomic64_store"})
            allowed |= line.find(target) != std::string::npos;
        EXPECT_TRUE(allowed) << line;
    }
    // Shows that calls were recognised at all; if none were, the check of their targets would pass
    // without testing anything.
    EXPECT_GE(calls, 3);
}

} // namespace
