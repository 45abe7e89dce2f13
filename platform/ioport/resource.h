// The I/O port resource tree: which module holds which port range.
//
// A strict tree: a request is refused when the range is empty, wraps past
// the top of the address type, leaves its parent's range or overlaps a range
// already held; a release is refused unless it names exactly a range that is
// held. Every refusal is recorded so that tests can see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {

using resource_size_t = std::uint64_t;

struct resource {
    resource_size_t start;
    resource_size_t end; // inclusive
    const char* name;
    unsigned long flags;
    resource* parent;
    resource* sibling; // next held range of the same parent, in address order
    resource* child;   // first held range inside this one
};

// The root of the port space, 0 to 0xFFFF.
extern resource ioport_resource;

// Reserves [start, start + n - 1] under parent for name; null when refused.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n,
                           const char* name, int flags);
// Gives back a range that __request_region reserved with the same start and n.
void __release_region(resource* parent, resource_size_t start, resource_size_t n);

} // extern "C"

namespace ioport {

enum class refusal_kind {
    empty,          // request of 0 ports
    wraps,          // start + n - 1 passes the top of the address type
    outside_parent, // the range leaves the parent's range
    overlap,        // part of the range is already held
    not_held,       // release of a range that no request reserved
};

struct refusal {
    refusal_kind kind;
    resource_size_t start;
    resource_size_t n;
    std::string name; // requester's name; empty for releases
    bool operator==(const refusal&) const = default;
};

struct held_range {
    resource_size_t start;
    resource_size_t end;
    std::string name;
    bool operator==(const held_range&) const = default;
};

// Ranges held directly under parent, in address order.
std::vector<held_range> held(const resource* parent = &ioport_resource);
std::vector<refusal> refusals();
void clear_refusals();

const char* refusal_name(refusal_kind kind);

} // namespace ioport
