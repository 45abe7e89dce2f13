/* Netlink attributes: a 4-byte header (length including the header, then
 * the type) followed by the payload, padded to 4 bytes. */
#pragma once

#include "olvek/types.h"

struct nlattr {
    u16 nla_len;
    u16 nla_type;
};

struct nla_policy;

struct netlink_ext_ack {
    const char *_msg;
    const struct nlattr *bad_attr;
};

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))
#define NLA_TYPE_MASK 0x3FFF

static inline int nla_len(const struct nlattr *nla)
{
    return nla->nla_len - NLA_HDRLEN;
}

static inline void *nla_data(const struct nlattr *nla)
{
    return (char *)nla + NLA_HDRLEN;
}

static inline int nla_type(const struct nlattr *nla)
{
    return nla->nla_type & NLA_TYPE_MASK;
}

struct nlmsghdr {
    u32 nlmsg_len;
    u16 nlmsg_type;
    u16 nlmsg_flags;
    u32 nlmsg_seq;
    u32 nlmsg_pid;
};

#define NLM_F_REQUEST 0x01
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
