// SPDX-License-Identifier: GPL-2.0
/* The sensor manager layer, compiled into orbalcam. */
#include "../sensors/sensor_bus.c"
