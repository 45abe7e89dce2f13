// Network devices: allocation, registration, open and close, transmit
// queues and their watchdog, carrier, addresses, the multicast list,
// statistics and the receive hand-off.
#include "internal.h"
#include "kernel/net.h"
#include "kernel/memory.h"
#include "kernel/task.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "olvek/errno.h"
#include "olvek/etherdevice.h"
#include "olvek/ethtool.h"
#include "olvek/net_namespace.h"
#include "olvek/percpu.h"
#include "olvek/printk.h"
#include "olvek/rtnetlink.h"
#include "olvek/string.h"

namespace kernel {
namespace detail {
void free_skb(sk_buff* skb);
std::vector<net*>& all_nets();
} // namespace detail

namespace {

// Guards rx_frames, which netif_rx fills and take_received empties.
std::mutex rx_lock;
std::vector<sk_buff*> rx_frames;

// The length limit counts the terminator, so a name has at most IFNAMSIZ - 1 characters. Empty
// names, the two directory names, slashes, colons and the listed white space are refused.
bool valid_name(const char* name)
{
    if (!*name || std::strlen(name) >= IFNAMSIZ || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return false;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == ':' || *p == ' ' || *p == '\t' || *p == '\n')
            return false;
    return true;
}

// Walks the namespace's device list, which changes under the rtnl lock; callers must hold it.
net_device* by_name(net* ns, const char* name)
{
    net_device* dev;
    list_for_each_entry(dev, &ns->dev_base_head, dev_list)
        if (!std::strcmp(dev->name, name))
            return dev;
    return nullptr;
}

// A name with "%d" gets the lowest number not in use in the namespace.
int assign_name(net_device* dev, net* ns)
{
    const char* percent = std::strchr(dev->name, '%');
    if (!percent) {
        if (!valid_name(dev->name))
            return -EINVAL;
        return by_name(ns, dev->name) ? -EEXIST : 0;
    }
    // The name is about to serve as a format string, so exactly one conversion, "%d", is allowed.
    // With eth0 and eth2 in use, "eth%d" becomes eth1.
    if (percent[1] != 'd' || std::strchr(percent + 2, '%'))
        return -EINVAL;
    char pattern[IFNAMSIZ];
    std::memcpy(pattern, dev->name, sizeof pattern);
    for (int n = 0; n < 32768; ++n) {
        // The extra room lets an expanded name that is too long be measured and refused instead of
        // being cut to a different name.
        char candidate[IFNAMSIZ + 8];
        std::snprintf(candidate, sizeof candidate, pattern, n);
        if (std::strlen(candidate) >= IFNAMSIZ)
            return -EINVAL;
        if (!by_name(ns, candidate)) {
            std::memcpy(dev->name, candidate, IFNAMSIZ);
            return valid_name(dev->name) ? 0 : -EINVAL;
        }
    }
    return -ENFILE;
}

// Tells the driver to reload its receive filter. The callback runs with addr_list_lock held, so it
// can walk the multicast list but must not take that lock again. While the device is down nothing
// happens; dev_open calls this once the device is up.
void set_rx_mode(net_device* dev)
{
    rt_spin_lock(&dev->addr_list_lock);
    if ((dev->flags & IFF_UP) && dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
    rt_spin_unlock(&dev->addr_list_lock);
}

// Atomic, because bits of the same word are changed by callers that share no lock, such as the
// carrier functions and dev_close.
void set_state_bit(net_device* dev, int bit, bool on)
{
    if (on)
        __atomic_fetch_or(&dev->state, 1UL << bit, __ATOMIC_RELEASE);
    else
        __atomic_fetch_and(&dev->state, ~(1UL << bit), __ATOMIC_RELEASE);
}

// Counts the users of a receive mode and keeps the flag set while the count is above zero. Two
// requests of +1 need two of -1 before the flag clears.
int adjust_counter(net_device* dev, unsigned int& counter, int inc, unsigned int flag)
{
    detail::assert_rtnl("flag change");
    // Taking away more than was added is refused and leaves the counter alone: -1 at zero gives
    // -EOVERFLOW.
    if (inc < 0 && counter < static_cast<unsigned int>(-inc))
        return -EOVERFLOW;
    counter += inc;
    rt_spin_lock(&dev->addr_list_lock);
    dev->flags = counter ? (dev->flags | flag) : (dev->flags & ~flag);
    rt_spin_unlock(&dev->addr_list_lock);
    // Called after the unlock because it takes addr_list_lock itself.
    set_rx_mode(dev);
    return 0;
}

} // namespace

namespace detail {

// One pass over the devices of all namespaces. The rtnl lock is held throughout, so handlers run
// under it and devices cannot be unregistered meanwhile.
void run_watchdogs()
{
    rtnl_lock();
    for (net* ns : all_nets()) {
        net_device* dev;
        list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
            if (!netif_running(dev) || !netif_carrier_ok(dev) || !dev->netdev_ops->ndo_tx_timeout)
                continue;
            for (unsigned int i = 0; i < dev->num_tx_queues; ++i) {
                netdev_queue* txq = &dev->_tx[i];
                unsigned long start = READ_ONCE(txq->trans_start);
                // A queue counts as stuck when it is stopped and more than the timeout has passed
                // since its last transmission. With a start of 1000 and a timeout of 500 it fires
                // from 1501 on. time_after keeps this right when jiffies wraps.
                if (!netif_tx_queue_stopped(txq) || !time_after(READ_ONCE(jiffies), start + dev->watchdog_timeo))
                    continue;
                _printk(KERN_WARNING "%s: transmit queue %u stopped for longer than the watchdog allows; "
                                     "calling the device's timeout handler\n",
                        dev->name, i);
                rt_spin_lock(&txq->_xmit_lock);
                dev->netdev_ops->ndo_tx_timeout(dev, i);
                // Restarts the clock, so a queue that stays stopped is reported again only after
                // another full period.
                WRITE_ONCE(txq->trans_start, READ_ONCE(jiffies));
                rt_spin_unlock(&txq->_xmit_lock);
                // At most one queue per device is handled in a pass.
                break;
            }
        }
    }
    rtnl_unlock();
}

} // namespace detail

std::vector<received_frame> take_received()
{
    std::vector<sk_buff*> frames;
    {
        std::lock_guard guard(rx_lock);
        // Swapping empties the shared list in one step, so the copying and freeing below run
        // without blocking netif_rx.
        frames.swap(rx_frames);
    }
    std::vector<received_frame> out;
    for (sk_buff* skb : frames) {
        // Starts at the link-layer header, so the copy contains the Ethernet header that
        // eth_type_trans has already pulled off the data.
        const unsigned char* mac = skb_mac_header(skb);
        out.push_back({skb->dev ? skb->dev->name : "",
                       std::vector<std::uint8_t>(mac, static_cast<const unsigned char*>(skb->tail)),
                       static_cast<std::uint16_t>(__builtin_bswap16(skb->protocol)), skb->pkt_type});
        detail::free_skb(skb);
    }
    return out;
}

// The lock is dropped before returning, so the pointer stays good only as long as nobody
// unregisters and frees the device.
net_device* find_device(net* ns, const std::string& name)
{
    rtnl_lock();
    net_device* dev = by_name(ns, name.c_str());
    rtnl_unlock();
    return dev;
}

// Names come in registration order, because registration appends to the list.
std::vector<std::string> device_names(net* ns)
{
    std::vector<std::string> names;
    rtnl_lock();
    net_device* dev;
    list_for_each_entry(dev, &ns->dev_base_head, dev_list)
        names.emplace_back(dev->name);
    rtnl_unlock();
    return names;
}

} // namespace kernel

using namespace kernel;
using namespace kernel::detail;

extern "C" {

// Builds an unregistered device: one zeroed block for the record and the driver's private area,
// another for the transmit queues. Returns null on bad arguments or when memory runs out. The
// caller owns the result and releases it with free_netdev, unless needs_free_netdev leaves that to
// unregistration.
struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device*), unsigned int txqs,
                                    unsigned int rxqs)
{
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || std::strlen(name) >= IFNAMSIZ)
        return nullptr;
    // The record's size is rounded up so that the private area behind it starts on a NETDEV_ALIGN
    // boundary.
    size_t size = ALIGN(sizeof(net_device), NETDEV_ALIGN) + static_cast<size_t>(sizeof_priv);
    auto* dev = static_cast<net_device*>(tracked_alloc(size, true, "netdev"));
    if (!dev)
        return nullptr;
    dev->_tx = static_cast<netdev_queue*>(
        tracked_alloc(sizeof(netdev_queue) * txqs, true, "netdev queues"));
    if (!dev->_tx) {
        tracked_free(dev);
        return nullptr;
    }
    for (unsigned int i = 0; i < txqs; ++i) {
        dev->_tx[i].dev = dev;
        rt_mutex_base_init(&dev->_tx[i]._xmit_lock.lock);
        dev->_tx[i]._xmit_lock.lock.name = "_xmit_lock";
        // Stopped until the driver starts it.
        dev->_tx[i].state = 1UL << __QUEUE_STATE_DRV_XOFF;
    }
    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->priv_len = static_cast<size_t>(sizeof_priv);
    INIT_LIST_HEAD(&dev->dev_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->mc.list);
    rt_mutex_base_init(&dev->addr_list_lock.lock);
    dev->addr_list_lock.lock.name = "addr_list_lock";
    dev->dev_addr = dev->dev_addr_storage;
    // The default namespace; to register elsewhere, nd_net must be changed before
    // register_netdevice reads it.
    dev->nd_net = &init_net;
    // Fits, because the length was checked at the top.
    std::strcpy(dev->name, name);
    dev->name_assign_type = name_assign_type;
    // Runs last, so the driver's setup can override the defaults above.
    setup(dev);
    return dev;
}

// Accepts null. A device must have left the registered state first. Multicast entries still on the
// list are released here, and the queues go before the record that points to them.
void free_netdev(struct net_device* dev)
{
    if (!dev)
        return;
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING)
        kernel::bug("free_netdev of %s, which is still registered", dev->name);
    while (!list_empty(&dev->mc.list)) {
        auto* ha = list_entry(dev->mc.list.next, netdev_hw_addr, list);
        list_del(&ha->list);
        tracked_free(ha);
    }
    tracked_free(dev->_tx);
    tracked_free(dev);
}

// The name is settled before ndo_init, so the driver sees the final one. The device enters the
// namespace's list as the last step, and a failure before that leaves it unlisted and still owned
// by the caller.
int register_netdevice(struct net_device* dev)
{
    assert_rtnl("register_netdevice");
    if (dev->reg_state != NETREG_UNINITIALIZED)
        kernel::bug("register_netdevice of %s twice", dev->name);
    net* ns = dev->nd_net;
    if (int err = assign_name(dev, ns))
        return err;
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        // Drivers should return a negative error; a positive value is turned into -EIO so that
        // callers testing for negative results see a failure.
        if (int err = dev->netdev_ops->ndo_init(dev))
            return err > 0 ? -EIO : err;
    }
    // The injected failure comes after ndo_init, so the driver's work is undone through
    // ndo_uninit, as a real late failure would require.
    if (int err = kernel::registration_fault()) {
        if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        return err;
    }
    dev->ifindex = ++ns->ifindex;
    // Keeps the address held at registration; later address changes touch dev_addr only.
    std::memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);
    set_state_bit(dev, __LINK_STATE_PRESENT, true);
    dev->reg_state = NETREG_REGISTERED;
    list_add_tail(&dev->dev_list, &ns->dev_base_head);
    return 0;
}

// With a list the device is merely queued, and nothing is torn down until the caller passes that
// list to unregister_netdevice_many. Without one it is unregistered at once through a list of its
// own.
void unregister_netdevice_queue(struct net_device* dev, struct list_head* head)
{
    assert_rtnl("unregister_netdevice_queue");
    if (head) {
        list_add_tail(&dev->unreg_list, head);
        return;
    }
    LIST_HEAD(single);
    list_add_tail(&dev->unreg_list, &single);
    unregister_netdevice_many(&single);
}

void unregister_netdevice_many(struct list_head* head)
{
    assert_rtnl("unregister_netdevice_many");
    net_device* dev;
    // All devices are closed before the first is taken apart, so no ndo_uninit runs while another
    // device of the batch is still up.
    list_for_each_entry(dev, head, unreg_list)
        dev_close(dev);
    // Takes the head entry each round instead of iterating, because the device may be freed at the
    // end of the round.
    while (!list_empty(head)) {
        dev = list_entry(head->next, net_device, unreg_list);
        list_del(&dev->unreg_list);
        if (dev->reg_state != NETREG_REGISTERED)
            kernel::bug("unregister of %s, which is not registered", dev->name);
        dev->reg_state = NETREG_UNREGISTERING;
        list_del(&dev->dev_list);
        set_state_bit(dev, __LINK_STATE_PRESENT, false);
        if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        // Must precede free_netdev, which treats the unregistering state as an error.
        dev->reg_state = NETREG_UNREGISTERED;
        // Without this flag the device still belongs to the caller, who frees it after
        // unregistration.
        if (dev->needs_free_netdev) {
            if (dev->priv_destructor)
                dev->priv_destructor(dev);
            free_netdev(dev);
        }
    }
}

// For callers that do not hold the rtnl lock; those that do call register_netdevice directly.
int register_netdev(struct net_device* dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdev(struct net_device* dev)
{
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

// Opening a device that is up succeeds without calling the driver again. The netdev_ops table must
// be present, as it is read without a test.
int dev_open(struct net_device* dev)
{
    assert_rtnl("dev_open");
    if (dev->flags & IFF_UP)
        return 0;
    if (dev->reg_state != NETREG_REGISTERED)
        return -ENODEV;
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_validate_addr) {
        if (int err = ops->ndo_validate_addr(dev))
            return err;
    }
    // Set before ndo_open, so the driver finds its device running inside the callback; it is taken
    // back if the open fails.
    set_state_bit(dev, __LINK_STATE_START, true);
    if (ops->ndo_open) {
        if (int err = ops->ndo_open(dev)) {
            set_state_bit(dev, __LINK_STATE_START, false);
            return err;
        }
    }
    rt_spin_lock(&dev->addr_list_lock);
    dev->flags |= IFF_UP;
    rt_spin_unlock(&dev->addr_list_lock);
    // A driver with a timeout handler but no period gets five seconds.
    if (ops->ndo_tx_timeout && dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * HZ;
    // Starts the watchdog's clock now. Otherwise a queue that is stopped right after opening would
    // be measured from an old or zero time and reported at once.
    for (unsigned int i = 0; i < dev->num_tx_queues; ++i)
        WRITE_ONCE(dev->_tx[i].trans_start, READ_ONCE(jiffies));
    // Comes after IFF_UP is set, since it does nothing on a device that is down. This hands over
    // addresses added while the device was closed.
    set_rx_mode(dev);
    return 0;
}

// Closing a device that is not up does nothing and returns 0. IFF_UP is cleared only after
// ndo_stop, whose return value is not passed on.
int dev_close(struct net_device* dev)
{
    assert_rtnl("dev_close");
    if (!(dev->flags & IFF_UP))
        return 0;
    // From here netif_running is false, so the watchdog passes the device over.
    set_state_bit(dev, __LINK_STATE_START, false);
    // A transmission in progress finishes before the device stops.
    for (unsigned int i = 0; i < dev->num_tx_queues; ++i) {
        rt_spin_lock(&dev->_tx[i]._xmit_lock);
        rt_spin_unlock(&dev->_tx[i]._xmit_lock);
    }
    if (dev->netdev_ops->ndo_stop)
        dev->netdev_ops->ndo_stop(dev);
    rt_spin_lock(&dev->addr_list_lock);
    dev->flags &= ~IFF_UP;
    rt_spin_unlock(&dev->addr_list_lock);
    return 0;
}

// Frames go straight to the driver: a device without a queue (and with
// its own transmit locking) is called as it is; any other device under
// its queue's lock, and only while the queue is started. NETDEV_TX_BUSY
// leaves the buffer with the caller, who tries again later.
int dev_queue_xmit(struct sk_buff* skb)
{
    net_device* dev = skb->dev;
    // On a device that is down the buffer is freed here, so after -ENETDOWN the caller must not
    // touch it.
    if (!(dev->flags & IFF_UP)) {
        kfree_skb(skb);
        return -ENETDOWN;
    }
    const net_device_ops* ops = dev->netdev_ops;
    if ((dev->priv_flags & IFF_NO_QUEUE) && (dev->features & NETIF_F_LLTX))
        return ops->ndo_start_xmit(skb, dev);
    // Queue 0 carries all frames sent through this path, however many queues the device has.
    netdev_queue* txq = &dev->_tx[0];
    rt_spin_lock(&txq->_xmit_lock);
    int rc = NETDEV_TX_BUSY;
    if (!netif_tx_queue_stopped(txq)) {
        rc = ops->ndo_start_xmit(skb, dev);
        // Stamps the time the watchdog measures from; a refused frame does not count as progress.
        if (rc == NETDEV_TX_OK)
            txq_trans_update(txq);
    }
    rt_spin_unlock(&txq->_xmit_lock);
    return rc;
}

// Same as starting the queue: no frames are held back here, so there is nothing to resend, and
// callers that got NETDEV_TX_BUSY try again themselves.
void netif_tx_wake_queue(struct netdev_queue* txq)
{
    netif_tx_start_queue(txq);
}

// The latest start over all queues, compared with time_after so that it holds across a wrap of
// jiffies. Queue 0 exists because allocation demands at least one.
unsigned long dev_trans_start(struct net_device* dev)
{
    unsigned long latest = READ_ONCE(dev->_tx[0].trans_start);
    for (unsigned int i = 1; i < dev->num_tx_queues; ++i) {
        unsigned long t = READ_ONCE(dev->_tx[i].trans_start);
        if (time_after(t, latest))
            latest = t;
    }
    return latest;
}

// The bit has the inverse sense: set means no carrier. A freshly allocated device, being zeroed,
// therefore counts as having one.
void netif_carrier_on(struct net_device* dev)
{
    set_state_bit(dev, __LINK_STATE_NOCARRIER, false);
}

void netif_carrier_off(struct net_device* dev)
{
    set_state_bit(dev, __LINK_STATE_NOCARRIER, true);
}

// Takes over the buffer, which stays queued until take_received copies and frees it.
int netif_rx(struct sk_buff* skb)
{
    std::lock_guard guard(kernel::rx_lock);
    kernel::rx_frames.push_back(skb);
    return 0;
}

// Writes part of the address in place; a range that passes the end of the field is a bug, not an
// error return.
void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len)
{
    if (offset + len > MAX_ADDR_LEN)
        kernel::bug("dev_addr_mod: %zu bytes at %u pass the address field", len, offset);
    std::memcpy(dev->dev_addr_storage + offset, addr, len);
}

// Addresses are counted: adding one twice keeps a single entry with a count of 2, and dev_mc_del
// must then be called twice to remove it. If memory runs out the list is unchanged.
int dev_mc_add(struct net_device* dev, const unsigned char* addr)
{
    rt_spin_lock(&dev->addr_list_lock);
    netdev_hw_addr* ha;
    // Needed because after a full walk the loop variable does not become null; it no longer points
    // at a real entry.
    bool found = false;
    list_for_each_entry(ha, &dev->mc.list, list) {
        if (!std::memcmp(ha->addr, addr, dev->addr_len)) {
            ++ha->refcount;
            found = true;
            break;
        }
    }
    if (!found) {
        ha = static_cast<netdev_hw_addr*>(tracked_alloc(sizeof *ha, true, "multicast address", true));
        if (!ha) {
            rt_spin_unlock(&dev->addr_list_lock);
            return -ENOMEM;
        }
        std::memcpy(ha->addr, addr, dev->addr_len);
        ha->refcount = 1;
        list_add_tail(&ha->list, &dev->mc.list);
        ++dev->mc.count;
    }
    rt_spin_unlock(&dev->addr_list_lock);
    kernel::set_rx_mode(dev);
    return 0;
}

int dev_mc_del(struct net_device* dev, const unsigned char* addr)
{
    rt_spin_lock(&dev->addr_list_lock);
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &dev->mc.list, list) {
        if (std::memcmp(ha->addr, addr, dev->addr_len))
            continue;
        if (--ha->refcount == 0) {
            list_del(&ha->list);
            --dev->mc.count;
            tracked_free(ha);
        }
        rt_spin_unlock(&dev->addr_list_lock);
        kernel::set_rx_mode(dev);
        // Leaves the walk at once, as the entry holding the link to the next one may just have
        // been freed.
        return 0;
    }
    rt_spin_unlock(&dev->addr_list_lock);
    return -ENOENT;
}

int dev_set_promiscuity(struct net_device* dev, int inc)
{
    return kernel::adjust_counter(dev, dev->promiscuity, inc, IFF_PROMISC);
}

int dev_set_allmulti(struct net_device* dev, int inc)
{
    return kernel::adjust_counter(dev, dev->allmulti, inc, IFF_ALLMULTI);
}

// Adds up the counters of each possible processor. They are read one after another, so under
// traffic the two totals need not belong to the same instant.
void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes)
{
    *packets = 0;
    *bytes = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        const pcpu_lstats* l = per_cpu_ptr(dev->lstats, cpu);
        *packets += u64_stats_read(&l->packets);
        *bytes += u64_stats_read(&l->bytes);
    }
}

struct rtnl_link_stats64* dev_get_stats(struct net_device* dev, struct rtnl_link_stats64* storage)
{
    std::memset(storage, 0, sizeof *storage);
    const net_device_ops* ops = dev->netdev_ops;
    // The driver's 64-bit callback is preferred, then its older one, then the counters kept in the
    // device itself.
    if (ops->ndo_get_stats64) {
        ops->ndo_get_stats64(dev, storage);
        return storage;
    }
    const net_device_stats* s = ops->ndo_get_stats ? ops->ndo_get_stats(dev) : &dev->stats;
    // Both records list the same counters in the same order.
    const unsigned long* from = &s->rx_packets;
    u64* to = &storage->rx_packets;
    // Widens the counters one by one, treating each record as an array. Fields of storage beyond
    // the older record keep the zero from the memset.
    for (size_t i = 0; i < sizeof(net_device_stats) / sizeof(unsigned long); ++i)
        to[i] = from[i];
    return storage;
}

// Meant to be called from a driver's setup. It assigns flags outright, so a driver must add its
// own flags afterwards; priv_flags are only added to.
void ether_setup(struct net_device* dev)
{
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    std::memset(dev->broadcast, 0xFF, ETH_ALEN);
}

// The argument is a sockaddr whose sa_data holds the six address bytes. A running device refuses
// the change unless it declares IFF_LIVE_ADDR_CHANGE, and multicast or all-zero addresses are
// rejected.
int eth_mac_addr(struct net_device* dev, void* p)
{
    const auto* addr = static_cast<const sockaddr*>(p);
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    const auto* bytes = reinterpret_cast<const u8*>(addr->sa_data);
    if (!is_valid_ether_addr(bytes))
        return -EADDRNOTAVAIL;
    eth_hw_addr_set(dev, bytes);
    // The address was now chosen by someone, so it no longer counts as random.
    dev->addr_assign_type &= ~NET_ADDR_RANDOM;
    return 0;
}

// As a driver's ndo_validate_addr it makes dev_open fail until an address is set, because a new
// device starts with all zeros.
int eth_validate_addr(struct net_device* dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

// Prepares a received frame for netif_rx: records where the header begins, moves data past it,
// classifies the destination and returns the protocol in network byte order.
__be16 eth_type_trans(struct sk_buff* skb, struct net_device* dev)
{
    if (skb->len < ETH_HLEN)
        kernel::bug("eth_type_trans: frame of %u bytes", skb->len);
    skb->dev = dev;
    skb->mac_header = static_cast<u16>(skb->data - skb->head);
    // Saved before the pull, which moves data; the header bytes themselves stay in the buffer.
    const unsigned char* eth = skb->data;
    skb_pull(skb, ETH_HLEN);
    // The broadcast address is also a multicast address, so the outer test catches both and the
    // inner one tells them apart.
    if (is_multicast_ether_addr(eth))
        skb->pkt_type = is_broadcast_ether_addr(eth) ? PACKET_BROADCAST : PACKET_MULTICAST;
    else if (std::memcmp(eth, dev->dev_addr, ETH_ALEN))
        skb->pkt_type = PACKET_OTHERHOST;
    else
        skb->pkt_type = PACKET_HOST;
    __be16 proto;
    // The type field follows the two six-byte addresses.
    std::memcpy(&proto, eth + 12, 2);
    // The field is a protocol or a length depending on its value: bytes 08 00 give 2048, a
    // protocol, while 00 2e gives 46, a length, and the payload must then decide.
    if (__builtin_bswap16(proto) >= ETH_P_802_3_MIN)
        return proto;
    // Raw 802.3 frames start with 0xFFFF; anything else is 802.2 LLC.
    if (skb->len >= 2 && skb->data[0] == 0xFF && skb->data[1] == 0xFF)
        return __builtin_bswap16(ETH_P_802_3);
    return __builtin_bswap16(ETH_P_802_2);
}

int ethtool_op_get_ts_info(struct net_device* dev, struct ethtool_ts_info* info)
{
    (void)dev;
    info->so_timestamping =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // -1 says that the device has no hardware clock; only software time stamps are offered.
    info->phc_index = -1;
    return 0;
}

} // extern "C"
