/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Sensor module framework shared by lynvexcam (Vararo manager) and orbalcam
 * (AR013x manager), compiled once for both. Each module hands its probe a
 * const sensor description (struct localdrv_sensor) that drives everything
 * that differs between the sensors; the framework keeps the module's manager
 * as opaque state of the size the description gives.
 */
#ifndef LOCALDRV_H
#define LOCALDRV_H

#include <linux/types.h>
#include <linux/device.h>
#include <linux/i2c.h>
#include <linux/gpio/consumer.h>
#include <linux/mutex.h>
#include <linux/debugfs.h>
#include <linux/seq_file.h>
#include <linux/sysfs.h>
#include <media/v4l2-subdev.h>
#include <media/v4l2-ctrls.h>
#include <media/media-entity.h>

#include "kcompat.h"
#include "sensor_bus.h"

/* Custom controls of both modules. */
#define LOCALDRV_CID_SENSOR_TYPE 0x00982900
#define LOCALDRV_CID_TRIGGER_MODE 0x00982901

/* The only media bus code offered, also for colour sensors. */
#define LOCALDRV_MBUS_CODE 0x2001 /* MEDIA_BUS_FMT_Y8_1X8 */

#define LOCALDRV_TRIGGER_CONTINUOUS 0
#define LOCALDRV_TRIGGER_TRIGGERED 1
#define LOCALDRV_DEFAULT_FRAMERATE 30

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The manager calls the framework makes, on the module's manager state
 * (opaque here). Entries marked optional are NULL for a sensor without the
 * part.
 */
struct localdrv_sensor_ops {
	/* The manager's bus, bound to the I2C client before open. */
	struct sensor_bus *(*bus)(void *mgr);
	int (*open)(void *mgr);
	int (*set_hardware_info)(void *mgr, u32 output_clock, u32 adc_bits, u32 data_bits,
				 u32 lanes); /* optional */
	int (*reset)(void *mgr);
	int (*put_idle)(void *mgr);
	int (*prepare)(void *mgr);
	void (*set_trigger_mode)(void *mgr, u32 free_running);

	int (*set_exposure_time)(void *mgr, u32 micro_seconds);
	u32 (*get_exposure_time)(const void *mgr);
	int (*set_analog_gain)(void *mgr, u32 gain);
	u32 (*get_analog_gain)(const void *mgr);
	int (*set_digital_gain)(void *mgr, u32 gain256ths); /* optional */
	u32 (*get_digital_gain)(const void *mgr);           /* with the setter */
	/* Exactly one of the two: an offset, or a module with its sign. */
	int (*set_grey_level_offset)(void *mgr, u32 offset);
	int (*set_grey_level_offset_signed)(void *mgr, u32 module, u32 sign);
	int (*set_roi)(void *mgr, u32 x, u32 y, u32 width, u32 height);
	int (*set_test_pattern)(void *mgr, u32 enable);

	/* Binning (optional, all three together). */
	int (*get_binning)(const void *mgr, u32 *h_factor, u32 *v_factor);
	int (*set_binning)(void *mgr, u32 h_factor, u32 v_factor);
	int (*get_allowed_binning_masks)(const void *mgr, u32 *h_mask, u32 *v_mask);

	int (*enable_vfpn)(void *mgr, u32 enable);              /* optional */
	int (*read_temperature)(void *mgr, s32 *milli_celsius); /* optional */

	int (*read_register)(void *mgr, u16 address, u16 *value);
	int (*write_register)(void *mgr, u16 address, u16 value);
	void (*print_registers)(void *mgr, const char *title, struct seq_file *s);
	void (*dump_registers)(void *mgr, const char *title, struct seq_file *s);

	/* Geometry and identity. */
	u32 (*width)(const void *mgr);
	u32 (*height)(const void *mgr);
	u32 (*min_width)(const void *mgr);
	u32 (*min_height)(const void *mgr);
	u32 (*width_step)(const void *mgr);
	u32 (*height_step)(const void *mgr);
	u32 (*x_step)(const void *mgr);
	u32 (*y_step)(const void *mgr);
	s32 (*id_size)(const void *mgr);
	u32 (*part_number)(const void *mgr);
	u32 (*color_enable)(const void *mgr);
};

/* A control's limits, read from the manager's limit functions. */
struct localdrv_limits {
	u32 (*minimum)(void);
	u32 (*maximum)(void);
	u32 (*def)(void);
};

/* The hardware set-up the probe hands to set_hardware_info. */
struct localdrv_hw_setup {
	u32 output_clock;
	u32 adc_bits;
	u32 data_bits;
	u32 lanes;
};

/*
 * One sensor line, found by its function name (the device tree's
 * "<con_id>-gpio" property, or a board's GPIO lookup table). Levels are
 * physical: the sequence is the sensor's, whatever polarity the board gives.
 */
struct localdrv_gpio_line {
	const char *con_id;
	const char *label;
	int initial; /* an output's first physical level, or LOCALDRV_GPIO_INPUT */
};

#define LOCALDRV_GPIO_INPUT (-1)

/* Reset, output-enable and LED-on lines, in that order. */
#define LOCALDRV_POWER_LINES 3

struct localdrv_sensor {
	/* Driver and I2C id name, debugfs folder, and the word in the messages. */
	const char *name;
	const struct localdrv_sensor_ops *ops;
	/* Size of the manager's state the framework keeps for each sensor. */
	size_t manager_size;
	struct localdrv_limits exposure;
	struct localdrv_limits analog_gain;
	struct localdrv_limits digital_gain; /* with ops->set_digital_gain */
	u32 (*def_grey_level_offset)(void);
	u32 (*def_grey_level_offset_sign)(void); /* with ops->set_grey_level_offset_signed */
	const struct localdrv_hw_setup *hw_setup; /* with ops->set_hardware_info */
	/* Sensor type by colour flag and size code (0..2); -1 where none. */
	s8 sensor_types[2][3];
	const char *const *sensor_type_names;
	u32 sensor_type_count;
	/* Trigger mode 0 (continuous) is offered; else triggered only. */
	bool continuous_trigger;
	/* The manager's setters leave the sensor idle: a stream is prepared again. */
	bool setters_leave_idle;
	/* Width of the debug register address: 8 or 16 bits. */
	u8 register_address_bits;
	/* Power lines (optional): NULL for a sensor without them. */
	const struct localdrv_gpio_line *power_lines;
};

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

/*
 * Per-sensor private state; the sub-device comes first (see to_localdrv), the
 * manager's state last.
 */
struct localdrv_priv {
	struct v4l2_subdev sd;
	const struct localdrv_sensor *sensor;
	struct v4l2_ctrl_handler ctrl_handler;
	struct media_pad pad;
	struct v4l2_ctrl *exposure;
	struct v4l2_ctrl *analogue_gain;
	struct v4l2_ctrl *digital_gain;
	struct v4l2_ctrl *sensor_type_ctrl;
	struct v4l2_ctrl *trigger_mode_ctrl;
	struct device *hwmon_dev;
	struct mutex mutex;
	void *mgr; /* points at mgr_state */
	struct localdrv_hw_info hw;
	u32 h_binning;
	u32 v_binning;
	u32 allowed_h_binning;
	u32 allowed_v_binning;
	struct localdrv_roi roi;
	s32 sensor_type;
	u32 trigger_mode;
	u32 framerate;
	u8 streaming;
	u8 test_pattern;
	u8 vfpn_disabled;
	u16 dbg_reg_address;
	struct dentry *debugfs_dir;
	struct gpio_desc *gpio[LOCALDRV_POWER_LINES];
	/* The manager's state, sensor->manager_size bytes (no member needs more alignment). */
	u64 mgr_state[];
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

static inline bool localdrv_has_binning(const struct localdrv_priv *priv)
{
	return priv->sensor->ops->set_binning != NULL;
}

/* localdrv_main.c: the module's i2c driver probes and removes through these. */
int localdrv_probe(struct i2c_client *client, const struct localdrv_sensor *sensor);
LOCALDRV_REMOVE_TYPE localdrv_remove(struct i2c_client *client);

/* localdrv_v4l2.c */
extern const struct v4l2_subdev_ops localdrv_subdev_ops;
extern const struct media_entity_operations localdrv_sd_media_ops;
void localdrv_create_controls(struct localdrv_priv *priv);
s32 localdrv_derive_sensor_type(const struct localdrv_sensor *sensor, s32 size_code, u8 color);
int localdrv_change_trigger_mode(struct localdrv_priv *priv, u32 mode);

/* localdrv_files.c */
int localdrv_create_sysfs(struct localdrv_priv *priv, struct device *dev);
void localdrv_remove_sysfs(struct device *dev);
void localdrv_create_debugfs(struct localdrv_priv *priv, struct device *dev);
void localdrv_remove_debugfs(struct localdrv_priv *priv);
int localdrv_register_hwmon(struct localdrv_priv *priv, struct i2c_client *client);

#ifdef __cplusplus
}
#endif

#endif /* LOCALDRV_H */
