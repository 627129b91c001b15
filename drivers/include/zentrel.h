/* SPDX-License-Identifier: GPL-2.0 */
/*
 * FPGA bus (zentrel): the part of its kernel interface that the motor module
 * relies on, with the requests of its device node (uapi/zentrel.h).
 */
#ifndef ZENTREL_H
#define ZENTREL_H

#include "uapi/zentrel.h"

#ifdef __KERNEL__
#include <linux/device.h>
#include <linux/module.h>

/* A device on the FPGA bus; drivers keep their data in dev's driver data. */
struct zentrel_device {
	struct device dev;
};

/* A driver of FPGA bus devices, matched through driver.of_match_table. */
struct zentrel_driver {
	struct module *owner;
	struct device_driver driver;
	int (*probe)(struct zentrel_device *zdev);
	int (*remove)(struct zentrel_device *zdev);
};

int __zentrel_register_driver(struct module *owner, struct zentrel_driver *drv);
int zentrel_unregister_driver(struct zentrel_driver *drv);

/*
 * Register access in one region of a bus device. 0: done; negative: error;
 * positive: a warning of the bus, the value read is still the result.
 */
int zentrel_read_u32_from_region(struct zentrel_device *zdev, int region, u32 offset, u32 *value);
int zentrel_write_u32_to_region(struct zentrel_device *zdev, int region, u32 offset, u32 value);

#define zentrel_register_driver(drv) __zentrel_register_driver(THIS_MODULE, drv)
#endif /* __KERNEL__ */

#endif /* ZENTREL_H */
