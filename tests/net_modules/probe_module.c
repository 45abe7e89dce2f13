/* A module for the loader's tests: two integer parameters, an init result
 * chosen at load, one export, and one dynamic-debug call site. */
#include <olvek/module.h>
#include <olvek/netdevice.h>

#include "probe_module.h"

static int count = 1;
static int init_result;

module_param(count, int, 0444);
MODULE_PARM_DESC(count, "A number for the tests");
module_param(init_result, int, 0);

int probe_module_count(void)
{
    return count;
}

void probe_module_debug(int value)
{
    netdev_dbg(NULL, "probe debug %d\n", value);
}

EXPORT_SYMBOL(probe_module_count);
EXPORT_SYMBOL(probe_module_debug);

static int probe_init(void)
{
    return init_result;
}

static void probe_exit(void)
{
}

module_init(probe_init);
module_exit(probe_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Loader test module");
