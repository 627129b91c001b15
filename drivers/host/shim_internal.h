/* SPDX-License-Identifier: GPL-2.0 */
/* What the stand-in's sources share among themselves. */
#ifndef SHIM_INTERNAL_H
#define SHIM_INTERNAL_H

#include <stdarg.h>
#include <stdlib.h>

#include "shim_test.h"
#include "sensor_bus.h"

/* Appends an event to the GPIO trace ("; " between events). */
void shim_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Records device-managed memory or an action, released with the device. */
void shim_devres_push(struct device *dev, void *mem, void (*action)(void *), void *data);

/* Each service forgets what was registered with it. */
void shim_devres_reset(void);
void shim_sysfs_reset(void);
void shim_debugfs_reset(void);
void shim_hwmon_reset(void);
void shim_gpio_reset(void);

#endif /* SHIM_INTERNAL_H */
