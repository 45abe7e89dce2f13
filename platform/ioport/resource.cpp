/*
 * Reserves port ranges as nodes of a tree: each parent keeps its held ranges in a linked sibling
 * list sorted by start, and ranges in one list do not overlap. A request passes its checks first
 * and links a new node last, so a refusal changes nothing but the log. A release looks only in the
 * list of the parent it is given. One mutex covers both tree and log, and the queries return
 * copies, which stay valid after later changes.
 */
#include "ioport/tree.h"

#include "olvek/printk.h"

#include <mutex>

namespace {

// A held range together with the copy of its owner's name: the requester's
// text need not outlive the reservation.
struct held_record : resource {
    std::string owner;
};

std::mutex tree_lock;
std::vector<ioport::refusal> refusal_log;

// Called with tree_lock held; a null name, as releases pass, is logged as an empty string.
void record(ioport::refusal_kind kind, resource_size_t start, resource_size_t n, const char* name)
{
    refusal_log.push_back({kind, start, n, name ? name : ""});
}

// The link that points at the first child starting after `start`, so that
// inserting there keeps the children in address order.
resource** insertion_link(resource* parent, resource_size_t start)
{
    resource** link = &parent->child;
    while (*link && (*link)->start < start)
        link = &(*link)->sibling;
    return link;
}

// Both ends are inclusive: with 0x3F8 to 0x3FF held, a request for 0x3FF to 0x400 overlaps, while
// 0x400 to 0x407 does not.
bool overlaps_child(const resource* parent, resource_size_t start, resource_size_t end)
{
    for (const resource* c = parent->child; c; c = c->sibling)
        if (c->start <= end && start <= c->end)
            return true;
    return false;
}

} // namespace

extern "C" {

resource ioport_resource = {0, 0xFFFF, "ports", 0, nullptr, nullptr, nullptr};

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n,
                           const char* name, int flags)
{
    std::lock_guard guard(tree_lock);
    // Zero has to be caught first, because n - 1 would wrap: start 0x10 would give end 0xF and be
    // logged as wraps.
    if (n == 0) {
        record(ioport::refusal_kind::empty, start, n, name);
        return nullptr;
    }
    const resource_size_t end = start + (n - 1);
    if (end < start) {
        record(ioport::refusal_kind::wraps, start, n, name);
        return nullptr;
    }
    if (start < parent->start || end > parent->end) {
        record(ioport::refusal_kind::outside_parent, start, n, name);
        return nullptr;
    }
    if (overlaps_child(parent, start, end)) {
        record(ioport::refusal_kind::overlap, start, n, name);
        return nullptr;
    }

    auto* held = new held_record{};
    held->owner = name ? name : "";
    held->start = start;
    held->end = end;
    held->name = held->owner.c_str();
    held->flags = static_cast<unsigned long>(flags);
    held->parent = parent;
    resource** link = insertion_link(parent, start);
    held->sibling = *link;
    *link = held;
    return held;
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n)
{
    std::lock_guard guard(tree_lock);
    const resource_size_t end = start + (n - 1);
    for (resource** link = &parent->child; *link; link = &(*link)->sibling) {
        resource* c = *link;
        // A range that still has children is not released, as their parent pointers would dangle;
        // that attempt is logged as not_held too.
        if (n != 0 && c->start == start && c->end == end && !c->child) {
            *link = c->sibling;
            // Nodes below a parent are created as held_record, and resource has no virtual
            // destructor, so the cast is needed to destroy owner.
            delete static_cast<held_record*>(c);
            return;
        }
    }
    record(ioport::refusal_kind::not_held, start, n, nullptr);
    pr_warn("ioport: release of %#llx+%llu, which is not held\n",
            static_cast<unsigned long long>(start), static_cast<unsigned long long>(n));
}

} // extern "C"

namespace ioport {

resource* root()
{
    return &ioport_resource;
}

std::vector<held_range> held()
{
    // Takes no lock itself, since the overload does and tree_lock is not recursive.
    return held(&ioport_resource);
}

std::vector<held_range> held(const resource* parent)
{
    std::lock_guard guard(tree_lock);
    std::vector<held_range> out;
    for (const resource* c = parent->child; c; c = c->sibling)
        out.push_back({c->start, c->end, c->name});
    return out;
}

std::vector<refusal> refusals()
{
    std::lock_guard guard(tree_lock);
    return refusal_log;
}

void clear_refusals()
{
    std::lock_guard guard(tree_lock);
    refusal_log.clear();
}

const char* refusal_name(refusal_kind kind)
{
    switch (kind) {
    case refusal_kind::empty: return "empty";
    case refusal_kind::wraps: return "wraps";
    case refusal_kind::outside_parent: return "outside parent";
    case refusal_kind::overlap: return "overlap";
    case refusal_kind::not_held: return "not held";
    }
    return "?";
}

} // namespace ioport
