/* Interrupts of the local processor. Masking is tracked per task: a
 * sleeping lock or a sleeping allocation while masked stops the system. */
#pragma once

#include "olvek/types.h"

OLVEK_BEGIN_DECLS
void arch_local_irq_disable(void);
void arch_local_irq_enable(void);
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
OLVEK_END_DECLS

#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
