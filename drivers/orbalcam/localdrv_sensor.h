/* SPDX-License-Identifier: GPL-2.0 */
/* orbalcam's sensor manager, as the framework sees it. */
#ifndef ORBALCAM_LOCALDRV_SENSOR_H
#define ORBALCAM_LOCALDRV_SENSOR_H

#include "ar013x.h"

typedef struct ar013x_manager localdrv_mgr;

#endif /* ORBALCAM_LOCALDRV_SENSOR_H */
