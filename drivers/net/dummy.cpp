// Virtual Ethernet devices that count every frame handed to them and drop
// it. Devices come from the module parameter at load and from routing
// netlink afterwards; all of them belong to the link kind, so removing the
// kind removes them.
#include <olvek/etherdevice.h>
#include <olvek/ethtool.h>
#include <olvek/if_link.h>
#include <olvek/module.h>
#include <olvek/netdevice.h>
#include <olvek/percpu.h>
#include <olvek/random.h>
#include <olvek/rtnetlink.h>
#include <olvek/skbuff.h>
#include <olvek/string.h>

#define DRV_NAME "dummy"

static int numdummies = 1;

// Only the platform's lock debugging looks at the key; its address is what
// every device receives.
static struct lock_class_key qdisc_tx_busylock_key;

static void set_multicast_list(struct net_device *dev)
{
    (void)dev;
}

static void dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// Runs on every processor at once for one device (no transmit lock, no
// queue): each adds to its own processor's counter pair.
static netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct pcpu_lstats *lstats = this_cpu_ptr(dev->lstats);

    u64_stats_update_begin(&lstats->syncp);
    u64_stats_add(&lstats->bytes, skb->len);
    u64_stats_inc(&lstats->packets);
    u64_stats_update_end(&lstats->syncp);

    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static int dummy_dev_init(struct net_device *dev)
{
    dev->lstats = (struct pcpu_lstats *)__alloc_percpu_gfp(sizeof(struct pcpu_lstats),
                                                           __alignof__(struct pcpu_lstats),
                                                           GFP_KERNEL);
    if (!dev->lstats)
        return -ENOMEM;

    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

static void dummy_dev_uninit(struct net_device *dev)
{
    free_percpu(dev->lstats);
}

static int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static const struct net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static void dummy_get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
    (void)dev;
    strscpy(info->driver, DRV_NAME, sizeof(info->driver));
}

static const struct ethtool_ops dummy_ethtool_ops = {
    .get_drvinfo = dummy_get_drvinfo,
    .get_ts_info = ethtool_op_get_ts_info,
};

static void dummy_setup(struct net_device *dev)
{
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->needs_free_netdev = true;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->features |= NETIF_F_SG | NETIF_F_FRAGLIST;
    dev->features |= NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST;
    dev->features |= NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX;
    dev->features |= NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6;
    dev->features |= NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 |
                     NETIF_F_GSO_IPXIP6 | NETIF_F_GSO_UDP_TUNNEL | NETIF_F_GSO_UDP_TUNNEL_CSUM;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe; // not a group address
    addr[0] |= 0x02; // locally administered
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

static int dummy_validate(struct nlattr *tb[], struct nlattr *data[],
                          struct netlink_ext_ack *extack)
{
    (void)data;
    (void)extack;
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

// Writable: the platform links it into its list of kinds while registered.
static struct rtnl_link_ops dummy_link_ops = {
    .kind = DRV_NAME,
    .setup = dummy_setup,
    .validate = dummy_validate,
};

module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

static int dummy_init_one(void)
{
    struct net_device *dev_dummy =
        alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
    if (!dev_dummy)
        return -ENOMEM;

    dev_dummy->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev_dummy);
    if (err < 0) {
        free_netdev(dev_dummy);
        return err;
    }
    return 0;
}

static int dummy_init_module(void)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        goto out;

    for (int i = 0; i < numdummies && !err; i++)
        err = dummy_init_one();
    // Unregistering the kind also removes the devices made so far.
    if (err < 0)
        __rtnl_link_unregister(&dummy_link_ops);

out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

static void dummy_cleanup_module(void)
{
    rtnl_link_unregister(&dummy_link_ops);
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_LICENSE("GPL");
MODULE_ALIAS("rtnl-link-" DRV_NAME);
