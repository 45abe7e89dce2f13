/* Imports a host C-library routine that is no platform service. */
#include <olvek/module.h>

int getpid(void);

int bad_import_value;

static int bad_init(void)
{
    bad_import_value = getpid();
    return 0;
}

module_init(bad_init);
MODULE_LICENSE("GPL");
