// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: GPIO lines of a device-tree node, with their trace. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"

static char shim_gpio_trace_buf[4096];

void shim_trace(const char *fmt, ...)
{
	size_t len = strlen(shim_gpio_trace_buf);
	va_list ap;

	if (len && len + 2 < sizeof(shim_gpio_trace_buf)) {
		strcat(shim_gpio_trace_buf, "; ");
		len += 2;
	}
	va_start(ap, fmt);
	vsnprintf(shim_gpio_trace_buf + len, sizeof(shim_gpio_trace_buf) - len, fmt, ap);
	va_end(ap);
}


#define SHIM_MAX_GPIO 512

static int shim_gpio_levels[SHIM_MAX_GPIO];
static unsigned long shim_gpio_req_flags[SHIM_MAX_GPIO];
static bool shim_gpio_requested[SHIM_MAX_GPIO];

int of_get_named_gpio(const struct device_node *np, const char *propname, int index)
{
	(void)index;
	if (!np)
		return -ENOENT;
	for (size_t i = 0; i < ARRAY_SIZE(np->props); i++)
		if (np->props[i].name && !strcmp(np->props[i].name, propname))
			return np->props[i].gpio;
	return -ENOENT;
}

int devm_gpio_request_one(struct device *dev, unsigned int gpio, unsigned long flags,
			  const char *label)
{
	(void)dev;
	if (gpio >= SHIM_MAX_GPIO)
		return -EINVAL;
	if ((shim_faults.gpio_label && !strcmp(shim_faults.gpio_label, label)) ||
	    shim_gpio_requested[gpio])
		return -EBUSY;
	shim_gpio_requested[gpio] = true;
	shim_gpio_req_flags[gpio] = flags;
	if (!(flags & GPIOF_DIR_IN))
		shim_gpio_levels[gpio] = (flags & GPIOF_INIT_HIGH) ? 1 : 0;
	/* device-managed: freed with the device */
	shim_devres_push(dev, NULL, NULL, NULL);
	return 0;
}

void gpio_set_value_cansleep(unsigned int gpio, int value)
{
	if (gpio < SHIM_MAX_GPIO)
		shim_gpio_levels[gpio] = value ? 1 : 0;
	shim_trace("gpio %u=%d", gpio, value ? 1 : 0);
}

int shim_gpio_level(unsigned int gpio) { return gpio < SHIM_MAX_GPIO ? shim_gpio_levels[gpio] : -1; }
unsigned long shim_gpio_flags(unsigned int gpio) { return gpio < SHIM_MAX_GPIO ? shim_gpio_req_flags[gpio] : 0; }
const char *shim_gpio_trace(void) { return shim_gpio_trace_buf; }

void shim_gpio_reset(void)
{
	memset(shim_gpio_levels, 0, sizeof(shim_gpio_levels));
	memset(shim_gpio_req_flags, 0, sizeof(shim_gpio_req_flags));
	memset(shim_gpio_requested, 0, sizeof(shim_gpio_requested));
	shim_gpio_trace_buf[0] = '\0';
}
