/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: asynchronous sub-device registration (see v4l2-subdev.h). */
#include <media/v4l2-subdev.h>
