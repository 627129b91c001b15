/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: GPIO descriptors, found through a device-tree node's "<con_id>-gpio" properties. */
#ifndef HOST_LINUX_GPIO_CONSUMER_H
#define HOST_LINUX_GPIO_CONSUMER_H

#include <linux/device.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gpio_desc;

enum gpiod_flags {
	GPIOD_ASIS = 0,
};

/* ERR_PTR(-ENOENT) when the node names no such line, ERR_PTR(-EBUSY) when it is taken. */
struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags);
int gpiod_set_consumer_name(struct gpio_desc *desc, const char *name);
int gpiod_direction_input(struct gpio_desc *desc);
int gpiod_direction_output_raw(struct gpio_desc *desc, int value);
void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_GPIO_CONSUMER_H */
