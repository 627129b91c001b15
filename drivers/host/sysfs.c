// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: sysfs attribute groups, read and written by the tests. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Keeps a table of attribute groups by kernel object and plays user space's reads and writes on
// them. A driver creates and removes groups; the tests look a file up by group and name, then
// reach its show or store callback. Used slots stay packed at the front, so table order is
// creation order.
#define SHIM_MAX_GROUPS 16

static struct shim_group {
	struct kobject *kobj;
	const struct attribute_group *grp;
} shim_groups[SHIM_MAX_GROUPS];

// Refuses a second group of the same name on one object with -EEXIST, and a full table with
// -ENOMEM. Only the pointers are kept, so the group must outlive its registration.
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (shim_faults.sysfs_group && grp->name && !strcmp(shim_faults.sysfs_group, grp->name))
		return -ENOMEM;
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (shim_groups[i].kobj == kobj && shim_groups[i].grp->name && grp->name &&
		    !strcmp(shim_groups[i].grp->name, grp->name))
			return -EEXIST;
	}
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (!shim_groups[i].kobj) {
			shim_groups[i].kobj = kobj;
			shim_groups[i].grp = grp;
			return 0;
		}
	}
	return -ENOMEM;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (shim_groups[i].kobj == kobj && shim_groups[i].grp == grp) {
			/* keep the creation order of the others */
			memmove(&shim_groups[i], &shim_groups[i + 1],
				(SHIM_MAX_GROUPS - i - 1) * sizeof(shim_groups[0]));
			// After the shift the last slot may still repeat its old entry, so it is marked free.
			// Removing from slot 15 moves zero bytes and relies on this line alone.
			shim_groups[SHIM_MAX_GROUPS - 1].kobj = NULL;
			return;
		}
	}
}

static const struct attribute_group *shim_group_find(struct device *dev, const char *group)
{
	for (int i = 0; i < SHIM_MAX_GROUPS; i++)
		if (shim_groups[i].kobj == &dev->kobj && !strcmp(shim_groups[i].grp->name, group))
			return shim_groups[i].grp;
	return NULL;
}

/* Whether a file of a group exists, as sysfs decides it at group creation. */
static bool shim_attr_visible(struct device *dev, const struct attribute_group *grp, int n)
{
	// Asked anew at each lookup, so the answer follows the driver's present state. Without a
	// callback the file exists; of the returned mode only zero or non-zero matters.
	return !grp->is_visible || grp->is_visible(&dev->kobj, grp->attrs[n], n) != 0;
}

// Walks the NULL-terminated attrs array. The container_of step requires each attribute to be
// embedded in a device_attribute. A hidden file is answered like an absent one, with NULL.
struct device_attribute *shim_sysfs_find(struct device *dev, const char *group, const char *name)
{
	const struct attribute_group *grp = shim_group_find(dev, group);

	if (!grp)
		return NULL;
	for (int n = 0; grp->attrs[n]; n++)
		if (!strcmp(grp->attrs[n]->name, name) && shim_attr_visible(dev, grp, n))
			return container_of(grp->attrs[n], struct device_attribute, attr);
	return NULL;
}

size_t shim_sysfs_group_count(struct device *dev)
{
	size_t n = 0;

	for (int i = 0; i < SHIM_MAX_GROUPS; i++)
		n += shim_groups[i].kobj == &dev->kobj;
	return n;
}

const char *shim_sysfs_group_names(struct device *dev)
{
	// Static storage: the next call overwrites the result, so a caller who needs both must copy
	// the first.
	static char names[256];

	names[0] = '\0';
	for (int i = 0; i < SHIM_MAX_GROUPS; i++) {
		if (shim_groups[i].kobj != &dev->kobj)
			continue;
		if (names[0])
			strcat(names, " ");
		strcat(names, shim_groups[i].grp->name);
	}
	return names;
}

const char *shim_sysfs_file_names(struct device *dev, const char *group)
{
	static char names[512];
	const struct attribute_group *grp = shim_group_find(dev, group);

	names[0] = '\0';
	if (!grp)
		return names;
	for (int n = 0; grp->attrs[n]; n++) {
		if (!shim_attr_visible(dev, grp, n))
			continue;
		if (names[0])
			strcat(names, " ");
		strcat(names, grp->attrs[n]->name);
	}
	return names;
}

ssize_t shim_sysfs_show(struct device *dev, const char *group, const char *name, char *buf)
{
	struct device_attribute *attr = shim_sysfs_find(dev, group, name);

	if (!attr || !attr->show)
		return -EIO;
	// Clears a full page, so buf must have room for PAGE_SIZE bytes however short the text is.
	memset(buf, 0, PAGE_SIZE);
	return attr->show(dev, attr, buf);
}

ssize_t shim_sysfs_store(struct device *dev, const char *group, const char *name, const char *text)
{
	struct device_attribute *attr = shim_sysfs_find(dev, group, name);
	char page[PAGE_SIZE];
	size_t len = strlen(text);

	if (!attr || !attr->store)
		return -EIO;
	/* sysfs hands the store a NUL-terminated copy of what was written */
	if (len >= sizeof(page))
		return -EINVAL;
	// Copies the NUL as well, but the callback's count leaves it out: "12" copies three bytes and
	// passes 2.
	memcpy(page, text, len + 1);
	return attr->store(dev, attr, page, len);
}

// Drops the entries without calling the drivers; the groups themselves belong to their creators.
void shim_sysfs_reset(void)
{
	memset(shim_groups, 0, sizeof(shim_groups));
}
