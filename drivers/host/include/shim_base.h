/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Host stand-in: the kernel's basic types and helpers, the I2C message and
 * the sequence file, as the sensor managers, the sensor module framework and
 * the motor module use them.
 */
#ifndef HOST_SHIM_BASE_H
#define HOST_SHIM_BASE_H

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
/* A field's value by its constant mask, and the value placed in the field. */
#define FIELD_GET(mask, reg) (((reg) & (mask)) >> __builtin_ctzll(mask))
#define FIELD_PREP(mask, val) (((val) << __builtin_ctzll(mask)) & (mask))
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

#endif /* HOST_SHIM_BASE_H */
