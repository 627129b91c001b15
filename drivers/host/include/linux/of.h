/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: device-tree nodes (see device.h). */
#include <linux/device.h>
