/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the motor logic uses of the kernel. The host tests build it against
 * the kernel stand-in of drivers/host, with KBUILD_MODNAME given as there.
 */
#ifndef TORVANE_PORT_H
#define TORVANE_PORT_H

#include <linux/atomic.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/types.h>

#define SMOTOR_LOG_ERR 3
#define SMOTOR_LOG_DBG 7
#define SMOTOR_MODNAME KBUILD_MODNAME
#define SMOTOR_BASENAME(f) kbasename(f)
#define SMOTOR_LOG(level, fmt, ...)                     \
	do {                                            \
		if ((level) == SMOTOR_LOG_ERR)          \
			pr_err(fmt, ##__VA_ARGS__);     \
		else                                    \
			pr_debug(fmt, ##__VA_ARGS__);   \
	} while (0)

#endif /* TORVANE_PORT_H */
