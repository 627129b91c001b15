// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: I2C transfers on the simulated adapter; the sensor bus on a client. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Carries sensor bus calls to a client's adapter and runs a driver's probe and remove. A transfer
// goes from the bus operations through the client to the adapter's xfer hook.
// sensor_bus_init_i2c() must come before the bus is used, and the client must outlive the bus.
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (!adap->xfer)
		return -EIO;
	return adap->xfer(adap->ctx, msgs, num);
}

static int shim_bus_transfer(void *ctx, struct i2c_msg *msgs, int num)
{
	struct i2c_client *client = ctx;

	return i2c_transfer(client->adapter, msgs, num);
}

static void shim_bus_sleep(void *ctx, unsigned int ms)
{
	(void)ctx;
	msleep(ms);
}

static void shim_bus_log(void *ctx, enum sensor_log_level level, const char *text)
{
	static const char *const names[] = { "err", "warn", "info", "dbg" };
	struct i2c_client *client = ctx;

	// Levels past debug are logged as "dbg", which keeps the index inside names. The "%s" keeps
	// percent signs in text from being read as formats.
	shim_dev_log(&client->dev, names[level <= SENSOR_LOG_DEBUG ? level : SENSOR_LOG_DEBUG],
		     "%s", text);
}

static const struct sensor_bus_ops shim_bus_ops = {
	.transfer = shim_bus_transfer,
	.sleep_ms = shim_bus_sleep,
	.log = shim_bus_log,
};

void sensor_bus_init_i2c(struct sensor_bus *bus, struct i2c_client *client)
{
	bus->ops = &shim_bus_ops;
	bus->ctx = client;
	bus->addr = client->addr;
	bus->flags = client->flags;
}

int shim_i2c_probe(struct i2c_driver *drv, struct i2c_client *client)
{
	int ret = drv->probe(client, &drv->id_table[0]);

	// A failed probe gets no remove call, so its managed resources are released here.
	if (ret)
		shim_devres_release(&client->dev);
	return ret;
}

void shim_i2c_remove(struct i2c_driver *drv, struct i2c_client *client)
{
	// The driver goes first because its remove may still use managed memory.
	drv->remove(client);
	shim_devres_release(&client->dev);
	dev_set_drvdata(&client->dev, NULL);
}
