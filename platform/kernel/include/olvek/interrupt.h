/* Interrupt lines. Handlers run in one thread per line; delivery is level
 * triggered: the handler runs again as long as the line stays asserted
 * and is enabled. */
#pragma once

#include "olvek/types.h"

typedef enum irqreturn {
    IRQ_NONE = 0,
    IRQ_HANDLED = 1,
    IRQ_WAKE_THREAD = 2,
} irqreturn_t;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQF_SHARED 0x00000080

OLVEK_BEGIN_DECLS
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev);
const void *free_irq(unsigned int irq, void *dev_id);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
OLVEK_END_DECLS

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                              const char *name, void *dev)
{
    return request_threaded_irq(irq, handler, 0, flags, name, dev);
}
