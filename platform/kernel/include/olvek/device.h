/* The device record that device-prefixed messages name. The device-class
 * layer may use every field; the logging services read only the name. */
#pragma once

#include "olvek/types.h"

struct device_class;
struct device_type;
struct attribute_group;
struct device_private;

struct device {
    struct device *parent;
    struct device_private *p;
    /* Fallback name, which dev_name reports only while the name array is empty. */
    const char *init_name;
    const struct device_type *type;
    const struct device_class *dev_class; /* "class" is a C++ keyword */
    const struct attribute_group **groups;
    void (*release)(struct device *dev);
    void *driver_data;
    void *platform_data;
    u32 devt;
    /* Holds at most 63 characters and the terminating NUL. An empty first byte means that no name
       has been set. */
    char name[64];
};

/* Returns a pointer into the device or to a string it refers to, not a copy, so the text must not
   be used after the device is gone or renamed. With neither name set it yields the literal
   "(null)", so the result can go straight to a %s. */
static inline const char *dev_name(const struct device *dev)
{
    if (dev->name[0])
        return dev->name;
    return dev->init_name ? dev->init_name : "(null)";
}

static inline void *dev_get_drvdata(const struct device *dev)
{
    return dev->driver_data;
}

static inline void dev_set_drvdata(struct device *dev, void *data)
{
    dev->driver_data = data;
}

/* In __printf(2, 3) the format is argument 2 and its values start at argument 3, which lets the
   compiler check them. */
OLVEK_BEGIN_DECLS
__printf(2, 3) int dev_set_name(struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const struct device *dev, const char *fmt, ...);
OLVEK_END_DECLS

#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
