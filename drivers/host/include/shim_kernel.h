/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Host stand-in for the kernel interfaces that the sensor managers, the
 * sensor module framework and the motor module use. Each <linux/...> and
 * <media/...> header of this folder stands for its kernel namesake; the
 * stand-in keeps what is registered with it so that the host tests can act
 * as the kernel (bind a driver, read and write attributes, set controls,
 * call pad operations). One source per kernel service implements it. This
 * header gathers them all for the stand-in's sources and the tests.
 */
#ifndef HOST_SHIM_KERNEL_H
#define HOST_SHIM_KERNEL_H

#include <linux/atomic.h>
#include <linux/cdev.h>
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/gpio/consumer.h>
#include <linux/hwmon.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <media/media-entity.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-subdev.h>

#endif /* HOST_SHIM_KERNEL_H */
