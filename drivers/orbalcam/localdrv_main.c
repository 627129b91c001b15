// SPDX-License-Identifier: GPL-2.0
/* The shared sensor module framework, compiled for orbalcam. */
#include "../camcommon/localdrv_main.c"
