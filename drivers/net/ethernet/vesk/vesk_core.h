// Steps of the core shared between its files; all run under page_lock
// unless said otherwise.
#pragma once

#include "vesk.h"

static inline struct ei_device *ei_priv(const struct net_device *dev)
{
    return (struct ei_device *)netdev_priv(dev);
}

// Lock order of every filter reload: the device's address-list lock, which
// guards the multicast list and under which the platform calls the
// receive-mode operation, then page_lock.
static inline void ei_lock_for_reload(struct net_device *dev)
{
    spin_lock(&dev->addr_list_lock);
}

static inline void ei_unlock_after_reload(struct net_device *dev)
{
    spin_unlock(&dev->addr_list_lock);
}

void __NSVesk_init(struct net_device *dev, int start_chip);
void do_set_multicast_list(struct net_device *dev);
void ei_receive(struct net_device *dev);
void ei_add_tallies(struct net_device *dev);
