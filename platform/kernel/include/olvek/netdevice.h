/* Network devices: the device record, its operations, transmit queues,
 * statistics, the multicast list and the network message classes. */
#pragma once

#include "olvek/device.h"
#include "olvek/dynamic_debug.h"
#include "olvek/err.h"
#include "olvek/if_ether.h"
#include "olvek/jiffies.h"
#include "olvek/skbuff.h"
#include "olvek/spinlock.h"
#include "olvek/types.h"
#include "olvek/u64_stats_sync.h"

struct net;
struct rtnl_link_ops;
struct ethtool_ops;
struct lock_class_key;

/* Counts the terminating NUL, so a device name has at most 15 characters. */
#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define NETDEV_ALIGN 32

/* Device flags. */
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_LOOPBACK 0x8
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MULTICAST 0x1000

/* Private flags. */
#define IFF_TX_SKB_SHARING 0x10000
#define IFF_LIVE_ADDR_CHANGE 0x8000
#define IFF_NO_QUEUE 0x80000

/* Feature bits. */
enum {
    NETIF_F_SG_BIT = 0,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_LLTX_BIT = 12,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_TSO_ECN_BIT = 18,
    NETIF_F_TSO_MANGLEID_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_GRE_CSUM_BIT = 23,
    NETIF_F_GSO_IPXIP4_BIT = 24,
    NETIF_F_GSO_IPXIP6_BIT = 25,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
    NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
    NETIF_F_GSO_SCTP_BIT = 30,
    NETIF_F_GSO_UDP_L4_BIT = 33,
    NETIF_F_GSO_FRAGLIST_BIT = 34,
};

/* The cast comes before the shift because shifting a plain int 1 by 33 or 34 would be undefined.
   For example, TSO is bit 16 and gives 0x10000. */
#define __NETIF_F(name) ((netdev_features_t)1 << NETIF_F_##name##_BIT)
#define NETIF_F_SG __NETIF_F(SG)
#define NETIF_F_HW_CSUM __NETIF_F(HW_CSUM)
#define NETIF_F_HIGHDMA __NETIF_F(HIGHDMA)
#define NETIF_F_FRAGLIST __NETIF_F(FRAGLIST)
#define NETIF_F_LLTX __NETIF_F(LLTX)
#define NETIF_F_TSO __NETIF_F(TSO)
#define NETIF_F_TSO_ECN __NETIF_F(TSO_ECN)
#define NETIF_F_TSO_MANGLEID __NETIF_F(TSO_MANGLEID)
#define NETIF_F_TSO6 __NETIF_F(TSO6)
#define NETIF_F_GSO_GRE __NETIF_F(GSO_GRE)
#define NETIF_F_GSO_GRE_CSUM __NETIF_F(GSO_GRE_CSUM)
#define NETIF_F_GSO_IPXIP4 __NETIF_F(GSO_IPXIP4)
#define NETIF_F_GSO_IPXIP6 __NETIF_F(GSO_IPXIP6)
#define NETIF_F_GSO_UDP_TUNNEL __NETIF_F(GSO_UDP_TUNNEL)
#define NETIF_F_GSO_UDP_TUNNEL_CSUM __NETIF_F(GSO_UDP_TUNNEL_CSUM)
#define NETIF_F_GSO_SCTP __NETIF_F(GSO_SCTP)
#define NETIF_F_GSO_UDP_L4 __NETIF_F(GSO_UDP_L4)
#define NETIF_F_GSO_FRAGLIST __NETIF_F(GSO_FRAGLIST)

/* Network message classes (bits of a device's message mask). */
enum {
    NETIF_MSG_DRV = 0x0001,
    NETIF_MSG_PROBE = 0x0002,
    NETIF_MSG_LINK = 0x0004,
    NETIF_MSG_TIMER = 0x0008,
    NETIF_MSG_IFDOWN = 0x0010,
    NETIF_MSG_IFUP = 0x0020,
    NETIF_MSG_RX_ERR = 0x0040,
    NETIF_MSG_TX_ERR = 0x0080,
    NETIF_MSG_TX_QUEUED = 0x0100,
    NETIF_MSG_INTR = 0x0200,
    NETIF_MSG_TX_DONE = 0x0400,
    NETIF_MSG_RX_STATUS = 0x0800,
};

/* How the name was given, and how the address was. */
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_USER 3
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_SET 3

/* Result of ndo_start_xmit. Both values are non-negative, so neither can be confused with a
   negated error number. */
typedef enum netdev_tx {
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
} netdev_tx_t;

struct net_device_stats {
    unsigned long rx_packets;
    unsigned long tx_packets;
    unsigned long rx_bytes;
    unsigned long tx_bytes;
    unsigned long rx_errors;
    unsigned long tx_errors;
    unsigned long rx_dropped;
    unsigned long tx_dropped;
    unsigned long multicast;
    unsigned long collisions;
    unsigned long rx_length_errors;
    unsigned long rx_over_errors;
    unsigned long rx_crc_errors;
    unsigned long rx_frame_errors;
    unsigned long rx_fifo_errors;
    unsigned long rx_missed_errors;
    unsigned long tx_aborted_errors;
    unsigned long tx_carrier_errors;
    unsigned long tx_fifo_errors;
    unsigned long tx_heartbeat_errors;
    unsigned long tx_window_errors;
    unsigned long rx_compressed;
    unsigned long tx_compressed;
};

/* Repeats the fields of net_device_stats in the same order, but 64 bits wide on every platform,
   and adds rx_nohandler at the end. Keep the two in step when adding a counter. */
struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
    u64 rx_nohandler;
};

/* Per-processor counters of a software device. */
struct pcpu_lstats {
    u64_stats_t packets;
    u64_stats_t bytes;
    struct u64_stats_sync syncp;
} __aligned(2 * sizeof(u64));

#ifdef __cplusplus
/* syncp must add no size: even one more byte would make the 16-aligned record round up to 32. C
   and C++ can give an empty struct different sizes (0 in GNU C, 1 in C++), so the check is made in
   both languages. */
static_assert(sizeof(struct pcpu_lstats) == 16, "two counters, nothing else");
#else
_Static_assert(sizeof(struct pcpu_lstats) == 16, "two counters, nothing else");
#endif

/* The list member links the entry into netdev_hw_addr_list. addr has room for the longest address;
   an Ethernet device uses the first 6 bytes. */
struct netdev_hw_addr {
    struct list_head list;
    unsigned char addr[MAX_ADDR_LEN];
    int refcount;
};

/* The count is stored beside the list so that netdev_mc_count need not walk it; code that adds or
   removes an entry has to update both. */
struct netdev_hw_addr_list {
    struct list_head list;
    int count;
};

#define netdev_mc_count(dev) ((dev)->mc.count)
#define netdev_mc_empty(dev) (netdev_mc_count(dev) == 0)
/* The walk reads the next link from the current entry, so the loop body must not remove or free
   ha. */
#define netdev_for_each_mc_addr(ha, dev) list_for_each_entry(ha, &(dev)->mc.list, list)

/* Transmit queue state bits. */
enum {
    __QUEUE_STATE_DRV_XOFF = 0,
};

/* The state word is changed with atomic operations by the helpers below, so a plain
   read-modify-write elsewhere could lose an update. trans_start holds a jiffies value. */
struct netdev_queue {
    struct net_device *dev;
    unsigned long state;
    unsigned long trans_start;
    spinlock_t _xmit_lock;
};

/* Device state bits. */
enum {
    __LINK_STATE_START = 0,
    __LINK_STATE_PRESENT = 1,
    __LINK_STATE_NOCARRIER = 2,
};

/* Zero is the uninitialized state, so a zero-filled device starts there. The device stores the
   value in a u8, which limits the states to 255. */
enum netdev_reg_state {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED,
    NETREG_UNREGISTERING,
    NETREG_UNREGISTERED,
};

struct net_device;

/* The device holds a pointer to a const table, so one table can serve many devices and per-device
   data has to be reached through dev. The two statistics callbacks differ: ndo_get_stats64 fills
   storage given by the caller, while ndo_get_stats returns a pointer to a record. */
struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
    void (*ndo_set_rx_mode)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
    void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);
    void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
    struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
    void (*ndo_poll_controller)(struct net_device *dev);
    int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
};

/* The driver's private area lies directly behind this struct in the same memory, where netdev_priv
   finds it. A device therefore has to come from alloc_netdev_mqs; one declared as a variable or
   copied by assignment has no such area. */
struct net_device {
    char name[IFNAMSIZ];
    unsigned long state;
    struct list_head dev_list;
    struct list_head unreg_list;
    int ifindex;
    unsigned int flags;
    unsigned int priv_flags;
    unsigned int promiscuity;
    unsigned int allmulti;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t hw_enc_features;
    const struct net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const struct rtnl_link_ops *rtnl_link_ops;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned char min_header_len;
    unsigned char name_assign_type;
    unsigned char addr_assign_type;
    unsigned char addr_len;
    unsigned char perm_addr[MAX_ADDR_LEN];
    /* Read-only through this pointer; the address is changed with dev_addr_mod, or eth_hw_addr_set
       for Ethernet. */
    const unsigned char *dev_addr;
    unsigned char broadcast[MAX_ADDR_LEN];
    struct netdev_hw_addr_list mc;
    spinlock_t addr_list_lock;
    unsigned long base_addr;
    int irq;
    int watchdog_timeo;
    unsigned int tx_queue_len;
    /* Array of queues, indexed by netdev_get_tx_queue. */
    struct netdev_queue *_tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    unsigned int num_rx_queues;
    struct net_device_stats stats;
    /* Both pointers share the same storage, so a device can use only one of them: setting ml_priv
       overwrites lstats, and the reverse. */
    union {
        void *ml_priv;
        struct pcpu_lstats *lstats;
    };
    struct lock_class_key *qdisc_tx_busylock;
    bool needs_free_netdev;
    void (*priv_destructor)(struct net_device *dev);
    u8 reg_state;
    struct net *nd_net;
    struct device dev;
    unsigned char dev_addr_storage[MAX_ADDR_LEN];
    size_t priv_len;
};

/* Rounds the struct size up to a multiple of NETDEV_ALIGN to find the private area; a size of 1000
   would give offset 1024. The size asked for at allocation is not checked here, and the result is
   writable even though dev is const. */
static inline void *netdev_priv(const struct net_device *dev)
{
    return (char *)dev + ALIGN(sizeof(struct net_device), NETDEV_ALIGN);
}

/* The acquire load makes writes published before a release update of the bit visible to a caller
   that sees it set. The answer is a snapshot and may be out of date by the time it is used. */
static inline bool netif_running(const struct net_device *dev)
{
    return (__atomic_load_n(&dev->state, __ATOMIC_ACQUIRE) >> __LINK_STATE_START) & 1;
}

/* Inverted, because the stored bit records the absence of carrier. */
static inline bool netif_carrier_ok(const struct net_device *dev)
{
    return !((__atomic_load_n(&dev->state, __ATOMIC_ACQUIRE) >> __LINK_STATE_NOCARRIER) & 1);
}

/* The index is not checked; it has to be below the number of queues allocated for the device. */
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev,
                                                       unsigned int index)
{
    return &dev->_tx[index];
}

/* Clears the stop bit atomically, leaving the other bits alone, and does nothing more: no waiting
   packet is sent from here. The release order publishes the driver's earlier writes, such as ring
   setup, to a reader that finds the queue open. */
static inline void netif_tx_start_queue(struct netdev_queue *txq)
{
    __atomic_fetch_and(&txq->state, ~(1UL << __QUEUE_STATE_DRV_XOFF), __ATOMIC_RELEASE);
}

/* Release order covers only what comes before the update. A driver that looks at its free space
   again after stopping must not count on this call to order that later read. */
static inline void netif_tx_stop_queue(struct netdev_queue *txq)
{
    __atomic_fetch_or(&txq->state, 1UL << __QUEUE_STATE_DRV_XOFF, __ATOMIC_RELEASE);
}

static inline bool netif_tx_queue_stopped(const struct netdev_queue *txq)
{
    return (__atomic_load_n(&txq->state, __ATOMIC_ACQUIRE) >> __QUEUE_STATE_DRV_XOFF) & 1;
}

/* Acts on queue 0 alone, as do the stop, test, wake and trans_update helpers that take a device. A
   driver with several queues has to use the netif_tx_ forms on each. */
static inline void netif_start_queue(struct net_device *dev)
{
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}

static inline void netif_stop_queue(struct net_device *dev)
{
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}

static inline bool netif_queue_stopped(const struct net_device *dev)
{
    return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}

/* Single whole accesses, so a reader without the lock never sees a torn value, but they order
   nothing else. The stamp counts ticks: at HZ 250, a difference of 25 is 100 ms. */
static inline void txq_trans_update(struct netdev_queue *txq)
{
    WRITE_ONCE(txq->trans_start, READ_ONCE(jiffies));
}

OLVEK_BEGIN_DECLS
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
                                    unsigned char name_assign_type,
                                    void (*setup)(struct net_device *), unsigned int txqs,
                                    unsigned int rxqs);
void free_netdev(struct net_device *dev);
int register_netdevice(struct net_device *dev);
/* head has the type that unregister_netdevice_many takes, so several devices can be gathered on
   one list and removed by one call. */
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);
int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
int dev_queue_xmit(struct sk_buff *skb);
void netif_tx_wake_queue(struct netdev_queue *txq);
unsigned long dev_trans_start(struct net_device *dev);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
int netif_rx(struct sk_buff *skb);
/* Changes len bytes starting at offset, so part of an address can be replaced. The range has to
   stay within MAX_ADDR_LEN; eth_hw_addr_set passes 0 and 6. */
void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
/* inc is a signed change rather than an on/off value, so each user that adds 1 has to take it back
   with -1. */
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
__printf(2, 3) void netdev_err(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_warn(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_notice(const struct net_device *dev, const char *format, ...);
__printf(2, 3) void netdev_info(const struct net_device *dev, const char *format, ...);
/* The format is argument 3 here because the descriptor comes first. */
__printf(3, 4) void __dynamic_netdev_dbg(struct debug_site *descriptor, const struct net_device *dev,
                                         const char *format, ...);
OLVEK_END_DECLS

static inline void netif_wake_queue(struct net_device *dev)
{
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

static inline void netif_trans_update(struct net_device *dev)
{
    txq_trans_update(netdev_get_tx_queue(dev, 0));
}

static inline struct net_device_stats *netdev_stats(struct net_device *dev)
{
    return &dev->stats;
}

/* The block scope gives each use its own static descriptor, and fmt has to be a string literal
   because it initializes that static record. The values after fmt are evaluated only while the
   site is switched on, so they must not have side effects the code relies on. */
#define netdev_dbg(dev, fmt, ...)                                              \
    do {                                                                       \
        DEFINE_DEBUG_SITE(debug_site_record, fmt);                             \
        if (DEBUG_SITE_ENABLED(debug_site_record))                             \
            __dynamic_netdev_dbg(&debug_site_record, dev, fmt, ##__VA_ARGS__); \
    } while (0)

/* A debug record that also needs its message class in the mask. */
#define netif_dbg(mask, msgclass, dev, fmt, ...)                          \
    do {                                                                  \
        if ((mask) & (msgclass))                                          \
            netdev_dbg(dev, fmt, ##__VA_ARGS__);                          \
    } while (0)

/* The mask is tested before anything is formatted: with a mask of 0x0003 (DRV and PROBE), a
   NETIF_MSG_LINK (0x0004) message is skipped and its values are not evaluated. Unlike netif_dbg,
   it needs no debug site to be switched on. */
#define netif_err(mask, msgclass, dev, fmt, ...)                          \
    do {                                                                  \
        if ((mask) & (msgclass))                                          \
            netdev_err(dev, fmt, ##__VA_ARGS__);                          \
    } while (0)
