// SPDX-License-Identifier: GPL-2.0
/* The shared sensor module framework, compiled for lynvexcam. */
#include "../camcommon/localdrv_main.c"
