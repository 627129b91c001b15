/* SPDX-License-Identifier: GPL-2.0 */
/* lynvexcam's sensor manager, as the framework sees it. */
#ifndef LYNVEXCAM_LOCALDRV_SENSOR_H
#define LYNVEXCAM_LOCALDRV_SENSOR_H

#include "vararo.h"

typedef struct vararo_manager localdrv_mgr;

#endif /* LYNVEXCAM_LOCALDRV_SENSOR_H */
