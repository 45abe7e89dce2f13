/* Network namespaces: each has its own devices and device names. */
#pragma once

#include "olvek/types.h"

struct net {
    struct list_head list;
    struct list_head dev_base_head;
    int ifindex;
    const char *name;
};

OLVEK_BEGIN_DECLS
extern struct net init_net;
OLVEK_END_DECLS

