/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: I2C adapters, clients and drivers. */
#ifndef HOST_LINUX_I2C_H
#define HOST_LINUX_I2C_H

#include <linux/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ties clients to an adapter whose xfer hook plays the bus, and drivers to their probe and remove.
   Both adapter and client embed a struct device, which carries logging, managed resources and
   driver data. The ctx pointer goes back to xfer unchanged with each transfer. */
#define I2C_FUNC_I2C 0x00000001
#define I2C_FUNC_SMBUS_READ_WORD_DATA 0x00200000
#define I2C_FUNC_SMBUS_WRITE_WORD_DATA 0x00400000

struct i2c_adapter {
	struct device dev;
	u32 functionality;
	/* The simulated bus: answers num when every message went, else a negative error. */
	int (*xfer)(void *ctx, struct i2c_msg *msgs, int num);
	void *ctx;
};

struct i2c_client {
	unsigned short flags;
	unsigned short addr;
	char name[20];
	struct i2c_adapter *adapter;
	struct device dev;
};

struct i2c_device_id {
	char name[20];
	unsigned long driver_data;
};

struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

struct device_driver {
	const char *name;
	const struct of_device_id *of_match_table;
};

struct i2c_driver {
	struct device_driver driver;
	int (*probe)(struct i2c_client *client, const struct i2c_device_id *id);
	void (*remove)(struct i2c_client *client);
	/* shim_i2c_probe() passes the first entry to probe, so the table needs at least one. */
	const struct i2c_device_id *id_table;
};

static inline bool i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
	/* Every requested bit must be present: functionality 0x1 fails a request for 0x200001. */
	return (adap->functionality & func) == func;
}
/* Shares the slot of dev_get_drvdata() on the client's device, so setting one changes the other. */
static inline void *i2c_get_clientdata(const struct i2c_client *c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(struct i2c_client *c, void *d) { dev_set_drvdata(&c->dev, d); }
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_I2C_H */
