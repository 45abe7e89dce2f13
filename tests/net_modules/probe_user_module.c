/* Calls an export of the probe module; built against its interface as it
 * stands, or (as the stale user) against an earlier one. Its init fails
 * unless the probe module's count is the expected one. */
#include <olvek/module.h>

#include "probe_module.h"

static int expect;
module_param(expect, int, 0);

static int user_init(void)
{
#ifdef PROBE_MODULE_EARLIER_INTERFACE
    int seen = (int)probe_module_count(0);
#else
    int seen = probe_module_count();
#endif
    return seen == expect ? 0 : -22;
}

static void user_exit(void)
{
}

module_init(user_init);
module_exit(user_exit);
MODULE_LICENSE("GPL");
MODULE_DEPENDS("probe_module");
