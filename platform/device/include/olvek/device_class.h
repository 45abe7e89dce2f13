/* Device classes and their devices. A class names a directory of devices
 * ("/sys/class/NAME/DEVICE/"); every device of the class gets the files of
 * the class's default attribute groups when it is created, and loses them
 * when it is removed. Removal waits until no handler of its files runs. */
#pragma once

#include "olvek/device.h"
#include "olvek/sysfs.h"
#include "olvek/types.h"

struct module;
struct class_private;

struct device_class {
    const char *name;
    struct module *owner;
    /* Files of every device created from now on. */
    const struct attribute_group **dev_groups;
    struct class_private *p;
};

struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t count);
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
    struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) DEVICE_ATTR(_name, 0644, _name##_show, _name##_store)
#define DEVICE_ATTR_RO(_name) DEVICE_ATTR(_name, 0444, _name##_show, NULL)
#define DEVICE_ATTR_WO(_name) DEVICE_ATTR(_name, 0200, NULL, _name##_store)

OLVEK_BEGIN_DECLS
/* A class of owner; an error pointer when it cannot be made (-12, or
 * -17 when the name is taken). */
struct device_class *class_create(struct module *owner, const char *name);
void class_destroy(struct device_class *cls);

/* A device of cls with its driver data already set, so that its files
 * never see it without; an error pointer (-12, -17 when the name is taken
 * in the class). devt 0 makes no device node. */
__printf(5, 6) struct device *device_create(struct device_class *cls, struct device *parent,
                                            u32 devt, void *drvdata, const char *fmt, ...);
/* Removes the files (waiting for running handlers) and frees the device. */
void device_unregister(struct device *dev);
OLVEK_END_DECLS
