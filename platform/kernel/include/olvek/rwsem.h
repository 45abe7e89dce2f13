/* Read-write semaphores: many readers or one writer, both may sleep. */
#pragma once

#include "olvek/types.h"

struct rw_semaphore {
    long count; /* readers, or -1 while a writer holds it */
    void *owner; /* the writer */
    const char *name;
};

OLVEK_BEGIN_DECLS
void down_read(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
OLVEK_END_DECLS
