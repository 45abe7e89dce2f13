/* Link messages of routing netlink. */
#pragma once

#include "olvek/types.h"

#define RTM_NEWLINK 16
#define RTM_DELLINK 17

struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char __ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned int ifi_flags;
    unsigned int ifi_change;
};

enum {
    IFLA_UNSPEC,
    IFLA_ADDRESS,
    IFLA_BROADCAST,
    IFLA_IFNAME,
    IFLA_MTU,
    IFLA_LINK,
    IFLA_QDISC,
    IFLA_STATS,
    /* The values are set by hand from here because the numbering jumps from 7 (IFLA_STATS) to 18. */
    IFLA_LINKINFO = 18,
    IFLA_NET_NS_PID = 19,
    IFLA_MAX = 64,
};

/* These attributes number separately from the IFLA_ ones, as they are nested inside IFLA_LINKINFO. */
enum {
    IFLA_INFO_UNSPEC,
    IFLA_INFO_KIND,
    IFLA_INFO_DATA,
    IFLA_INFO_MAX = 8,
};
