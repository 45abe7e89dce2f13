/* Marks an export that its export list does not carry. */
#include <olvek/module.h>

int unlisted_export(void)
{
    return 1;
}
EXPORT_SYMBOL(unlisted_export);

static int bad_init(void)
{
    return 0;
}

module_init(bad_init);
MODULE_LICENSE("GPL");
