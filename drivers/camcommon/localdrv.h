/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Sensor module framework shared by lynvexcam (Vararo manager) and orbalcam
 * (AR013x manager). The module's Kbuild selects the sensor with
 * LOCALDRV_VARARO or LOCALDRV_AR013X; everything here is compiled once per
 * module together with its manager.
 */
#ifndef LOCALDRV_H
#define LOCALDRV_H

#include <linux/types.h>
#include <linux/device.h>
#include <linux/i2c.h>
#include <linux/mutex.h>
#include <linux/debugfs.h>
#include <media/v4l2-subdev.h>
#include <media/v4l2-ctrls.h>
#include <media/media-entity.h>

#include "compat.h"

#if defined(LOCALDRV_VARARO) == defined(LOCALDRV_AR013X)
#error "define exactly one of LOCALDRV_VARARO and LOCALDRV_AR013X"
#endif

#ifdef LOCALDRV_HOST_BUILD
#include "localdrv_host_names.h"
#endif

#if defined(LOCALDRV_VARARO)
#include "vararo.h"
#define LOCALDRV_SENSOR_NAME "vararo"
#define LOCALDRV_DESCRIPTION "ISP driver for Teledyne E2v Vararo CMOS imaging sensor"
#define LOCALDRV_NUM_CTRLS 5
#define LOCALDRV_SENSOR_TYPE_MAX 5
#define LOCALDRV_MGR(fn) VARARO_##fn
typedef struct vararo_manager localdrv_mgr_state;
typedef u8 localdrv_reg_addr;
#else
#include "ar013x.h"
#define LOCALDRV_SENSOR_NAME "ar013x"
#define LOCALDRV_DESCRIPTION "ISP driver for Onsemi AR013x CMOS imaging sensor"
#define LOCALDRV_NUM_CTRLS 4
#define LOCALDRV_SENSOR_TYPE_MAX 1
#define LOCALDRV_MGR(fn) AR013X_##fn
typedef struct ar013x_manager localdrv_mgr_state;
typedef u16 localdrv_reg_addr;
#endif

/* Custom controls of both modules. */
#define LOCALDRV_CID_SENSOR_TYPE 0x00982900
#define LOCALDRV_CID_TRIGGER_MODE 0x00982901

/* The only media bus code offered, also for colour sensors. */
#define LOCALDRV_MBUS_CODE 0x2001 /* MEDIA_BUS_FMT_Y8_1X8 */

#define LOCALDRV_TRIGGER_CONTINUOUS 0
#define LOCALDRV_TRIGGER_TRIGGERED 1
#define LOCALDRV_DEFAULT_FRAMERATE 30

struct localdrv_hw_info {
	s32 size_code;
	u32 part_number;
	u32 min_width;
	u32 max_width;
	u32 width_step;
	u32 min_height;
	u32 max_height;
	u32 height_step;
	u8 color;
};

struct localdrv_roi {
	u32 x;
	u32 y;
	u32 width;
	u32 height;
};

/* Per-sensor private state; the sub-device comes first (see to_localdrv). */
struct localdrv_priv {
	struct v4l2_subdev sd;
	struct v4l2_ctrl_handler ctrl_handler;
	struct media_pad pad;
	struct v4l2_ctrl *exposure;
	struct v4l2_ctrl *analogue_gain;
#ifdef LOCALDRV_VARARO
	struct v4l2_ctrl *digital_gain;
#endif
	struct v4l2_ctrl *sensor_type_ctrl;
	struct v4l2_ctrl *trigger_mode_ctrl;
#ifdef LOCALDRV_AR013X
	struct device *hwmon_dev;
#endif
	struct mutex mutex;
	localdrv_mgr_state mgr;
	struct localdrv_hw_info hw;
#ifdef LOCALDRV_AR013X
	u32 h_binning;
	u32 v_binning;
	u32 allowed_h_binning;
	u32 allowed_v_binning;
#endif
	struct localdrv_roi roi;
	s32 sensor_type;
	u32 trigger_mode;
	u32 framerate;
	u8 streaming;
	u8 test_pattern;
#ifdef LOCALDRV_VARARO
	u8 vfpn_disabled;
#endif
	localdrv_reg_addr dbg_reg_address;
	struct dentry *debugfs_dir;
#ifdef LOCALDRV_AR013X
	int gpio_reset;
	int gpio_out_en;
	int gpio_led_on;
#endif
};

static inline struct localdrv_priv *sd_to_localdrv(struct v4l2_subdev *sd)
{
	return container_of(sd, struct localdrv_priv, sd);
}

/* The client's driver data is the sub-device, first in the private state. */
static inline struct localdrv_priv *to_localdrv(struct device *dev)
{
	return sd_to_localdrv((struct v4l2_subdev *)dev_get_drvdata(dev));
}

#ifdef __cplusplus
extern "C" {
#endif

/* localdrv_v4l2.c */
extern const struct v4l2_subdev_ops localdrv_subdev_ops;
extern const struct media_entity_operations localdrv_sd_media_ops;
void localdrv_create_controls(struct localdrv_priv *priv);
s32 localdrv_derive_sensor_type(s32 size_code, u8 color);

/* localdrv_files.c */
int localdrv_create_sysfs(struct localdrv_priv *priv, struct device *dev);
void localdrv_remove_sysfs(struct device *dev);
void localdrv_create_debugfs(struct localdrv_priv *priv, struct device *dev);
void localdrv_remove_debugfs(struct localdrv_priv *priv);
#ifdef LOCALDRV_AR013X
int localdrv_register_hwmon(struct localdrv_priv *priv, struct i2c_client *client);
#endif

#ifdef __cplusplus
}
#endif

#endif /* LOCALDRV_H */
