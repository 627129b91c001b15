/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The narrow interface through which the sensor managers reach their sensor:
 * one I2C transfer (i2c_transfer semantics), a sleep and a log sink. The
 * kernel modules bind it to the I2C client (sensor_bus_init_i2c); the host
 * tests bind it to a simulated register file, and build against the kernel
 * stand-in of drivers/host.
 */
#ifndef SENSORS_SENSOR_BUS_H
#define SENSORS_SENSOR_BUS_H

#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/i2c.h>
#include <linux/seq_file.h>

#ifdef __cplusplus
extern "C" {
#endif

enum sensor_log_level {
	SENSOR_LOG_ERR,
	SENSOR_LOG_WARN,
	SENSOR_LOG_INFO,
	SENSOR_LOG_DEBUG,
};

struct sensor_bus_ops {
	/* Runs num messages as one transfer; answers num when all went, else a negative error. */
	int (*transfer)(void *ctx, struct i2c_msg *msgs, int num);
	void (*sleep_ms)(void *ctx, unsigned int ms);
	/* One formatted message, ended by its own newline. */
	void (*log)(void *ctx, enum sensor_log_level level, const char *text);
};

struct sensor_bus {
	const struct sensor_bus_ops *ops;
	void *ctx;
	u16 addr;  /* the client's address */
	u16 flags; /* the client's flags; only I2C_M_TEN is passed on to reads */
};

/* true when every message of the transfer went through. */
bool sensor_bus_transfer(const struct sensor_bus *bus, struct i2c_msg *msgs, int num);
void sensor_bus_sleep_ms(const struct sensor_bus *bus, unsigned int ms);
__printf(3, 4) void sensor_bus_log(const struct sensor_bus *bus, enum sensor_log_level level,
				   const char *fmt, ...);

/* Binds the bus to an I2C client: i2c_transfer on its adapter, msleep, dev_printk. */
void sensor_bus_init_i2c(struct sensor_bus *bus, struct i2c_client *client);

#ifdef __cplusplus
}
#endif

#endif /* SENSORS_SENSOR_BUS_H */
