/* What the loader's probe module exports. PROBE_MODULE_EARLIER_INTERFACE
 * gives the interface as an earlier build of the module had it, for a
 * module built against that one. */
#pragma once

#include <olvek/types.h>

OLVEK_BEGIN_DECLS
#ifdef PROBE_MODULE_EARLIER_INTERFACE
long probe_module_count(int which);
#else
int probe_module_count(void);
#endif
void probe_module_debug(int value);
OLVEK_END_DECLS
