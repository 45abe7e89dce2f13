/* Attribute files of the device model. A plain attribute shows its value
 * into a zeroed page and takes written text NUL-terminated; a binary
 * attribute reads and writes bytes at a file offset. The mode bits are
 * enforced: a file without read bits cannot be read, one without write
 * bits cannot be written. */
#pragma once

#include "olvek/types.h"

typedef unsigned short umode_t;
typedef long ssize_t;
typedef s64 loff_t;

#define PAGE_SIZE 4096UL

struct device;
struct file;

struct attribute {
    const char *name;
    umode_t mode;
};

/* The file-tree object of a device, as binary attribute handlers get it. */
struct kobject {
    const char *name;
    struct device *dev;
};

static inline struct device *kobj_to_dev(struct kobject *kobj)
{
    return kobj->dev;
}

struct bin_attribute {
    struct attribute attr;
    /* Size the file reports, captured when the file is created. */
    size_t size;
    ssize_t (*read)(struct file *file, struct kobject *kobj, struct bin_attribute *attr,
                    char *buffer, loff_t offset, size_t count);
    ssize_t (*write)(struct file *file, struct kobject *kobj, struct bin_attribute *attr,
                     char *buffer, loff_t offset, size_t count);
};

/* Files created together in one directory: the object's own when name is
 * null, else a subdirectory of that name. */
struct attribute_group {
    const char *name;
    struct attribute **attrs;         /* null-terminated */
    struct bin_attribute **bin_attrs; /* null-terminated */
    /* Size of the n-th binary file for this object; without it, the
     * attribute's own size field. */
    size_t (*bin_size)(struct kobject *kobj, const struct bin_attribute *attr, int n);
};

#define __ATTR(_name, _mode, _show, _store) \
    { { #_name, (_mode) }, (_show), (_store) }

#define __BIN_ATTR(_name, _mode, _read, _write, _size) \
    { { #_name, (_mode) }, (_size), (_read), (_write) }

#define BIN_ATTR(_name, _mode, _read, _write, _size) \
    struct bin_attribute bin_attr_##_name = __BIN_ATTR(_name, _mode, _read, _write, _size)
