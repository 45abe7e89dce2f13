/* Imports, weakly, a host C-library routine that is not lent to modules:
 * the loader must refuse it rather than let it bind to the host's. */
#include <olvek/module.h>

int getppid(void) __attribute__((weak));

int weak_host_import_value;

static int weak_init(void)
{
    weak_host_import_value = getppid ? getppid() : -1;
    return 0;
}

module_init(weak_init);
MODULE_LICENSE("GPL");
