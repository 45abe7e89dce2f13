/* Socket buffers: a head block of head room, data and tail room, followed
 * by the shared information record. */
#pragma once

#include "olvek/gfp.h"
#include "olvek/types.h"

struct net_device;

enum {
    /* Separate bits, so several can be combined in the one-byte tx_flags of the shared record. */
    SKBTX_HW_TSTAMP = 1 << 0,
    SKBTX_SW_TSTAMP = 1 << 1,
    SKBTX_IN_PROGRESS = 1 << 2,
};

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    struct skb_shared_hwtstamps hwtstamps;
};

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3

/* The four pointers keep the order head, data, tail, end: head room lies between the first two,
   tail room between the last two. */
struct sk_buff {
    struct sk_buff *next, *prev;
    struct net_device *dev;
    unsigned int len;
    unsigned int data_len;
    u16 mac_len;
    /* An offset from head, not a pointer; skb_mac_header turns it into an address. Moving data
       does not change it. */
    u16 mac_header;
    u8 pkt_type;
    u8 ip_summed;
    __be16 protocol;
    unsigned int truesize;
    int users;
    u64 tstamp;
    unsigned char *head, *data, *tail, *end;
};

OLVEK_BEGIN_DECLS
struct sk_buff *__alloc_skb(unsigned int size, gfp_t flags, int skb_flags, int node);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
void *skb_put(struct sk_buff *skb, unsigned int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
void consume_skb(struct sk_buff *skb);
void kfree_skb(struct sk_buff *skb);
void skb_clone_tx_timestamp(struct sk_buff *skb);
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
bool skb_defer_rx_timestamp(struct sk_buff *skb);
OLVEK_END_DECLS

#define NET_SKB_PAD 32

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t flags)
{
    return __alloc_skb(size, flags, 0, -1);
}

static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
    /* The record starts exactly where tail room ends, so a write past end lands in its flags and
       counters. */
    return (struct skb_shared_info *)skb->end;
}

/* Turns tail room into head room by moving both pointers, so it belongs before any data is put in.
   With len 32 on a fresh buffer, head room grows by 32 and tail room shrinks by 32, while skb->len
   stays as it was. The caller must make sure that the tail room is large enough. */
static inline void skb_reserve(struct sk_buff *skb, int len)
{
    skb->data += len;
    skb->tail += len;
}

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
    return (unsigned int)(skb->data - skb->head);
}

static inline unsigned int skb_tailroom(const struct sk_buff *skb)
{
    return (unsigned int)(skb->end - skb->tail);
}

static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
    return skb->head + skb->mac_header;
}

/* The driver's transmit timestamp step: a timestamping device may clone
 * the buffer; a software timestamp when the sender asked for one. */
static inline void skb_tx_timestamp(struct sk_buff *skb)
{
    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, 0);
}

/* Both names release through consume_skb, not kfree_skb. */
#define dev_kfree_skb(skb) consume_skb(skb)
#define dev_consume_skb_any(skb) consume_skb(skb)
