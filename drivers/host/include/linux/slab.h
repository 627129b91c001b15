/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: memory (device-managed, see device.h). */
#include <linux/device.h>
