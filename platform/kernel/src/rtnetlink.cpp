// Routing netlink: the lock, link kinds, link creation and deletion from
// raw message bytes, and network namespaces.
#include "internal.h"
#include "kernel/loader.h"
#include "kernel/memory.h"
#include "kernel/net.h"
#include "kernel/task.h"

#include <cstring>
#include <vector>

#include "olvek/err.h"
#include "olvek/errno.h"
#include "olvek/if_link.h"
#include "olvek/mutex.h"
#include "olvek/net_namespace.h"
#include "olvek/rtnetlink.h"

extern "C" {
// The namespace that exists from the start. Its list heads point to themselves, which is what an
// empty list looks like, and all_nets begins with it.
struct net init_net = {LIST_HEAD_INIT(init_net.list), LIST_HEAD_INIT(init_net.dev_base_head), 0, "init_net"};
struct rw_semaphore pernet_ops_rwsem = {0, nullptr, "pernet_ops_rwsem"};
}

namespace kernel {
namespace {

// Guards the link kinds and the list of namespaces, and is held while requests look up, create or
// delete devices.
DEFINE_MUTEX(rtnl_mutex);
LIST_HEAD(link_ops);

// The caller must hold the lock, and must look the kind up again after dropping it.
rtnl_link_ops* find_kind(const char* kind)
{
    rtnl_link_ops* ops;
    list_for_each_entry(ops, &link_ops, list)
        if (!std::strcmp(ops->kind, kind))
            return ops;
    return nullptr;
}

// Attributes of a message part, indexed by type. Every attribute must fit
// with its header; a later attribute of a type replaces an earlier one.
int parse_attributes(const std::uint8_t* p, std::size_t len, nlattr** tb, int maxtype)
{
    // Cleared first, so that an attribute missing from the message reads as null.
    for (int i = 0; i <= maxtype; ++i)
        tb[i] = nullptr;
    while (len >= sizeof(nlattr)) {
        auto* nla = reinterpret_cast<nlattr*>(const_cast<std::uint8_t*>(p));
        // The length includes the header, so a smaller value is malformed, and a zero would keep
        // the loop from advancing.
        if (nla->nla_len < sizeof(nlattr) || nla->nla_len > len)
            return -EINVAL;
        // Types above the maximum are skipped, not refused.
        if (nla_type(nla) <= maxtype)
            tb[nla_type(nla)] = nla;
        std::size_t step = NLA_ALIGN(nla->nla_len);
        // Attributes start on 4-byte boundaries, so one of length 5 takes 8 bytes. The last may
        // lack its padding, and subtracting a step larger than len would wrap around.
        if (step >= len)
            break;
        p += step;
        len -= step;
    }
    return 0;
}

// The limit includes the terminator, which must be the last byte of the payload. This is what lets
// later code use the payload with strcmp and strcpy.
bool is_string(const nlattr* nla, std::size_t max)
{
    auto n = static_cast<std::size_t>(nla_len(nla));
    return n >= 1 && n <= max && static_cast<const char*>(nla_data(nla))[n - 1] == '\0';
}

// The platform's policy for the attributes it reads itself.
int check_policy(nlattr** tb)
{
    // These limits are what keep the copies in create_link within their buffers.
    if (tb[IFLA_IFNAME] && !is_string(tb[IFLA_IFNAME], IFNAMSIZ))
        return -EINVAL;
    if (tb[IFLA_MTU] && nla_len(tb[IFLA_MTU]) != 4)
        return -EINVAL;
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) > MAX_ADDR_LEN)
        return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) > MAX_ADDR_LEN)
        return -EINVAL;
    return 0;
}

// The header and attribute pointers refer to the message copy in rtnl_request and are valid only
// during that call.
struct link_request {
    net* ns;
    const nlmsghdr* header;
    const ifinfomsg* ifm;
    nlattr* tb[IFLA_MAX + 1];
};

// A name in the request takes precedence, and the index is then ignored. Without a name, only a
// positive index can match; with neither, the result is null.
net_device* target_device(link_request& r)
{
    net_device* dev;
    list_for_each_entry(dev, &r.ns->dev_base_head, dev_list) {
        if (r.tb[IFLA_IFNAME] && !std::strcmp(dev->name, static_cast<char*>(nla_data(r.tb[IFLA_IFNAME]))))
            return dev;
        if (!r.tb[IFLA_IFNAME] && r.ifm->ifi_index > 0 && dev->ifindex == r.ifm->ifi_index)
            return dev;
    }
    return nullptr;
}

int validate_mtu(const net_device* dev, unsigned int mtu)
{
    if (mtu < dev->min_mtu)
        return -EINVAL;
    // A max_mtu of zero means no upper limit.
    if (dev->max_mtu > 0 && mtu > dev->max_mtu)
        return -EINVAL;
    return 0;
}

int create_link(link_request& r, rtnl_link_ops* ops, nlattr** data)
{
    char name[IFNAMSIZ];
    unsigned char assign = NET_NAME_USER;
    if (r.tb[IFLA_IFNAME]) {
        // Fits because check_policy limited the name to IFNAMSIZ bytes with its terminator.
        std::strcpy(name, static_cast<char*>(nla_data(r.tb[IFLA_IFNAME])));
    } else {
        // Makes a template for numbering, such as "dummy%d" for kind "dummy". A kind can be up to
        // 63 characters long, but only 13 leave room for "%d" and the terminator in a 16-byte
        // name.
        if (std::snprintf(name, sizeof name, "%s%%d", ops->kind) >= static_cast<int>(sizeof name))
            return -EINVAL;
        assign = NET_NAME_ENUM;
    }
    net_device* dev = ops->alloc ? ops->alloc(r.tb, name, assign, 1, 1)
                                 : alloc_netdev_mqs(static_cast<int>(ops->priv_size), name, assign,
                                                    ops->setup, 1, 1);
    if (!dev)
        return -ENOMEM;
    // An alloc callback may report failure either as null or as an error encoded in the pointer.
    if (IS_ERR(dev))
        return static_cast<int>(PTR_ERR(dev));
    dev->nd_net = r.ns;
    dev->rtnl_link_ops = ops;
    if (r.tb[IFLA_MTU]) {
        unsigned int mtu;
        std::memcpy(&mtu, nla_data(r.tb[IFLA_MTU]), 4);
        if (int err = validate_mtu(dev, mtu)) {
            // The device is not registered yet, so freeing it is enough.
            free_netdev(dev);
            return err;
        }
        dev->mtu = mtu;
    }
    if (r.tb[IFLA_ADDRESS]) {
        dev_addr_mod(dev, 0, nla_data(r.tb[IFLA_ADDRESS]), static_cast<size_t>(nla_len(r.tb[IFLA_ADDRESS])));
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (r.tb[IFLA_BROADCAST])
        std::memcpy(dev->broadcast, nla_data(r.tb[IFLA_BROADCAST]), static_cast<size_t>(nla_len(r.tb[IFLA_BROADCAST])));
    // A newlink callback takes the place of the plain registration, so registering the device is
    // left to it.
    int err = ops->newlink ? ops->newlink(r.ns, dev, r.tb, data, nullptr) : register_netdevice(dev);
    if (err < 0) {
        // Freed here only if registration never began; in any other state the device must not be
        // released directly.
        if (dev->reg_state == NETREG_UNINITIALIZED)
            free_netdev(dev);
        return err;
    }
    // The device is brought up only if IFF_UP is set in both the change mask and the flags.
    if ((r.ifm->ifi_change & r.ifm->ifi_flags) & IFF_UP)
        return dev_open(dev);
    return 0;
}

// Called with the lock held; may drop it to load a module on demand.
int new_link(link_request& r)
{
    if (net_device* existing = target_device(r)) {
        (void)existing;
        // Changing an existing device is not supported, so a match is an error with or without
        // NLM_F_EXCL.
        return (r.header->nlmsg_flags & NLM_F_EXCL) ? -EEXIST : -EOPNOTSUPP;
    }
    nlattr* linkinfo[IFLA_INFO_MAX + 1] = {};
    if (r.tb[IFLA_LINKINFO]) {
        if (int err = parse_attributes(static_cast<std::uint8_t*>(nla_data(r.tb[IFLA_LINKINFO])),
                                       static_cast<std::size_t>(nla_len(r.tb[IFLA_LINKINFO])), linkinfo,
                                       IFLA_INFO_MAX))
            return err;
        if (linkinfo[IFLA_INFO_KIND] && !is_string(linkinfo[IFLA_INFO_KIND], 64))
            return -EINVAL;
    }
    if (!linkinfo[IFLA_INFO_KIND])
        return -EINVAL;
    const char* kind = static_cast<char*>(nla_data(linkinfo[IFLA_INFO_KIND]));
    rtnl_link_ops* ops = find_kind(kind);
    if (!ops) {
        // A module that registers its kind through rtnl_link_register takes this same lock, so
        // loading it with the lock held would deadlock. The lookup is then repeated, as the list
        // may have changed.
        rtnl_unlock();
        kernel::request_module(std::string("rtnl-link-") + kind);
        rtnl_lock();
        ops = find_kind(kind);
        if (!ops)
            return -EOPNOTSUPP;
    }
    // One slot more than maxtype, since types index the table from 0 to maxtype inclusive.
    std::vector<nlattr*> data_storage(ops->maxtype + 1);
    nlattr** data = nullptr;
    // Data stays null if the kind takes no attributes of its own or the message carries none, so
    // callbacks must accept null.
    if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
        if (int err = parse_attributes(static_cast<std::uint8_t*>(nla_data(linkinfo[IFLA_INFO_DATA])),
                                       static_cast<std::size_t>(nla_len(linkinfo[IFLA_INFO_DATA])),
                                       data_storage.data(), static_cast<int>(ops->maxtype)))
            return err;
        data = data_storage.data();
    }
    if (ops->validate) {
        if (int err = ops->validate(r.tb, data, nullptr))
            return err;
    }
    // Tested after validation, so a request with bad attributes gets the validation error even
    // without NLM_F_CREATE.
    if (!(r.header->nlmsg_flags & NLM_F_CREATE))
        return -ENODEV;
    return create_link(r, ops, data);
}

int del_link(link_request& r)
{
    net_device* dev = target_device(r);
    if (!dev)
        return -ENODEV;
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    // Devices that were not created through a link kind cannot be deleted this way.
    if (!ops)
        return -EOPNOTSUPP;
    // Removal has two steps: the device, with whatever else dellink adds, is queued here, then the
    // whole queue is unregistered at once.
    LIST_HEAD(doomed);
    if (ops->dellink)
        ops->dellink(dev, &doomed);
    else
        unregister_netdevice_queue(dev, &doomed);
    unregister_netdevice_many(&doomed);
    return 0;
}

} // namespace

namespace detail {

// Returns the list itself, so callers must hold the lock while they use it.
std::vector<net*>& all_nets()
{
    static std::vector<net*> nets{&init_net};
    return nets;
}

void assert_rtnl(const char* what)
{
    if (!holds(&rtnl_mutex.rtmutex))
        kernel::bug("%s called without the routing-netlink lock", what);
}

} // namespace detail

net* create_net(const std::string& name)
{
    auto* ns = new net{};
    INIT_LIST_HEAD(&ns->list);
    INIT_LIST_HEAD(&ns->dev_base_head);
    // Allocated by strdup, hence released with free and not delete in destroy_net.
    ns->name = strdup(name.c_str());
    rtnl_lock();
    detail::all_nets().push_back(ns);
    rtnl_unlock();
    return ns;
}

void destroy_net(net* ns)
{
    rtnl_lock();
    // All devices must be gone first, since they keep a pointer to their namespace.
    if (!list_empty(&ns->dev_base_head))
        kernel::bug("destroy_net: namespace %s still has devices", ns->name);
    std::erase(detail::all_nets(), ns);
    rtnl_unlock();
    std::free(const_cast<char*>(ns->name));
    delete ns;
}

int rtnl_request(net* ns, const std::vector<std::uint8_t>& message)
{
    constexpr std::size_t fixed = sizeof(nlmsghdr) + sizeof(ifinfomsg);
    if (message.size() < fixed)
        return -EINVAL;
    // The message is copied so that attributes are 4-byte aligned.
    std::vector<std::uint32_t> words((message.size() + 3) / 4);
    std::memcpy(words.data(), message.data(), message.size());
    auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
    link_request r{};
    r.ns = ns;
    r.header = reinterpret_cast<const nlmsghdr*>(bytes);
    r.ifm = reinterpret_cast<const ifinfomsg*>(bytes + sizeof(nlmsghdr));
    // The length in the header may be smaller than the message, and bytes beyond it are ignored.
    // The lower bound keeps the subtraction below from wrapping.
    if (r.header->nlmsg_len < fixed || r.header->nlmsg_len > message.size())
        return -EINVAL;
    if (int err = parse_attributes(bytes + fixed, r.header->nlmsg_len - fixed, r.tb, IFLA_MAX))
        return err;
    if (int err = check_policy(r.tb))
        return err;

    rtnl_lock();
    // Stands for message types other than link creation and deletion.
    int err = -EOPNOTSUPP;
    if (r.header->nlmsg_type == RTM_NEWLINK)
        err = new_link(r);
    else if (r.header->nlmsg_type == RTM_DELLINK)
        err = del_link(r);
    rtnl_unlock();
    return err;
}

bool link_kind_registered(const std::string& kind)
{
    rtnl_lock();
    bool found = find_kind(kind.c_str()) != nullptr;
    rtnl_unlock();
    return found;
}

} // namespace kernel

using namespace kernel;

extern "C" {

void rtnl_lock(void)
{
    mutex_lock(&rtnl_mutex);
}

void rtnl_unlock(void)
{
    mutex_unlock(&rtnl_mutex);
}

// For callers that already hold the lock. Both checks come before the list is touched, so a failed
// registration leaves nothing to undo.
int __rtnl_link_register(struct rtnl_link_ops* ops)
{
    detail::assert_rtnl("__rtnl_link_register");
    if (find_kind(ops->kind))
        return -EEXIST;
    if (int err = registration_fault())
        return err;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}

int rtnl_link_register(struct rtnl_link_ops* ops)
{
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

// Removes every device of the kind in every namespace, then the kind.
void __rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    detail::assert_rtnl("__rtnl_link_unregister");
    if (__atomic_load_n(&pernet_ops_rwsem.owner, __ATOMIC_RELAXED) != &detail::current_task())
        kernel::bug("__rtnl_link_unregister called without pernet_ops_rwsem held for writing");
    // Devices are only queued during the walk and unregistered after it, once per namespace,
    // because the walk follows the links of the list they are on.
    for (net* ns : detail::all_nets()) {
        LIST_HEAD(doomed);
        net_device* dev;
        list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
            if (dev->rtnl_link_ops != ops)
                continue;
            if (ops->dellink)
                ops->dellink(dev, &doomed);
            else
                unregister_netdevice_queue(dev, &doomed);
        }
        unregister_netdevice_many(&doomed);
    }
    // Last, so that the kind stays listed until its devices have been unregistered.
    list_del(&ops->list);
}

void rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    // The semaphore is taken before the mutex; code needing both must keep this order to avoid
    // deadlock.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

} // extern "C"
