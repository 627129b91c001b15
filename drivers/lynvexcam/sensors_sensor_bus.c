// SPDX-License-Identifier: GPL-2.0
/* The sensor manager layer, compiled into lynvexcam. */
#include "../sensors/sensor_bus.c"
