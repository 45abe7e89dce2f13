// Malvex driver for boards made of nothing but Yorl parallel-I/O chips: each
// I/O base given at attach time becomes one digital-I/O subdevice, set up by
// the framework's Yorl-subdevice module. The driver holds the chips' port
// regions and gives them back at detach.

#include "ioport/resource.h"
#include "malvex/malvex.h"
#include "malvex/yorl_subdevice.h"
#include "olvek/device.h"
#include "olvek/errno.h"
#include "olvek/module.h"

namespace {

constexpr unsigned long YORL_PORT_COUNT = 4;

// Entries up to the first 0; the rest of the list is never read.
int count_bases(const malvex_devconfig* it)
{
    int n = 0;
    while (n < MALVEX_NDEVCONFOPTS && it->options[n] != 0)
        ++n;
    return n;
}

void release_chip_ports(unsigned long base)
{
    __release_region(&ioport_resource, base, YORL_PORT_COUNT);
}

int dev_yorl_attach(malvex_device* dev, malvex_devconfig* it)
{
    const int n = count_bases(it);
    if (n == 0) {
        _dev_warn(dev->class_dev, "no devices specified\n");
        return -EINVAL;
    }

    if (int ret = malvex_alloc_subdevices(dev, n))
        return ret;

    for (int i = 0; i < dev->n_subdevices; ++i) {
        malvex_subdevice* s = &dev->subdevices[i];
        // A negative option is widened with its sign, so the region request
        // sees it as a base near the top of the address type and refuses it.
        const auto base = static_cast<unsigned long>(static_cast<long>(it->options[i]));

        if (__malvex_request_region(dev, base, YORL_PORT_COUNT) != 0) {
            s->type = MALVEX_SUBD_UNUSED;
            continue;
        }
        if (int ret = subdev_yorl_init(dev, s, nullptr, base)) {
            // The subdevices before this one keep their regions: the
            // framework's detach after the failed attach releases them.
            release_chip_ports(base);
            s->type = MALVEX_SUBD_UNUSED;
            return ret;
        }
    }
    return 0;
}

void dev_yorl_detach(malvex_device* dev)
{
    for (int i = 0; i < dev->n_subdevices; ++i) {
        malvex_subdevice* s = &dev->subdevices[i];
        if (s->type != MALVEX_SUBD_UNUSED)
            release_chip_ports(subdev_yorl_regbase(s));
    }
}

malvex_driver dev_yorl_driver = {
    .next = nullptr,
    .driver_name = "yorl",
    .owner = THIS_MODULE,
    .attach = dev_yorl_attach,
    .detach = dev_yorl_detach,
    .auto_attach = nullptr,
    .num_names = 0,
    .board_name = nullptr,
    .offset = 0,
};

int dev_yorl_driver_init()
{
    return malvex_driver_register(&dev_yorl_driver);
}

void dev_yorl_driver_exit()
{
    malvex_driver_unregister(&dev_yorl_driver);
}

} // namespace

module_init(dev_yorl_driver_init);
module_exit(dev_yorl_driver_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Malvex driver for standalone Yorl devices");
MODULE_DEPENDS("malvex,malvex_yorl");
