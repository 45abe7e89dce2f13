/* C2 ports: the records that a C2 bus driver hands to the "c2port" class
 * and gets back from it. */
#pragma once

#include "olvek/mutex.h"
#include "olvek/types.h"

struct device;

#define C2PORT_NAME_LEN 32

struct c2port_device;

/* Line operations of one pair of C2 lines, supplied by the bus driver.
 * The record belongs to the bus driver and must outlive the port. */
struct c2port_ops {
    u16 block_size; /* flash block size in bytes */
    u16 blocks_num; /* number of flash blocks */

    /* 1: the bus driver hands the lines to the port; 0: it takes them back. */
    void (*access)(struct c2port_device *dev, int status);
    /* Direction of C2D: 0 the host drives it, 1 the host releases it. */
    void (*c2d_dir)(struct c2port_device *dev, int dir);
    /* Level of C2D: non-zero means high. */
    int (*c2d_get)(struct c2port_device *dev);
    void (*c2d_set)(struct c2port_device *dev, int status);
    void (*c2ck_set)(struct c2port_device *dev, int status);
};

/* One registered port; owned by the class from registration to
 * unregistration. */
struct c2port_device {
    unsigned int access : 1;       /* the lines are handed to the port */
    unsigned int flash_access : 1; /* flash programming is enabled */

    int id;
    char name[C2PORT_NAME_LEN];
    struct c2port_ops *ops;
    struct mutex mutex; /* serialises every transaction on the port */

    struct device *dev; /* class device; its driver data points back here */

    void *private_data; /* the bus driver's; the class leaves it null */
};

OLVEK_BEGIN_DECLS
struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops, void *devdata);
void c2port_device_unregister(struct c2port_device *c2dev);
OLVEK_END_DECLS
