/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: GPIO lines. */
#ifndef HOST_LINUX_GPIO_H
#define HOST_LINUX_GPIO_H

#include <linux/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares GPIO lines addressed by number, with request flags that combine direction and starting
   level. */
#define GPIOF_DIR_OUT (0 << 0)
#define GPIOF_DIR_IN (1 << 0)
#define GPIOF_INIT_LOW (0 << 1)
#define GPIOF_INIT_HIGH (1 << 1)
#define GPIOF_IN (GPIOF_DIR_IN)
/* Output is the absence of bit 0, so this value is 0 and GPIOF_OUT_INIT_HIGH is 2; test
   GPIOF_DIR_IN to tell directions apart. */
#define GPIOF_OUT_INIT_LOW (GPIOF_DIR_OUT | GPIOF_INIT_LOW)
#define GPIOF_OUT_INIT_HIGH (GPIOF_DIR_OUT | GPIOF_INIT_HIGH)
#define GPIOF_ACTIVE_LOW (1 << 2)

int of_get_named_gpio(const struct device_node *np, const char *propname, int index);
/* The limit matches SHIM_MAX_GPIO in gpio.c; change them together. */
static inline bool gpio_is_valid(int number) { return number >= 0 && number < 512; }
int devm_gpio_request_one(struct device *dev, unsigned int gpio, unsigned long flags,
			  const char *label);
void gpio_set_value_cansleep(unsigned int gpio, int value);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_GPIO_H */
