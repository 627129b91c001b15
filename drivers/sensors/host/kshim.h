/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few kernel types and helpers that the sensor managers use, for the
 * host build of their logic. The kernel build includes the real headers
 * instead (see sensor_bus.h).
 */
#ifndef SENSORS_HOST_KSHIM_H
#define SENSORS_HOST_KSHIM_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifndef __printf
#define __printf(a, b) __attribute__((format(printf, a, b)))
#endif

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

#define BIT(n) (1UL << (n))
#define GENMASK(h, l) ((~0UL << (l)) & (~0UL >> (8 * sizeof(unsigned long) - 1 - (h))))

/* I2C message as the kernel's i2c_transfer takes it. */
#define I2C_M_RD 0x0001
#define I2C_M_TEN 0x0010

struct i2c_msg {
	u16 addr;
	u16 flags;
	u16 len;
	u8 *buf;
};

/*
 * Sequence file: text is appended to a caller-supplied buffer; what does not
 * fit is dropped and counted as overflow, like the kernel's seq_file.
 */
struct seq_file {
	char *buf;
	size_t size;
	size_t count;
	bool overflow;
};

__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
void seq_puts(struct seq_file *m, const char *s);

#ifdef __cplusplus
}
#endif

#endif /* SENSORS_HOST_KSHIM_H */
