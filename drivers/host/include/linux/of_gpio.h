/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: GPIO lines named in the device tree. */
#include <linux/gpio.h>
