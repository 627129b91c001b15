// SPDX-License-Identifier: GPL-2.0
/* Transfer, register access, sleep, log and print helpers shared by the sensor managers. */
#include "sensor_bus.h"

// Only an answer of exactly num counts as success: for the two messages of a read, an answer of 1
// or a negative error gives false. A bus without a transfer function fails in the same way.
// io_failed is left alone here; the word accesses below set it.
bool sensor_bus_transfer(const struct sensor_bus *bus, struct i2c_msg *msgs, int num)
{
	if (!bus->ops || !bus->ops->transfer)
		return false;
	return bus->ops->transfer(bus->ctx, msgs, num) == num;
}

// Without a sleep function this returns at once, so the caller gets no delay.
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
	// A message longer than 191 characters is cut to fit, and its closing newline is lost with the
	// rest.
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	bus->ops->log(bus->ctx, level, text);
}

/* The address bytes, most significant first. */
static void sensor_bus_put_address(u8 *out, u16 reg, unsigned int addr_bytes)
{
	// Register 0x3012 goes out as 0x30, 0x12. With one address byte only the low half of reg is
	// sent.
	if (addr_bytes == 2) {
		out[0] = (u8)(reg >> 8);
		out[1] = (u8)(reg & 0xFF);
	} else {
		out[0] = (u8)reg;
	}
}

bool sensor_bus_write_words(struct sensor_bus *bus, u16 reg, unsigned int addr_bytes,
			    const u16 *words, u32 count)
{
	u8 buf[2 + 2 * SENSOR_BUS_MAX_WORDS];
	struct i2c_msg msg;
	u32 i;

	// Checked before anything is copied, because buf holds at most 2 address bytes and 152 words,
	// 306 bytes in all.
	if (count == 0 || count > SENSOR_BUS_MAX_WORDS || addr_bytes < 1 || addr_bytes > 2) {
		bus->io_failed = true;
		return false;
	}
	sensor_bus_put_address(buf, reg, addr_bytes);
	for (i = 0; i < count; i++) {
		// With two address bytes, word 0 fills bytes 2 and 3 and word 1 fills bytes 4 and 5.
		buf[addr_bytes + 2 * i] = (u8)(words[i] >> 8);
		buf[addr_bytes + 2 * i + 1] = (u8)(words[i] & 0xFF);
	}
	msg.addr = bus->addr;
	msg.flags = 0;
	msg.len = (u16)(addr_bytes + 2 * count);
	msg.buf = buf;
	if (!sensor_bus_transfer(bus, &msg, 1)) {
		bus->io_failed = true;
		return false;
	}
	return true;
}

bool sensor_bus_read_words(struct sensor_bus *bus, u16 reg, unsigned int addr_bytes, u16 *words,
			   u32 count)
{
	u8 buf[2 * SENSOR_BUS_MAX_WORDS];
	u8 address[2];
	struct i2c_msg msgs[2];
	bool ok;
	u32 i;

	if (count == 0 || count > SENSOR_BUS_MAX_WORDS || addr_bytes < 1 || addr_bytes > 2) {
		bus->io_failed = true;
		return false;
	}
	memset(buf, 0, sizeof(buf));
	sensor_bus_put_address(address, reg, addr_bytes);
	// The address write and the data read travel as two messages of one transfer, so the read
	// follows the address without another transfer coming between them.
	msgs[0].addr = bus->addr;
	msgs[0].flags = bus->flags & I2C_M_TEN;
	msgs[0].len = (u16)addr_bytes;
	msgs[0].buf = address;
	msgs[1].addr = bus->addr;
	msgs[1].flags = (bus->flags & I2C_M_TEN) | I2C_M_RD;
	msgs[1].len = (u16)(2 * count);
	msgs[1].buf = buf;
	ok = sensor_bus_transfer(bus, msgs, 2);
	if (!ok) {
		bus->io_failed = true;
		// A failed transfer may already have filled part of buf; clearing it again makes the loop
		// below hand out zeros instead of a mix of old and new bytes.
		memset(buf, 0, sizeof(buf));
	}
	for (i = 0; i < count; i++)
		words[i] = (u16)((buf[2 * i] << 8) | buf[2 * i + 1]);
	return ok;
}

void sensor_seq_header(struct seq_file *s, const char *sensor, const char *title)
{
	seq_puts(s, "----------------------------------------------------------------------\n");
	seq_printf(s, "| %s Sensor : %-s\n", sensor, title);
	seq_puts(s, "+---------------------------------------------------------------------\n");
}

void sensor_seq_footer(struct seq_file *s)
{
	seq_puts(s, "+---------------------------------------------------------------------\n");
}
