/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: log lines without a device. */
#ifndef HOST_LINUX_PRINTK_H
#define HOST_LINUX_PRINTK_H

#include "shim_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOGLEVEL_ERR 3
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

/* Log lines without a device; a program that uses them provides the sink. */
__printf(2, 3) void host_printk(int level, const char *fmt, ...);
#define pr_err(...) host_printk(LOGLEVEL_ERR, __VA_ARGS__)
#define pr_info(...) host_printk(LOGLEVEL_INFO, __VA_ARGS__)
#define pr_debug(...) host_printk(LOGLEVEL_DEBUG, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_PRINTK_H */
