/* The "c2port" device class: one class device per registered port, whose
 * attribute files let user space hand the lines to the port, reset the
 * target, read its identification and program its flash. */
#include "c2port.h"
#include "wire.h"

#include "olvek/device_class.h"
#include "olvek/err.h"
#include "olvek/errno.h"
#include "olvek/idr.h"
#include "olvek/module.h"
#include "olvek/mutex.h"
#include "olvek/printk.h"
#include "olvek/slab.h"
#include "olvek/spinlock.h"
#include "olvek/string.h"

/* Bus drivers are built against this record apart from the class. */
static_assert(offsetof(c2port_device, id) == 4);
static_assert(offsetof(c2port_device, name) == 8);
// The name fills bytes 8 to 39, so changing C2PORT_NAME_LEN moves ops and all fields after it and
// breaks separately built bus drivers.
static_assert(offsetof(c2port_device, ops) == 40);
static_assert(offsetof(c2port_device, mutex) == 48);
static_assert(offsetof(c2port_device, dev) == 80);
static_assert(offsetof(c2port_device, private_data) == 88);
// The two 16-bit sizes take 4 bytes and padding fills up to 8; five 8-byte pointers then follow,
// which puts the last one, c2ck_set, at 40.
static_assert(offsetof(c2port_ops, access) == 8);
static_assert(offsetof(c2port_ops, c2ck_set) == 40);

#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"

namespace {

// Held around each insertion into and removal from c2port_idr, since ports may come and go
// concurrently.
DEFINE_SPINLOCK(c2port_idr_lock);
DEFINE_IDR(c2port_idr);

device_class *c2port_class;

// Handlers may run before registration has finished, so they depend on device_create having stored
// the record as driver data itself.
c2port_device *port_of(device *dev)
{
    return static_cast<c2port_device *>(dev_get_drvdata(dev));
}

// Reads the flags without the mutex, which is enough for showing a momentary value; code about to
// drive the lines goes through lock_port instead.
bool has_flag(const c2port_device *c2dev, unsigned int flag)
{
    return (c2port_flags(c2dev) & flag) != 0;
}

/* The flags are tested before the mutex to refuse at once, and again
 * under it: "access" 0 may have taken the lines back while this handler
 * waited. On success the mutex is held. */
bool lock_port(c2port_device *c2dev, bool need_flash_access)
{
    // Flash handlers need both bits, because writing 0 to "access" clears only the access flag and
    // leaves flash_access as it was.
    const unsigned int needed =
        c2port_flag_access | (need_flash_access ? c2port_flag_flash_access : 0u);
    if ((c2port_flags(c2dev) & needed) != needed)
        return false;
    mutex_lock(&c2dev->mutex);
    if ((c2port_flags(c2dev) & needed) == needed)
        return true;
    // A refusal leaves the mutex free, so callers must return without unlocking it.
    mutex_unlock(&c2dev->mutex);
    return false;
}

// Success needs one converted number: "1\n" gives 1, while "abc" or an empty write gives -EINVAL.
// Text after the number is not looked at.
ssize_t parse_status(const char *buf, int *status)
{
    return sscanf(buf, "%d", status) == 1 ? 0 : -EINVAL;
}

/* Plain fields. */

ssize_t c2port_show_name(device *dev, device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", port_of(dev)->name);
}

ssize_t c2port_show_flash_blocks_num(device *dev, device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->ops->blocks_num);
}

ssize_t c2port_show_flash_block_size(device *dev, device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", port_of(dev)->ops->block_size);
}

ssize_t c2port_show_flash_size(device *dev, device_attribute *, char *buf)
{
    // The full product of both fields, which can be larger than the size of "flash_data", as that
    // one is capped to what wire addresses reach.
    return sprintf(buf, "%u\n", c2port_flash_size(port_of(dev)));
}

/* Line hand-over. */

ssize_t access_show(device *dev, device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", has_flag(port_of(dev), c2port_flag_access));
}

// Takes the mutex directly instead of through lock_port, which would refuse as long as the access
// flag is clear and so make it impossible ever to set it.
ssize_t access_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    c2port_device *c2dev = port_of(dev);
    c2port_ops *ops = c2dev->ops;
    int status;
    ssize_t ret = parse_status(buf, &status);
    if (ret < 0)
        return ret;

    // Any non-zero number counts as on, so 5 or -1 reaches the bus driver as exactly 1.
    const bool on = status != 0;
    mutex_lock(&c2dev->mutex);
    // The flag changes under the mutex, so a handler already waiting in lock_port finds the new
    // value at its second test and backs off after a 0.
    c2port_set_flag(c2dev, c2port_flag_access, on);
    /* The clock idles high before the lines are handed over. */
    if (on)
        ops->c2ck_set(c2dev, 1);
    ops->access(c2dev, on);
    // A frame starts with a strobe while C2D is released, so the port begins in that state. After
    // a hand-back the lines are no longer the port's to touch.
    if (on)
        ops->c2d_dir(c2dev, 1);
    mutex_unlock(&c2dev->mutex);
    return ssize_t(count);
}

// The written text is ignored; any write resets the target.
ssize_t c2port_store_reset(device *dev, device_attribute *, const char *, size_t count)
{
    c2port_device *c2dev = port_of(dev);
    if (!lock_port(c2dev, false))
        return -EBUSY;
    c2port_reset(c2dev);
    // Cleared before the mutex is dropped, so no flash handler can slip in after the reset; they
    // answer -EBUSY until "flash_access" is written again.
    c2port_set_flag(c2dev, c2port_flag_flash_access, false);
    mutex_unlock(&c2dev->mutex);
    return ssize_t(count);
}

/* Identification. */

ssize_t show_id(device *dev, char *buf, ssize_t (*read_id)(c2port_device *, char *))
{
    c2port_device *c2dev = port_of(dev);
    if (!lock_port(c2dev, false))
        return -EBUSY;
    // The read selects a register with one frame and fetches its value with another. The mutex
    // must span both, or another handler could select a different register in between.
    ssize_t ret = read_id(c2dev, buf);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0)
        dev_err(dev, "cannot read from %s\n", c2dev->name);
    return ret;
}

ssize_t c2port_show_dev_id(device *dev, device_attribute *, char *buf)
{
    return show_id(dev, buf, __c2port_show_dev_id);
}

ssize_t c2port_show_rev_id(device *dev, device_attribute *, char *buf)
{
    return show_id(dev, buf, __c2port_show_rev_id);
}

/* Flash programming. */

ssize_t c2port_show_flash_access(device *dev, device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", has_flag(port_of(dev), c2port_flag_flash_access));
}

ssize_t c2port_store_flash_access(device *dev, device_attribute *, const char *buf,
                                  size_t count)
{
    c2port_device *c2dev = port_of(dev);
    int status;
    ssize_t ret = parse_status(buf, &status);
    if (ret < 0)
        return ret;

    mutex_lock(&c2dev->mutex);
    // The access flag is checked inside this call, already under the mutex, so one test is enough.
    // Status 0 only clears the flash flag and sends nothing; any other value also sends the enable
    // sequence and waits 25 ms.
    ret = __c2port_store_flash_access(c2dev, status);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
        return ret;
    }
    return ssize_t(count);
}

ssize_t c2port_store_flash_erase(device *dev, device_attribute *, const char *, size_t count)
{
    c2port_device *c2dev = port_of(dev);
    if (!lock_port(c2dev, true))
        return -EBUSY;
    // Returns only once the target reports the end of the erase or the poll gives up, so other
    // transactions on this port can wait here for a long time.
    int ret = __c2port_write_flash_erase(c2dev);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        dev_err(dev, "cannot erase %s flash\n", c2dev->name);
        return ret;
    }
    return ssize_t(count);
}

ssize_t c2port_read_flash_data(file *, kobject *kobj, bin_attribute *, char *buffer,
                               loff_t offset, size_t count)
{
    device *dev = kobj_to_dev(kobj);
    c2port_device *c2dev = port_of(dev);
    if (!lock_port(c2dev, true))
        return -EBUSY;
    // Moves at most c2_max_transfer bytes per call, so a larger read comes back short and the
    // reader continues at the next offset. At the end of the addressable flash it returns 0, which
    // ends the file.
    ssize_t ret = __c2port_read_flash_data(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0)
        dev_err(dev, "cannot read %s flash\n", c2dev->name);
    return ret;
}

ssize_t c2port_write_flash_data(file *, kobject *kobj, bin_attribute *, char *buffer,
                                loff_t offset, size_t count)
{
    device *dev = kobj_to_dev(kobj);
    c2port_device *c2dev = port_of(dev);
    if (!lock_port(c2dev, true))
        return -EBUSY;
    // May also take fewer than count bytes, leaving the rest to the caller's next write. Unlike a
    // read, a start at or past the end fails with -EINVAL.
    ssize_t ret = __c2port_write_flash_data(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0)
        dev_err(dev, "cannot write %s flash\n", c2dev->name);
    return ret;
}

/* Each port's "flash_data" has the size of that port's flash, as far as
 * wire addresses reach it; the size is taken from the port itself, so
 * concurrent registrations cannot publish each other's. */
size_t c2port_flash_data_size(kobject *kobj, const bin_attribute *, int)
{
    return c2port_addressable_flash(port_of(kobj_to_dev(kobj)));
}

DEVICE_ATTR(name, 0444, c2port_show_name, NULL);
DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, NULL);
DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, NULL);
DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, NULL);
// This macro finds its handlers by name, so access_show and access_store must keep their names.
DEVICE_ATTR_RW(access);
DEVICE_ATTR(reset, 0200, NULL, c2port_store_reset);
DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, NULL);
DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, NULL);
DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
DEVICE_ATTR(flash_erase, 0200, NULL, c2port_store_flash_erase);

attribute *c2port_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    NULL,
};

// The 0 is only a placeholder; c2port_flash_data_size supplies the size for each port.
BIN_ATTR(flash_data, 0644, c2port_read_flash_data, c2port_write_flash_data, 0);

bin_attribute *c2port_bin_attrs[] = {
    &bin_attr_flash_data,
    NULL,
};

// Filled by position, so the entries must stay in the order of attribute_group's fields.
const attribute_group c2port_group = {
    NULL,
    c2port_attrs,
    c2port_bin_attrs,
    c2port_flash_data_size,
};

const attribute_group *c2port_groups[] = {
    &c2port_group,
    NULL,
};

int c2port_init(void)
{
    printk(KERN_INFO "Silicon Labs C2 port support v. " DRIVER_VERSION);

    c2port_class = class_create(THIS_MODULE, DRIVER_NAME);
    if (IS_ERR(c2port_class)) {
        printk(KERN_ERR "c2port: failed to allocate class\n");
        return int(PTR_ERR(c2port_class));
    }
    // Must be set before the first port is registered, because device_create makes the files from
    // these groups.
    c2port_class->dev_groups = c2port_groups;
    return 0;
}

void c2port_exit(void)
{
    class_destroy(c2port_class);
}

} // namespace

/* The flag word: the record's first unsigned int, which holds both
 * one-bit fields. */
unsigned int c2port_flags(const c2port_device *c2dev)
{
    // Atomic because show handlers read the word while a store handler may be changing it. Relaxed
    // order suffices, as the mutex orders the transactions themselves.
    return __atomic_load_n(reinterpret_cast<const unsigned int *>(c2dev), __ATOMIC_RELAXED);
}

// Changes the given bits in one atomic step and keeps the others, which a plain bit-field write
// would not guarantee. The flag argument may combine several bits, as registration does.
void c2port_set_flag(c2port_device *c2dev, unsigned int flag, bool on)
{
    auto *word = reinterpret_cast<unsigned int *>(c2dev);
    if (on)
        __atomic_fetch_or(word, flag, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(word, ~flag, __ATOMIC_RELAXED);
}

/* Ports are registered by bus drivers. */

c2port_device *c2port_device_register(char *name, c2port_ops *ops, void *devdata)
{
    (void)devdata;
    // The wire code calls all five operations without testing them, so a record lacking one is
    // refused here.
    if (!ops || !ops->access || !ops->c2d_dir || !ops->c2ck_set || !ops->c2d_get ||
        !ops->c2d_set)
        return static_cast<c2port_device *>(ERR_PTR(-EINVAL));

    auto *c2dev = static_cast<c2port_device *>(kzalloc(sizeof(c2port_device), GFP_KERNEL));
    if (!c2dev)
        return static_cast<c2port_device *>(ERR_PTR(-ENOMEM));

    // Memory is set aside while sleeping is still allowed, because idr_alloc runs under a spinlock
    // and may not wait for it.
    idr_preload(GFP_KERNEL);
    spin_lock(&c2port_idr_lock);
    // Start 0 and end 0 mean the lowest free id with no upper bound set here, so the first port
    // becomes "c2port0".
    int ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
    spin_unlock(&c2port_idr_lock);
    idr_preload_end();
    if (ret < 0) {
        kfree(c2dev);
        return static_cast<c2port_device *>(ERR_PTR(ret));
    }
    c2dev->id = ret;

    /* The files can be used as soon as the device exists, so the record is
     * complete before it is created. */
    strscpy(c2dev->name, name, sizeof(c2dev->name));
    c2dev->ops = ops;
    mutex_init(&c2dev->mutex);
    /* A new port leaves the lines to the bus driver. */
    c2port_set_flag(c2dev, c2port_flag_access | c2port_flag_flash_access, false);
    // The bus driver's callback runs before the class device exists, so it must not use
    // c2dev->dev, which is still null.
    ops->access(c2dev, 0);

    device *dev = device_create(c2port_class, NULL, 0, c2dev, "c2port%d", c2dev->id);
    if (IS_ERR(dev)) {
        ret = int(PTR_ERR(dev));
        // The id is withdrawn before the record is freed, so the table never points to freed
        // memory.
        spin_lock(&c2port_idr_lock);
        idr_remove(&c2port_idr, c2dev->id);
        spin_unlock(&c2port_idr_lock);
        kfree(c2dev);
        return static_cast<c2port_device *>(ERR_PTR(ret));
    }
    // The files are already live at this point, so handlers use the device they are given and not
    // this field.
    c2dev->dev = dev;
    dev_set_drvdata(dev, c2dev);

    dev_info(dev, "C2 port %s added\n", name);
    dev_info(dev, "%s flash has %d blocks x %d bytes (%u bytes total)\n", name, ops->blocks_num,
             ops->block_size, c2port_flash_size(c2dev));
    return c2dev;
}
EXPORT_SYMBOL(c2port_device_register);

void c2port_device_unregister(c2port_device *c2dev)
{
    // Null is accepted, but a failed registration returns an error pointer, which is not null and
    // must not be passed here.
    if (!c2dev)
        return;
    dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);

    /* The device goes first: until it is gone its name is taken, so its id
     * must not be handed out again; and once it is gone no handler runs. */
    device_unregister(c2dev->dev);
    spin_lock(&c2port_idr_lock);
    idr_remove(&c2port_idr, c2dev->id);
    spin_unlock(&c2port_idr_lock);
    kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

module_init(c2port_init);
module_exit(c2port_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
