/* Ethernet devices: defaults, station address helpers, frame typing. */
#pragma once

#include "olvek/netdevice.h"

OLVEK_BEGIN_DECLS
void ether_setup(struct net_device *dev);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_validate_addr(struct net_device *dev);
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
OLVEK_END_DECLS

struct sockaddr {
    unsigned short sa_family;
    char sa_data[14];
};

/* The OR of the six bytes is zero only if each byte is zero. */
static inline bool is_zero_ether_addr(const u8 *addr)
{
    return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}

/* The lowest bit of the first byte marks a group address, so broadcast counts as multicast here. */
static inline bool is_multicast_ether_addr(const u8 *addr)
{
    return addr[0] & 0x01;
}

static inline bool is_broadcast_ether_addr(const u8 *addr)
{
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}

/* Broadcast needs no test of its own, as ff in the first byte already fails the multicast check. */
static inline bool is_valid_ether_addr(const u8 *addr)
{
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

/* Writes through dev_addr_mod because dev->dev_addr points to const bytes. */
static inline void eth_hw_addr_set(struct net_device *dev, const u8 *addr)
{
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
}
