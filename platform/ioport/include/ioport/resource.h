/* The I/O port resource tree: which module holds which port range.
 *
 * A strict tree: a request is refused when the range is empty, wraps past
 * the top of the address type, leaves its parent's range or overlaps a range
 * already held; a release is refused unless it names exactly a range that is
 * held. Every refusal is recorded (ioport/tree.h is the test side). */
#pragma once

#include "olvek/types.h"

typedef u64 resource_size_t;

struct resource {
    resource_size_t start;
    resource_size_t end; /* inclusive */
    const char *name;
    unsigned long flags;
    struct resource *parent;
    struct resource *sibling; /* next held range of the same parent, in address order */
    struct resource *child;   /* first held range inside this one */
};

OLVEK_BEGIN_DECLS

/* The root of the port space, 0 to 0xFFFF. */
extern struct resource ioport_resource;

/* Reserves [start, start + n - 1] under parent for name; null when refused. */
struct resource *__request_region(struct resource *parent, resource_size_t start,
                                  resource_size_t n, const char *name, int flags);
/* Gives back a range that __request_region reserved with the same start and n. */
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);

OLVEK_END_DECLS
