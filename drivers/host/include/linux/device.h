/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: devices, their log and their device-managed resources. */
#ifndef HOST_LINUX_DEVICE_H
#define HOST_LINUX_DEVICE_H

#include <linux/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Describes a device, its node and the calls that log for it or tie resources to it. The device
   structure is embedded in others, such as I2C clients, and its address identifies the owner of
   managed resources. Its driver_data slot carries the driver's own state between callbacks. */
struct kobject {
	const char *name;
};

struct shim_gpio_prop {
	const char *name;
	int gpio;
};

struct device_node {
	const char *name;
	/* Entries with a NULL name are skipped in the lookup, so fewer than four may be filled. */
	struct shim_gpio_prop props[4];
};

struct device {
	struct kobject kobj;
	struct device *parent;
	struct device_node *of_node;
	void *driver_data;
	char name[48];
};

/* The kobject must be the one embedded in a struct device; a separate one would give a wrong
   address. */
#define kobj_to_dev(k) container_of(k, struct device, kobj)

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline const char *dev_name(const struct device *dev) { return dev->name; }

__printf(3, 4) void shim_dev_log(const struct device *dev, const char *level, const char *fmt, ...);
#define dev_err(dev, ...) shim_dev_log(dev, "err", __VA_ARGS__)
#define dev_warn(dev, ...) shim_dev_log(dev, "warn", __VA_ARGS__)
#define dev_info(dev, ...) shim_dev_log(dev, "info", __VA_ARGS__)
#define dev_dbg(dev, ...) shim_dev_log(dev, "dbg", __VA_ARGS__)

void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, const void *p);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_DEVICE_H */
