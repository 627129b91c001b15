// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: the injected faults, and forgetting everything between tests. */
#include "shim_internal.h"

struct shim_faults shim_faults;

void shim_reset(void)
{
	memset(&shim_faults, 0, sizeof(shim_faults));
	shim_log_clear();
	shim_devres_reset();
	shim_sysfs_reset();
	shim_debugfs_reset();
	shim_hwmon_reset();
	shim_gpio_reset();
}
