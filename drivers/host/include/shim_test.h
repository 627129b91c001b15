/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the host tests use of the kernel stand-in: they play the kernel's
 * part (bind and unbind the driver, read and write sysfs files and debugfs
 * files, set and read controls) and inject failures into kernel services.
 */
#ifndef CAMCOMMON_SHIM_TEST_H
#define CAMCOMMON_SHIM_TEST_H

#include "shim_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Failures the kernel services report on request. */
struct shim_faults {
	bool kzalloc;
	bool add_action;
	bool ctrl_handler_init;
	u32 ctrl_new_id;            /* id of a control whose creation fails */
	bool pads_init;
	bool async_register;
	bool hwmon;
	int debugfs_dir;            /* 0 works, 1 error value, 2 NULL */
	const char *sysfs_group;    /* name of a group whose creation fails */
	const char *gpio_con_id;    /* function name of a GPIO request that is refused */
};

extern struct shim_faults shim_faults;

/* Forgets every registration, the log, the GPIO trace and the faults. */
void shim_reset(void);

/* Kernel log: one line per message, "<level> <device>: <text>". */
const char *shim_log(void);
bool shim_log_contains(const char *text);
void shim_log_clear(void);

/* Binds a client as the I2C core does; a failed probe releases its devres. */
int shim_i2c_probe(struct i2c_driver *drv, struct i2c_client *client);
/* Unbinds: remove, then the device-managed resources are released. */
void shim_i2c_remove(struct i2c_driver *drv, struct i2c_client *client);
/* Runs and frees the device-managed resources of dev (newest first). */
void shim_devres_release(struct device *dev);
size_t shim_devres_count(const struct device *dev);

/* sysfs files of a device; NULL when the group or file does not exist. */
struct device_attribute *shim_sysfs_find(struct device *dev, const char *group, const char *name);
size_t shim_sysfs_group_count(struct device *dev);
/* The group names of dev in creation order, separated by spaces. */
const char *shim_sysfs_group_names(struct device *dev);
/* The file names of a group in their order, separated by spaces. */
const char *shim_sysfs_file_names(struct device *dev, const char *group);
ssize_t shim_sysfs_show(struct device *dev, const char *group, const char *name, char *buf);
/* Writes text (its length is the count) to a file. */
ssize_t shim_sysfs_store(struct device *dev, const char *group, const char *name, const char *text);

/* Reads a debugfs sequence file; answers the read function's result or -ENOENT. */
int shim_debugfs_read(const char *dir, const char *file, char *buf, size_t size);
bool shim_debugfs_dir_exists(const char *dir);

/* The last registered hwmon device and its chip description. */
struct device *shim_hwmon_device(void);
const struct hwmon_chip_info *shim_hwmon_chip(void);
const char *shim_hwmon_name(void);

/* Control access as the V4L2 control framework offers it to user space. */
struct v4l2_ctrl *shim_ctrl_find(struct v4l2_ctrl_handler *hdl, u32 id);
/* Clamps into the control's range (like the framework), then sets. */
int shim_ctrl_set(struct v4l2_ctrl_handler *hdl, u32 id, s32 value);
int shim_ctrl_get(struct v4l2_ctrl_handler *hdl, u32 id, s32 *value);

/* GPIO: a device-tree node's lines, the physical levels and the event trace. */
int shim_gpio_level(unsigned int gpio);
/* How a held line was set up: "<consumer name> in" or "<consumer name> out <level>"; "" when free. */
const char *shim_gpio_request(unsigned int gpio);
/* "gpio N=V" and "sleep US" events, separated by "; ". */
const char *shim_gpio_trace(void);

#ifdef __cplusplus
}
#endif

#endif /* CAMCOMMON_SHIM_TEST_H */
