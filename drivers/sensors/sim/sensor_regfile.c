// SPDX-License-Identifier: GPL-2.0
/* A simulated sensor's register file behind I2C transfers; see sensor_regfile.h. */
#include <linux/errno.h>
#include <linux/string.h>

#include "sensor_regfile.h"

void sensor_regfile_init(struct sensor_regfile *rf, unsigned int address_bytes, u16 i2c_address,
			 u16 *regs, u8 *read_only)
{
	// Clearing the whole struct leaves timing_ram off and the RAM address at 0, so a caller turns
	// timing_ram on after this call, not before. Both arrays are borrowed and must outlive rf.
	memset(rf, 0, sizeof(*rf));
	rf->address_bytes = address_bytes;
	rf->i2c_address = i2c_address;
	rf->regs = regs;
	rf->read_only = read_only;
}

/* Register of word i of a burst that starts at reg. */
static u16 sensor_regfile_index(const struct sensor_regfile *rf, u16 reg, size_t i)
{
	// Sensors with two address bytes hold their words at even addresses: word 3 of a burst at
	// 0x3000 is 0x3006, while with one address byte word 3 from 0x10 is 0x13.
	size_t r = reg + i * (rf->address_bytes == 2 ? 2 : 1);

	// The size is a power of two, so the mask wraps a burst at the end (0xFF + 1 gives 0x00) and
	// keeps the index inside both arrays.
	return (u16)(r & (sensor_regfile_size(rf->address_bytes) - 1));
}

enum sensor_regfile_shape sensor_regfile_decode(const struct sensor_regfile *rf,
						const struct i2c_msg *msgs, int num, u16 *reg)
{
	unsigned int ab = rf->address_bytes;
	bool write, read;

	// The length test guarantees that the address bytes read further down exist.
	if (num < 1 || msgs[0].addr != rf->i2c_address || msgs[0].len < ab ||
	    (msgs[0].flags & I2C_M_RD))
		return SENSOR_REGFILE_MALFORMED;
	write = num == 1 && msgs[0].len > ab && (msgs[0].len - ab) % 2 == 0;
	read = num == 2 && msgs[0].len == ab && (msgs[1].flags & I2C_M_RD) && msgs[1].len >= 2 &&
	       msgs[1].len % 2 == 0 && msgs[1].addr == msgs[0].addr;
	if (!write && !read)
		return SENSOR_REGFILE_MALFORMED;
	*reg = ab == 1 ? msgs[0].buf[0] : (u16)((msgs[0].buf[0] << 8) | msgs[0].buf[1]);
	return write ? SENSOR_REGFILE_WRITE : SENSOR_REGFILE_READ;
}

void sensor_regfile_write(struct sensor_regfile *rf, u16 reg, const u16 *words, size_t count)
{
	size_t i;

	// The port takes the whole burst and returns, so regs is left untouched.
	if (rf->timing_ram && reg == SENSOR_REGFILE_RAM_WRITE) {
		for (i = 0; i < count; i++) {
			rf->ram[rf->ram_address] = words[i] ^ rf->ram_corrupt[rf->ram_address];
			rf->ram_address = (rf->ram_address + 1) % SENSOR_REGFILE_RAM_WORDS;
		}
		return;
	}
	// There is no return here: 513 sets RAM address 1, and regs still stores 513.
	if (rf->timing_ram && reg == SENSOR_REGFILE_RAM_ADDRESS && count == 1)
		rf->ram_address = words[0] % SENSOR_REGFILE_RAM_WORDS;
	for (i = 0; i < count; i++) {
		u16 r = sensor_regfile_index(rf, reg, i);

		if (!rf->read_only[r])
			rf->regs[r] = words[i];
	}
}

void sensor_regfile_read(struct sensor_regfile *rf, u16 reg, u16 *words, size_t count)
{
	size_t i;

	for (i = 0; i < count; i++) {
		// Reads move the same ram_address as writes, so reading back an upload first needs the
		// address register written again.
		if (rf->timing_ram && reg == SENSOR_REGFILE_RAM_READ) {
			words[i] = rf->ram[rf->ram_address];
			rf->ram_address = (rf->ram_address + 1) % SENSOR_REGFILE_RAM_WORDS;
		} else {
			words[i] = rf->regs[sensor_regfile_index(rf, reg, i)];
		}
	}
}

int sensor_regfile_transfer(struct sensor_regfile *rf, struct i2c_msg *msgs, int num)
{
	u16 words[SENSOR_REGFILE_MAX_WORDS];
	enum sensor_regfile_shape shape;
	size_t count, i;
	u16 reg;

	shape = sensor_regfile_decode(rf, msgs, num, &reg);
	if (shape == SENSOR_REGFILE_MALFORMED)
		return -EINVAL;
	if (shape == SENSOR_REGFILE_WRITE) {
		const u8 *src = msgs[0].buf + rf->address_bytes;

		count = (msgs[0].len - rf->address_bytes) / 2;
		// This must come before the loop, because words is a fixed array.
		if (count > SENSOR_REGFILE_MAX_WORDS)
			return -EINVAL;
		for (i = 0; i < count; i++)
			words[i] = (u16)((src[2 * i] << 8) | src[2 * i + 1]);
		sensor_regfile_write(rf, reg, words, count);
	} else {
		count = msgs[1].len / 2;
		if (count > SENSOR_REGFILE_MAX_WORDS)
			return -EINVAL;
		sensor_regfile_read(rf, reg, words, count);
		for (i = 0; i < count; i++) {
			msgs[1].buf[2 * i] = (u8)(words[i] >> 8);
			msgs[1].buf[2 * i + 1] = (u8)(words[i] & 0xFF);
		}
	}
	return num;
}
