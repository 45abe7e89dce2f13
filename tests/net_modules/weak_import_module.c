/* Weak imports that may load: one that nothing defines stays null, one
 * of a platform service binds to it as a strong import would. */
#include <olvek/module.h>
#include <olvek/slab.h>

#include "weak_import_module.h"

int olvek_service_nobody_provides(void) __attribute__((weak));
void kfree(const void *block) __attribute__((weak));

int weak_import_unprovided_is_null(void)
{
    return olvek_service_nobody_provides == 0;
}

int weak_import_service_is_bound(void)
{
    return kfree != 0;
}

EXPORT_SYMBOL(weak_import_unprovided_is_null);
EXPORT_SYMBOL(weak_import_service_is_bound);

static int weak_init(void)
{
    return 0;
}

static void weak_exit(void)
{
}

module_init(weak_init);
module_exit(weak_exit);
MODULE_LICENSE("GPL");
