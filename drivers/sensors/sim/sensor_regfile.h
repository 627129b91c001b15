/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A simulated sensor's register file as the sensor managers reach it over
 * I2C: a write message of the register address and 16-bit words, or an
 * address write followed by a read, everything most significant byte first.
 * Bursts go to consecutive registers; the Vararo timing RAM sits behind its
 * address register and its write and read ports. The host tests' simulated
 * sensors and the test-only I2C adapter module both serve their sensors
 * with it.
 */
#ifndef SENSORS_SENSOR_REGFILE_H
#define SENSORS_SENSOR_REGFILE_H

#include <linux/types.h>
#include <linux/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_REGFILE_RAM_WORDS 512
#define SENSOR_REGFILE_RAM_ADDRESS 0x4F /* timing RAM address register */
#define SENSOR_REGFILE_RAM_WRITE 0x50   /* write port: each word moves the address on */
#define SENSOR_REGFILE_RAM_READ 0x51    /* read port, likewise */

struct sensor_regfile {
	unsigned int address_bytes; /* 1: 8-bit register addresses, 2: 16-bit ones */
	u16 i2c_address;
	u16 *regs;      /* sensor_regfile_size() registers */
	u8 *read_only;  /* one flag per register: writes are acknowledged, not stored */
	bool timing_ram;
	u16 ram[SENSOR_REGFILE_RAM_WORDS];
	u16 ram_corrupt[SENSOR_REGFILE_RAM_WORDS]; /* XOR of a bad cell on every store */
	u16 ram_address;
};

enum sensor_regfile_shape {
	SENSOR_REGFILE_MALFORMED,
	SENSOR_REGFILE_WRITE,
	SENSOR_REGFILE_READ,
};

/* The number of registers of an address width. */
static inline size_t sensor_regfile_size(unsigned int address_bytes)
{
	return (size_t)1 << (8 * address_bytes);
}

/* regs and read_only hold sensor_regfile_size(address_bytes) entries, all 0. */
void sensor_regfile_init(struct sensor_regfile *rf, unsigned int address_bytes, u16 i2c_address,
			 u16 *regs, u8 *read_only);
/* One of the two transfer shapes addressed to the sensor, with its register; else malformed. */
enum sensor_regfile_shape sensor_regfile_decode(const struct sensor_regfile *rf,
						const struct i2c_msg *msgs, int num, u16 *reg);
void sensor_regfile_write(struct sensor_regfile *rf, u16 reg, const u16 *words, size_t count);
void sensor_regfile_read(struct sensor_regfile *rf, u16 reg, u16 *words, size_t count);
/* The most words one transfer moves through sensor_regfile_transfer. */
#define SENSOR_REGFILE_MAX_WORDS 256

/* A whole transfer: num when served, -EINVAL for a malformed or longer one. */
int sensor_regfile_transfer(struct sensor_regfile *rf, struct i2c_msg *msgs, int num);

#ifdef __cplusplus
}
#endif

#endif /* SENSORS_SENSOR_REGFILE_H */
