// SPDX-License-Identifier: GPL-2.0
/* The sensor bus on a real I2C client (kernel builds only). */
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/i2c.h>

#include "sensor_bus.h"

// Passes on the answer of i2c_transfer unchanged, the number of messages done or a negative error,
// which sensor_bus_transfer compares with num.
static int sensor_i2c_transfer(void *ctx, struct i2c_msg *msgs, int num)
{
	struct i2c_client *client = ctx;

	return i2c_transfer(client->adapter, msgs, num);
}

static void sensor_i2c_sleep_ms(void *ctx, unsigned int ms)
{
	(void)ctx;
	msleep(ms);
}

static void sensor_i2c_log(void *ctx, enum sensor_log_level level, const char *text)
{
	struct i2c_client *client = ctx;

	switch (level) {
	case SENSOR_LOG_ERR:
		// The text is already formatted; passing it through "%s" keeps a percent sign in it from
		// being read as a conversion.
		dev_err(&client->dev, "%s", text);
		break;
	case SENSOR_LOG_WARN:
		dev_warn(&client->dev, "%s", text);
		break;
	case SENSOR_LOG_INFO:
		dev_info(&client->dev, "%s", text);
		break;
	default:
		dev_dbg(&client->dev, "%s", text);
		break;
	}
}

static const struct sensor_bus_ops sensor_i2c_ops = {
	.transfer = sensor_i2c_transfer,
	.sleep_ms = sensor_i2c_sleep_ms,
	.log = sensor_i2c_log,
};

// Keeps a pointer to the client, which must outlive the bus, but copies address and flags once.
void sensor_bus_init_i2c(struct sensor_bus *bus, struct i2c_client *client)
{
	bus->ops = &sensor_i2c_ops;
	bus->ctx = client;
	bus->addr = client->addr;
	bus->flags = client->flags;
}
