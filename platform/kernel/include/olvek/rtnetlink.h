/* Routing netlink: the lock, and link kinds through which user space
 * creates devices. */
#pragma once

#include "olvek/netdevice.h"
#include "olvek/netlink.h"
#include "olvek/rwsem.h"

/* Callbacks and sizes for one link kind. The callbacks that return int can refuse a request with
   an error, while dellink returns nothing and so cannot report one. */
struct rtnl_link_ops {
    /* The node is embedded, so a record can sit in one list at a time and must stay in place while
       it is linked. */
    struct list_head list;
    const char *kind;
    size_t priv_size;
    /* Returns the device itself rather than a status, unlike newlink and changelink. */
    struct net_device *(*alloc)(struct nlattr *tb[], const char *ifname,
                                unsigned char name_assign_type, unsigned int num_tx_queues,
                                unsigned int num_rx_queues);
    void (*setup)(struct net_device *dev);
    bool netns_refund;
    unsigned int maxtype;
    const struct nla_policy *policy;
    int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
    int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[],
                   struct nlattr *data[], struct netlink_ext_ack *extack);
    int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                      struct netlink_ext_ack *extack);
    void (*dellink)(struct net_device *dev, struct list_head *head);
};

/* C linkage gives C modules and the C++ platform sources the same symbol names. */
OLVEK_BEGIN_DECLS
extern struct rw_semaphore pernet_ops_rwsem;
void rtnl_lock(void);
void rtnl_unlock(void);
int __rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
OLVEK_END_DECLS
