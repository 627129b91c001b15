/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the hwmon device registration. */
#ifndef HOST_LINUX_HWMON_H
#define HOST_LINUX_HWMON_H

#include <linux/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Describes a hwmon chip as a table of channels plus callbacks that answer for them. A driver
   builds the table with HWMON_CHANNEL_INFO and hands it over at registration. */
enum hwmon_sensor_types {
	hwmon_chip,
	hwmon_temp,
	hwmon_in,
	hwmon_curr,
	hwmon_power,
	hwmon_energy,
	hwmon_humidity,
	hwmon_fan,
	hwmon_pwm,
	hwmon_intrusion,
	hwmon_max,
};

enum hwmon_temp_attributes {
	hwmon_temp_enable,
	hwmon_temp_input,
	hwmon_temp_type,
};

/* The enum holds bit positions, so hwmon_temp_input, which is 1, gives the mask 2. */
#define HWMON_T_INPUT BIT(hwmon_temp_input)

struct hwmon_channel_info {
	enum hwmon_sensor_types type;
	const u32 *config;
};

/* HWMON_CHANNEL_INFO(temp, HWMON_T_INPUT) yields type hwmon_temp and config { 2, 0 }, the 0 ending
   the list. Inside a function these literals live only as long as the enclosing block. */
#define HWMON_CHANNEL_INFO(stype, ...)                                                         \
	(&(struct hwmon_channel_info){ .type = hwmon_##stype,                                  \
				       .config = (const u32[]){ __VA_ARGS__, 0 } })

struct hwmon_ops {
	umode_t (*is_visible)(const void *drvdata, enum hwmon_sensor_types type, u32 attr,
			      int channel);
	int (*read)(struct device *dev, enum hwmon_sensor_types type, u32 attr, int channel,
		    long *val);
};

struct hwmon_chip_info {
	const struct hwmon_ops *ops;
	const struct hwmon_channel_info **info;
};

struct device *devm_hwmon_device_register_with_info(struct device *dev, const char *name,
						     void *drvdata,
						     const struct hwmon_chip_info *info,
						     const void *extra_groups);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_HWMON_H */
