// Steps of the core shared between its files; all run under page_lock.
#pragma once

#include "vesk.h"

static inline struct ei_device *ei_priv(const struct net_device *dev)
{
    return (struct ei_device *)netdev_priv(dev);
}

void __NSVesk_init(struct net_device *dev, int start_chip);
void do_set_multicast_list(struct net_device *dev);
void ei_receive(struct net_device *dev);
void ei_add_tallies(struct net_device *dev);
