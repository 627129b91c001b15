// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: GPIO descriptors of a device-tree node's lines, with their trace. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"

// Models GPIO lines as a table indexed by line number and records level changes as text.
// devm_gpiod_get() finds a line through the device's node and marks it taken until the device's
// resources are released. The direction calls add to the line's request text, and
// gpiod_set_raw_value_cansleep() adds to the trace. The shim_gpio_* readers then show levels,
// requests and trace.
static char shim_gpio_trace_buf[4096];

void shim_trace(const char *fmt, ...)
{
	size_t len = strlen(shim_gpio_trace_buf);
	va_list ap;

	// Separates entries, as in "gpio 5=1; gpio 5=0". Near the end of the buffer the separator is
	// left out and vsnprintf() cuts the text to fit.
	if (len && len + 2 < sizeof(shim_gpio_trace_buf)) {
		strcat(shim_gpio_trace_buf, "; ");
		len += 2;
	}
	va_start(ap, fmt);
	vsnprintf(shim_gpio_trace_buf + len, sizeof(shim_gpio_trace_buf) - len, fmt, ap);
	va_end(ap);
}


#define SHIM_MAX_GPIO 512

/* A line of the stand-in: its number, how it was requested and its physical level. */
struct gpio_desc {
	unsigned int gpio;
	bool requested;
	char request[64];
	int level;
};

static struct gpio_desc shim_gpio_lines[SHIM_MAX_GPIO];

static void shim_gpio_free(void *data)
{
	struct gpio_desc *desc = data;

	// The level and the text stay in place; shim_gpio_request() hides the text once the line is
	// free.
	desc->requested = false;
}

struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	const struct device_node *np = dev->of_node;
	char prop[64];
	struct gpio_desc *desc;

	(void)flags;
	snprintf(prop, sizeof(prop), "%s-gpio", con_id);
	// A con_id of "reset" looks for "reset-gpio". A device without a node skips the loop and gets
	// -ENOENT.
	for (size_t i = 0; np && i < ARRAY_SIZE(np->props); i++) {
		if (!np->props[i].name || strcmp(np->props[i].name, prop))
			continue;
		// Checked before the number is used as an index into shim_gpio_lines.
		if (np->props[i].gpio < 0 || np->props[i].gpio >= SHIM_MAX_GPIO)
			return ERR_PTR(-EINVAL);
		desc = &shim_gpio_lines[np->props[i].gpio];
		if ((shim_faults.gpio_con_id && !strcmp(shim_faults.gpio_con_id, con_id)) ||
		    desc->requested)
			return ERR_PTR(-EBUSY);
		desc->gpio = (unsigned int)np->props[i].gpio;
		desc->requested = true;
		snprintf(desc->request, sizeof(desc->request), "%s", con_id);
		// Pushes the record directly, so the add_action fault does not affect GPIO requests.
		shim_devres_push(dev, NULL, shim_gpio_free, desc);
		return desc;
	}
	return ERR_PTR(-ENOENT);
}

int gpiod_set_consumer_name(struct gpio_desc *desc, const char *name)
{
	// Replaces the whole text, including a direction added earlier, so the name has to be set
	// before the direction.
	snprintf(desc->request, sizeof(desc->request), "%s", name);
	return 0;
}

int gpiod_direction_input(struct gpio_desc *desc)
{
	size_t len = strlen(desc->request);

	snprintf(desc->request + len, sizeof(desc->request) - len, " in");
	return 0;
}

int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	size_t len = strlen(desc->request);

	// Any nonzero value counts as high: name "reset" with value 5 gives "reset out 1".
	desc->level = value ? 1 : 0;
	snprintf(desc->request + len, sizeof(desc->request) - len, " out %d", desc->level);
	return 0;
}

void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value)
{
	desc->level = value ? 1 : 0;
	shim_trace("gpio %u=%d", desc->gpio, desc->level);
}

int shim_gpio_level(unsigned int gpio) { return gpio < SHIM_MAX_GPIO ? shim_gpio_lines[gpio].level : -1; }

const char *shim_gpio_request(unsigned int gpio)
{
	return gpio < SHIM_MAX_GPIO && shim_gpio_lines[gpio].requested ? shim_gpio_lines[gpio].request : "";
}

const char *shim_gpio_trace(void) { return shim_gpio_trace_buf; }

void shim_gpio_reset(void)
{
	memset(shim_gpio_lines, 0, sizeof(shim_gpio_lines));
	shim_gpio_trace_buf[0] = '\0';
}
