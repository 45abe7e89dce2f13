// The port resource tree seen from tests: what is held, what was refused.
#pragma once

#include "ioport/resource.h"

#include <string>
#include <vector>

namespace ioport {

// The port space's root. Test code reaches the tree through this rather
// than by naming ioport_resource: an executable that names it gets its own
// copy of the record through a copy relocation, and the loader would then
// find that copy, not the service library's, behind the name.
resource* root();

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

// Ranges held directly under parent (the root by default), in address order.
std::vector<held_range> held(const resource* parent);
std::vector<held_range> held();
std::vector<refusal> refusals();
void clear_refusals();

const char* refusal_name(refusal_kind kind);

} // namespace ioport
