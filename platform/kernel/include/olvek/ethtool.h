/*
 * Declares the callback table through which a network device reports on itself, with the records
 * that two of the callbacks fill. A device refers to its table through the ethtool_ops pointer in
 * struct net_device. The caller supplies the record and the callback writes into it.
 * ethtool_op_get_ts_info has the signature of the get_ts_info slot, so a driver can put it there
 * directly.
 */
#pragma once

#include "olvek/types.h"

struct net_device;

struct ethtool_drvinfo {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    char erom_version[32];
    char reserved2[12];
    u32 n_priv_flags;
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};

#define SOF_TIMESTAMPING_TX_SOFTWARE (1 << 1)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1 << 3)
#define SOF_TIMESTAMPING_SOFTWARE (1 << 4)

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};

struct ethtool_ops {
    u32 cap_link_lanes_supported : 1;
    u32 supported_coalesce_params;
    u32 supported_ring_params;
    void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
    int (*get_regs_len)(struct net_device *dev);
    u32 (*get_msglevel)(struct net_device *dev);
    void (*set_msglevel)(struct net_device *dev, u32 level);
    u32 (*get_link)(struct net_device *dev);
    int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
};

OLVEK_BEGIN_DECLS
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);
OLVEK_END_DECLS
