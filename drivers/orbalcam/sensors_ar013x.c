// SPDX-License-Identifier: GPL-2.0
/* The sensor manager layer, compiled into orbalcam. */
#include "../sensors/ar013x.c"
