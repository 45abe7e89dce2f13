// The id allocator: a list of entries in id order. Small id sets are all
// its users have, so a list is enough; the lowest free id is the first gap.
#include "olvek/idr.h"

#include <climits>

#include "kernel/memory.h"
#include "olvek/errno.h"
#include "olvek/slab.h"

struct idr_entry {
    idr_entry* next;
    unsigned long id;
    void* ptr;
};

namespace {
// What idr_preload set aside for the calling task.
thread_local idr_entry* preloaded;
} // namespace

extern "C" {

void idr_preload(gfp_t gfp)
{
    if (!preloaded)
        preloaded = static_cast<idr_entry*>(__kmalloc(sizeof(idr_entry), gfp));
}

void idr_preload_end(void)
{
    kfree(preloaded);
    preloaded = nullptr;
}

int idr_alloc(idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
    if (start < 0)
        return -EINVAL;
    if (int err = kernel::registration_fault())
        return err;
    unsigned long limit = end > 0 ? static_cast<unsigned long>(end) : static_cast<unsigned long>(INT_MAX) + 1;

    idr_entry** link = &idr->head;
    unsigned long id = unsigned(start);
    while (*link && (*link)->id < id)
        link = &(*link)->next;
    for (; *link && (*link)->id == id; link = &(*link)->next)
        ++id;
    if (id >= limit)
        return -ENOSPC;

    idr_entry* entry = preloaded;
    if (entry)
        preloaded = nullptr;
    else
        entry = static_cast<idr_entry*>(__kmalloc(sizeof(idr_entry), gfp));
    if (!entry)
        return -ENOMEM;
    *entry = idr_entry{*link, id, ptr};
    *link = entry;
    return int(id);
}

void* idr_remove(idr* idr, unsigned long id)
{
    for (idr_entry** link = &idr->head; *link; link = &(*link)->next) {
        if ((*link)->id != id)
            continue;
        idr_entry* entry = *link;
        void* ptr = entry->ptr;
        *link = entry->next;
        kfree(entry);
        return ptr;
    }
    return nullptr;
}

void* idr_find(const idr* idr, unsigned long id)
{
    for (const idr_entry* e = idr->head; e; e = e->next)
        if (e->id == id)
            return e->ptr;
    return nullptr;
}

} // extern "C"
