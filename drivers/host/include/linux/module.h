/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: module information and the I2C driver entry of a module. */
#ifndef HOST_LINUX_MODULE_H
#define HOST_LINUX_MODULE_H

#include <linux/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODULE_DEVICE_TABLE(type, name)
#define MODULE_DESCRIPTION(text) static const char shim_module_description[] __attribute__((unused)) = text
#define MODULE_LICENSE(text) static const char shim_module_license[] __attribute__((unused)) = text
/* The host build hands the driver to the tests through SHIM_MODULE_ENTRY(). */
#define module_i2c_driver(drv)                                                                 \
	struct i2c_driver *SHIM_MODULE_ENTRY(void);                                                \
	struct i2c_driver *SHIM_MODULE_ENTRY(void) { return &(drv); }

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_MODULE_H */
