/* SPDX-License-Identifier: GPL-2.0 */
/* What differs between the target's Linux 5.10 and newer kernel headers. */
#ifndef TORVANE_COMPAT_H
#define TORVANE_COMPAT_H

#include <linux/version.h>
#include <linux/device.h>

/* class_create() lost its owner argument in 6.4. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
#define smotor_class_create(name) class_create(name)
#else
#define smotor_class_create(name) class_create(THIS_MODULE, name)
#endif

#endif /* TORVANE_COMPAT_H */
