/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: sysfs attributes and groups. */
#ifndef HOST_LINUX_SYSFS_H
#define HOST_LINUX_SYSFS_H

#include <linux/device.h>

#ifdef __cplusplus
extern "C" {
#endif

struct attribute {
	const char *name;
	umode_t mode;
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

#define __ATTR(_name, _mode, _show, _store)                                                    \
	{ .attr = { .name = #_name, .mode = (_mode) }, .show = (_show), .store = (_store) }

struct attribute_group {
	const char *name;
	/* The mode a file gets, 0 to leave it out; NULL keeps every file's own mode. */
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
	struct attribute **attrs;
};

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);

__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_SYSFS_H */
