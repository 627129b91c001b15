// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: the hwmon device registration. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Holds a single hwmon device in static storage, together with the chip info and name it was
// registered with. Registration fills them and the shim_hwmon_* readers hand them out. A second
// registration overwrites the first, and the device stays visible until shim_hwmon_reset().
static struct device shim_hwmon_dev;
static const struct hwmon_chip_info *shim_hwmon_info;
static char shim_hwmon_name_buf[32];
static bool shim_hwmon_registered;

struct device *devm_hwmon_device_register_with_info(struct device *dev, const char *name,
						     void *drvdata,
						     const struct hwmon_chip_info *info,
						     const void *extra_groups)
{
	(void)extra_groups;
	if (shim_faults.hwmon)
		return ERR_PTR(-ENOMEM);
	memset(&shim_hwmon_dev, 0, sizeof(shim_hwmon_dev));
	snprintf(shim_hwmon_dev.name, sizeof(shim_hwmon_dev.name), "hwmon0");
	shim_hwmon_dev.parent = dev;
	// Lets callbacks that receive this device get the driver's data back with dev_get_drvdata().
	shim_hwmon_dev.driver_data = drvdata;
	// Keeps the pointer, so info must outlive the registration; the name is copied.
	shim_hwmon_info = info;
	snprintf(shim_hwmon_name_buf, sizeof(shim_hwmon_name_buf), "%s", name);
	shim_hwmon_registered = true;
	return &shim_hwmon_dev;
}

struct device *shim_hwmon_device(void) { return shim_hwmon_registered ? &shim_hwmon_dev : NULL; }
const struct hwmon_chip_info *shim_hwmon_chip(void) { return shim_hwmon_info; }
const char *shim_hwmon_name(void) { return shim_hwmon_name_buf; }

void shim_hwmon_reset(void)
{
	shim_hwmon_registered = false;
	shim_hwmon_info = NULL;
	shim_hwmon_name_buf[0] = '\0';
}
