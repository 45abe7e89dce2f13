// Stand-in for the Malvex data-acquisition core (`malvex`): keeps the list
// of registered drivers, attaches devices to them by name, gives them their
// subdevice records and reserves port regions for them.
//
// A failed attach is followed by the driver's detach, exactly as a
// successful one is, so that a driver releases what it took either way.

#include "malvex/malvex.h"

#include "ioport/resource.h"
#include "olvek/device.h"
#include "olvek/errno.h"
#include "olvek/module.h"
#include "olvek/mutex.h"
#include "olvek/slab.h"

#include <cstring>

namespace {

constexpr int MALVEX_MAX_SUBDEVICES = 32;
constexpr int MALVEX_MAX_DEVICES = 16;

// Both lists change only under core_lock; attach and detach run under it
// too, so a driver never sees them concurrently with its unregistration.
DEFINE_MUTEX(core_lock);
malvex_driver* registered_drivers;

// A device and the platform record its messages are reported against.
struct device_slot {
    malvex_device dev;
    device class_dev;
};
device_slot* devices[MALVEX_MAX_DEVICES];

malvex_attach_observer attach_observer;
void* attach_observer_context;

bool is_registered(const malvex_driver* driver)
{
    for (const malvex_driver* d = registered_drivers; d; d = d->next)
        if (d == driver)
            return true;
    return false;
}

malvex_driver* driver_named(const char* name)
{
    for (malvex_driver* d = registered_drivers; d; d = d->next)
        if (std::strncmp(d->driver_name, name, MALVEX_NAMELEN) == 0)
            return d;
    return nullptr;
}

// Frees what the framework gave the device for its attach and forgets the
// driver: the subdevice records and whatever a subdevice module hung on them.
void release_attachment(malvex_device* dev)
{
    for (int i = 0; i < dev->n_subdevices; ++i)
        kfree(dev->subdevices[i].private_data);
    kfree(dev->subdevices);
    dev->subdevices = nullptr;
    dev->n_subdevices = 0;
    dev->driver = nullptr;
    dev->board_name = nullptr;
    dev->attached = false;
}

void detach_locked(malvex_device* dev)
{
    if (!dev->attached)
        return;
    dev->driver->detach(dev);
    release_attachment(dev);
}

} // namespace

extern "C" {

int malvex_driver_register(malvex_driver* driver)
{
    mutex_lock(&core_lock);
    int ret = 0;
    if (!driver->driver_name || !driver->attach || !driver->detach)
        ret = -EINVAL;
    else if (is_registered(driver) || driver_named(driver->driver_name))
        ret = -EBUSY;
    else {
        driver->next = registered_drivers;
        registered_drivers = driver;
    }
    mutex_unlock(&core_lock);
    return ret;
}

void malvex_driver_unregister(malvex_driver* driver)
{
    mutex_lock(&core_lock);
    for (device_slot* slot : devices) {
        malvex_device* dev = slot ? &slot->dev : nullptr;
        if (dev && dev->attached && dev->driver == driver) {
            _dev_warn(dev->class_dev, "detaching: driver \"%s\" is going away\n", driver->driver_name);
            detach_locked(dev);
        }
    }
    for (malvex_driver** link = &registered_drivers; *link; link = &(*link)->next) {
        if (*link == driver) {
            *link = driver->next;
            break;
        }
    }
    driver->next = nullptr;
    mutex_unlock(&core_lock);
}

int malvex_alloc_subdevices(malvex_device* dev, int n)
{
    if (n < 1 || n > MALVEX_MAX_SUBDEVICES)
        return -EINVAL;
    if (dev->subdevices)
        return -EBUSY;
    auto* subdevices = static_cast<malvex_subdevice*>(kzalloc(sizeof(malvex_subdevice) * n, GFP_KERNEL));
    if (!subdevices)
        return -ENOMEM;
    for (int i = 0; i < n; ++i) {
        subdevices[i].device = dev;
        subdevices[i].index = i;
        subdevices[i].type = MALVEX_SUBD_UNUSED;
    }
    dev->subdevices = subdevices;
    dev->n_subdevices = n;
    return 0;
}

int __malvex_request_region(malvex_device* dev, unsigned long start, unsigned long len)
{
    if (!__request_region(&ioport_resource, start, len, dev->board_name, 0)) {
        _dev_warn(dev->class_dev, "I/O port range %#lx+%lu is busy or invalid\n", start, len);
        return -EIO;
    }
    return 0;
}

malvex_device* malvex_device_create()
{
    mutex_lock(&core_lock);
    malvex_device* dev = nullptr;
    for (int minor = 0; minor < MALVEX_MAX_DEVICES; ++minor) {
        if (devices[minor])
            continue;
        auto* slot = static_cast<device_slot*>(kzalloc(sizeof(device_slot), GFP_KERNEL));
        if (slot) {
            dev_set_name(&slot->class_dev, "malvex%d", minor);
            slot->dev.minor = minor;
            slot->dev.class_dev = &slot->class_dev;
            devices[minor] = slot;
            dev = &slot->dev;
        }
        break;
    }
    mutex_unlock(&core_lock);
    return dev;
}

int malvex_device_attach(malvex_device* dev, malvex_devconfig* it)
{
    mutex_lock(&core_lock);
    int ret = 0;
    malvex_driver* driver = dev->attached ? nullptr : driver_named(it->board_name);
    if (dev->attached)
        ret = -EBUSY;
    else if (!driver)
        ret = -EIO;
    else {
        dev->driver = driver;
        dev->board_name = driver->driver_name;
        ret = driver->attach(dev, it);
        if (attach_observer)
            attach_observer(dev, ret, attach_observer_context);
        if (ret == 0)
            dev->attached = true;
        else {
            driver->detach(dev);
            release_attachment(dev);
        }
    }
    mutex_unlock(&core_lock);
    return ret;
}

void malvex_device_detach(malvex_device* dev)
{
    mutex_lock(&core_lock);
    detach_locked(dev);
    mutex_unlock(&core_lock);
}

void malvex_device_destroy(malvex_device* dev)
{
    mutex_lock(&core_lock);
    detach_locked(dev);
    device_slot* slot = devices[dev->minor];
    devices[dev->minor] = nullptr;
    kfree(slot);
    mutex_unlock(&core_lock);
}

void malvex_set_attach_observer(malvex_attach_observer observer, void* context)
{
    mutex_lock(&core_lock);
    attach_observer = observer;
    attach_observer_context = context;
    mutex_unlock(&core_lock);
}

} // extern "C"

namespace {

int malvex_core_init()
{
    return 0;
}

// Drivers cannot outlive the core (they import from it); devices that user
// space left behind go with it.
void malvex_core_exit()
{
    for (device_slot* slot : devices)
        if (slot)
            malvex_device_destroy(&slot->dev);
}

} // namespace

module_init(malvex_core_init);
module_exit(malvex_core_exit);

EXPORT_SYMBOL(malvex_driver_register);
EXPORT_SYMBOL(malvex_driver_unregister);
EXPORT_SYMBOL(malvex_alloc_subdevices);
EXPORT_SYMBOL(__malvex_request_region);
EXPORT_SYMBOL(malvex_device_create);
EXPORT_SYMBOL(malvex_device_attach);
EXPORT_SYMBOL(malvex_device_detach);
EXPORT_SYMBOL(malvex_device_destroy);
EXPORT_SYMBOL(malvex_set_attach_observer);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Malvex data-acquisition core (stand-in)");
