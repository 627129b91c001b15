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
	/* Set by a failed register access; an operation clears it when it starts. */
	bool io_failed;
};

/* The most 16-bit words one register access moves (the timing RAM burst). */
#define SENSOR_BUS_MAX_WORDS 152

/* true when every message of the transfer went through. */
bool sensor_bus_transfer(const struct sensor_bus *bus, struct i2c_msg *msgs, int num);
void sensor_bus_sleep_ms(const struct sensor_bus *bus, unsigned int ms);
__printf(3, 4) void sensor_bus_log(const struct sensor_bus *bus, enum sensor_log_level level,
				   const char *fmt, ...);

/* Binds the bus to an I2C client: i2c_transfer on its adapter, msleep, dev_printk. */
void sensor_bus_init_i2c(struct sensor_bus *bus, struct i2c_client *client);

/*
 * Register access shared by the managers: the register address in addr_bytes
 * bytes, then count 16-bit words, everything most significant byte first.
 * A failed transfer (or a count outside 1..SENSOR_BUS_MAX_WORDS) answers
 * false and marks the operation failed; a failed read leaves the words 0.
 * The caller logs the failure in its own words.
 */
bool sensor_bus_write_words(struct sensor_bus *bus, u16 reg, unsigned int addr_bytes,
			    const u16 *words, u32 count);
bool sensor_bus_read_words(struct sensor_bus *bus, u16 reg, unsigned int addr_bytes, u16 *words,
			   u32 count);

/* The frame of the managers' register print and dump. */
void sensor_seq_header(struct seq_file *s, const char *sensor, const char *title);
void sensor_seq_footer(struct seq_file *s);

/* An operation's accumulated result: 0, or -1 after any failed access. */
static inline void sensor_bus_io_begin(struct sensor_bus *bus)
{
	bus->io_failed = false;
}

static inline int sensor_bus_io_result(const struct sensor_bus *bus)
{
	return bus->io_failed ? -1 : 0;
}

#ifdef __cplusplus
}
#endif

#endif /* SENSORS_SENSOR_BUS_H */
