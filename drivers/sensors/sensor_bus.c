// SPDX-License-Identifier: GPL-2.0
/* Transfer, sleep and log helpers shared by the sensor managers. */
#include "sensor_bus.h"

bool sensor_bus_transfer(const struct sensor_bus *bus, struct i2c_msg *msgs, int num)
{
	if (!bus->ops || !bus->ops->transfer)
		return false;
	return bus->ops->transfer(bus->ctx, msgs, num) == num;
}

void sensor_bus_sleep_ms(const struct sensor_bus *bus, unsigned int ms)
{
	if (bus->ops && bus->ops->sleep_ms)
		bus->ops->sleep_ms(bus->ctx, ms);
}

void sensor_bus_log(const struct sensor_bus *bus, enum sensor_log_level level, const char *fmt, ...)
{
	char text[192];
	va_list ap;

	if (!bus->ops || !bus->ops->log)
		return;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	bus->ops->log(bus->ctx, level, text);
}
