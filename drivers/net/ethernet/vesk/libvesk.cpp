// Vesk controller core: device allocation and set-up, controller
// initialisation, open and close, statistics and the receive filter.
#include <olvek/bitrev.h>
#include <olvek/crc32.h>
#include <olvek/etherdevice.h>
#include <olvek/module.h>
#include <olvek/printk.h>
#include <olvek/string.h>

#include "vesk_core.h"

static const char version[] = "Vesk:v1.10cvs 9/23/94 core of the Vesk Ethernet controller family\n";

static int msg_enable;
module_param(msg_enable, int, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see olvek/netdevice for bitmap)");

// Devices set up with the driver message class; the first one prints the
// banner.
static int version_printed;

// Ticks without transmit progress before the watchdog calls the timeout.
#define TX_TIMEOUT 200

extern "C" const struct net_device_ops ei_netdev_ops = {
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};

// A value outside 0..31 selects the default classes; n selects the n
// lowest classes.
static u32 msg_mask(int value)
{
    if (value < 0 || value >= 32)
        return MSGCLASS_DEFAULT;
    if (value == 0)
        return 0;
    return (1U << value) - 1;
}

static void ethdev_setup(struct net_device *dev)
{
    struct ei_device *ei_local = ei_priv(dev);

    ether_setup(dev);
    spin_lock_init(&ei_local->page_lock);
    ei_local->msg_enable = msg_mask(msg_enable);

    // One atomic step, so that devices allocated at the same time print the
    // banner once.
    if ((ei_local->msg_enable & MSGCLASS_DRIVER) &&
        __atomic_fetch_add(&version_printed, 1, __ATOMIC_RELAXED) == 0)
        pr_info("%s", version);
}

extern "C" struct net_device *__alloc_ei_netdev(int board_priv_size)
{
    struct net_device *dev = alloc_netdev_mqs(board_priv_size + (int)sizeof(struct ei_device),
                                              "eth%d", NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
    if (dev)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

// The filter bit of an address: the top 6 bits of the bit-reversed
// little-endian CRC-32.
static void make_mc_bits(u8 *bits, struct net_device *dev)
{
    struct netdev_hw_addr *ha;

    netdev_for_each_mc_addr(ha, dev) {
        u32 crc = crc32_le(~0U, ha->addr, ETH_ALEN);
        u32 index = bitrev32(crc) >> 26;
        bits[index >> 3] |= (u8)(1 << (index & 7));
    }
}

void do_set_multicast_list(struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);

    if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
        memset(ei_local->mcfilter, 0xFF, sizeof(ei_local->mcfilter));
    } else {
        memset(ei_local->mcfilter, 0, sizeof(ei_local->mcfilter));
        make_mc_bits(ei_local->mcfilter, dev);
    }

    // Broadcast only while the filter changes.
    if (netif_running(dev))
        outb(VESK_RXCFG_BROADCAST, base + VESK_REG_RX_CONFIG);
    outb(VESK_CMD_NODMA | VESK_CMD_PAGE1, base + VESK_REG_COMMAND);
    for (int i = 0; i < 8; i++)
        outb(ei_local->mcfilter[i], base + VESK_REG_MULTICAST + i);
    outb(VESK_CMD_NODMA, base + VESK_REG_COMMAND);

    if (dev->flags & IFF_PROMISC)
        outb(VESK_RXCFG_PROMISCUOUS | VESK_RXCFG_MULTICAST | VESK_RXCFG_BROADCAST,
             base + VESK_REG_RX_CONFIG);
    else if ((dev->flags & IFF_ALLMULTI) || !netdev_mc_empty(dev))
        outb(VESK_RXCFG_MULTICAST | VESK_RXCFG_BROADCAST, base + VESK_REG_RX_CONFIG);
    else
        outb(VESK_RXCFG_BROADCAST, base + VESK_REG_RX_CONFIG);
}

void __NSVesk_init(struct net_device *dev, int start_chip)
{
    unsigned long base = dev->base_addr;
    struct ei_device *ei_local = ei_priv(dev);
    int data_config = VESK_DCFG_BYTE;

    if (ei_local->word16) {
        data_config |= VESK_DCFG_WORD;
        if (ei_local->bigendian)
            data_config |= VESK_DCFG_BIG_ENDIAN;
    }

    // Stopped, nothing received or sent while the registers change.
    outb(VESK_CMD_NODMA | VESK_CMD_STOP, base + VESK_REG_COMMAND);
    outb(data_config, base + VESK_REG_DATA_CONFIG);
    outb(0x00, base + VESK_REG_DMA_COUNT_LO);
    outb(0x00, base + VESK_REG_DMA_COUNT_HI);
    outb(VESK_RXCFG_MONITOR, base + VESK_REG_RX_CONFIG);
    outb(VESK_TXCFG_LOOPBACK, base + VESK_REG_TX_CONFIG);

    outb(ei_local->tx_start_page, base + VESK_REG_TX_PAGE);
    ei_local->tx1 = ei_local->tx2 = 0;
    outb(ei_local->rx_start_page, base + VESK_REG_PAGE_START);
    outb(ei_local->stop_page - 1, base + VESK_REG_BOUNDARY);
    ei_local->rx_read_page = ei_local->rx_start_page;
    outb(ei_local->stop_page, base + VESK_REG_PAGE_STOP);

    outb(0xFF, base + VESK_REG_INT_STATUS);
    outb(0x00, base + VESK_REG_INT_MASK);

    outb(VESK_CMD_NODMA | VESK_CMD_PAGE1 | VESK_CMD_STOP, base + VESK_REG_COMMAND);
    for (int i = 0; i < ETH_ALEN; i++) {
        outb(dev->dev_addr[i], base + VESK_REG_STATION_ADDR + i);
        if ((ei_local->msg_enable & MSGCLASS_PROBE) &&
            inb(base + VESK_REG_STATION_ADDR + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    outb(ei_local->rx_start_page, base + VESK_REG_WRITE_PAGE);
    outb(VESK_CMD_NODMA | VESK_CMD_STOP, base + VESK_REG_COMMAND);

    ei_local->tx1 = ei_local->tx2 = 0;
    ei_local->txing = 0;

    if (start_chip) {
        outb(0xFF, base + VESK_REG_INT_STATUS);
        outb(VESK_INT_ALL, base + VESK_REG_INT_MASK);
        outb(VESK_CMD_NODMA | VESK_CMD_START, base + VESK_REG_COMMAND);
        outb(VESK_TXCFG_NORMAL, base + VESK_REG_TX_CONFIG);
        outb(VESK_RXCFG_BROADCAST, base + VESK_REG_RX_CONFIG);
        do_set_multicast_list(dev);
    }
}

extern "C" void NSVesk_init(struct net_device *dev, int start_chip)
{
    __NSVesk_init(dev, start_chip);
}

extern "C" int ei_open(struct net_device *dev)
{
    struct ei_device *ei_local = ei_priv(dev);
    unsigned long flags = 0;

    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = TX_TIMEOUT;

    // The filter reload reads the multicast list, which the platform
    // changes under the address-list lock only.
    ei_lock_for_reload(dev);
    spin_lock_irqsave(&ei_local->page_lock, flags);
    __NSVesk_init(dev, 1);
    netif_start_queue(dev);
    // Inside the lock: the flag shares its byte with txing, which the
    // interrupt service changes under the lock.
    ei_local->irqlock = 0;
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    ei_unlock_after_reload(dev);
    return 0;
}

extern "C" int ei_close(struct net_device *dev)
{
    struct ei_device *ei_local = ei_priv(dev);
    unsigned long flags = 0;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    __NSVesk_init(dev, 0);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    netif_stop_queue(dev);
    return 0;
}

// Caller holds page_lock; the chip is on page 0. Reading a tally clears it.
void ei_add_tallies(struct net_device *dev)
{
    unsigned long base = dev->base_addr;

    dev->stats.rx_frame_errors += inb(base + VESK_REG_TALLY_FRAME);
    dev->stats.rx_crc_errors += inb(base + VESK_REG_TALLY_CRC);
    dev->stats.rx_missed_errors += inb(base + VESK_REG_TALLY_MISSED);
}

extern "C" struct net_device_stats *ei_get_stats(struct net_device *dev)
{
    struct ei_device *ei_local = ei_priv(dev);
    unsigned long flags = 0;

    if (!netif_running(dev))
        return &dev->stats;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    ei_add_tallies(dev);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
    return &dev->stats;
}

// Called by the platform with the address-list lock held.
extern "C" void ei_set_multicast_list(struct net_device *dev)
{
    struct ei_device *ei_local = ei_priv(dev);
    unsigned long flags = 0;

    spin_lock_irqsave(&ei_local->page_lock, flags);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(&ei_local->page_lock, flags);
}

EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_start_xmit);
EXPORT_SYMBOL(ei_get_stats);
EXPORT_SYMBOL(ei_set_multicast_list);
EXPORT_SYMBOL(ei_tx_timeout);
EXPORT_SYMBOL(ei_interrupt);
EXPORT_SYMBOL(ei_poll);
EXPORT_SYMBOL(ei_netdev_ops);
EXPORT_SYMBOL(__alloc_ei_netdev);
EXPORT_SYMBOL(NSVesk_init);

// The core works only through the functions that board drivers call.
static int nsvesk_module_init(void)
{
    return 0;
}

static void nsvesk_module_exit(void)
{
}

module_init(nsvesk_module_init);
module_exit(nsvesk_module_exit);
MODULE_LICENSE("GPL");
