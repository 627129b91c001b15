/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the shim follows the 6.1 kernel interfaces. */
#ifndef CAMCOMMON_SHIM_VERSION_H
#define CAMCOMMON_SHIM_VERSION_H
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE KERNEL_VERSION(6, 1, 0)
#endif
