/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: basics, bit helpers and the strict number parsers. */
#ifndef HOST_LINUX_KERNEL_H
#define HOST_LINUX_KERNEL_H

#include <errno.h>
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <linux/types.h>
#include "shim_base.h"
#include <linux/printk.h>
#include <linux/string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Supplies the basic types, limits, bit helpers and number parsers that the other headers build
   on. */
typedef unsigned short umode_t;
typedef unsigned int gfp_t;
#define GFP_KERNEL 0u
#define CONFIG_VIDEO_V4L2_SUBDEV_API 1
#define PAGE_SIZE 4096

#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)

#ifndef container_of
/* Steps back from a member to its enclosing structure: a member at offset 16 with address 0x1010
   gives 0x1000. */
#define container_of(ptr, type, member) ((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif
/* Relaxed order makes the single access atomic but does not order other memory around it; x must
   be an integer or a pointer. */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define S32_MAX INT32_MAX
#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif

/* The word must not be 0, since the builtin's result is then undefined. 0x18 gives 4 here and 3
   from __ffs(); the 63 relies on a 64-bit long. */
static inline unsigned long __fls(unsigned long word) { return 63 - __builtin_clzl(word); }
static inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }

int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtobool(const char *s, bool *res);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_KERNEL_H */
