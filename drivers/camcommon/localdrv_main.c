// SPDX-License-Identifier: GPL-2.0
/*
 * Sensor module framework: I2C driver, probe and remove.
 */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/gpio/consumer.h>

#include "localdrv.h"

// Brings an I2C camera sensor into service and takes it out again. The probe allocates the private
// state and the manager's state as one block, powers and programs the sensor, and copies its
// description. On top of that it builds the V4L2 subdevice with its controls, then the sysfs,
// debugfs and hwmon interfaces. Later steps use what earlier ones stored, so their order matters.
// Failures unwind through the labels in localdrv_probe_sensor(), while memory, GPIOs and
// power-down are device-managed and released afterwards. The constants here are positions in
// priv->gpio.
enum { LOCALDRV_GPIO_RESET, LOCALDRV_GPIO_OUT_EN, LOCALDRV_GPIO_LED_ON };

static int localdrv_request_gpio(struct device *dev, const struct localdrv_gpio_line *line,
				 struct gpio_desc **gpio)
{
	// GPIOD_ASIS leaves the line as it is until the direction is chosen below, so an output goes
	// straight to its initial level.
	struct gpio_desc *desc = devm_gpiod_get(dev, line->con_id, GPIOD_ASIS);
	int ret;

	if (IS_ERR(desc)) {
		ret = PTR_ERR(desc);
		// A missing device tree entry becomes -ENODEV. Other errors pass unchanged, which matters
		// for -EPROBE_DEFER: the driver core then tries the probe again later.
		if (ret == -ENOENT) {
			dev_err(dev, "no %s-gpio device tree available\n", line->con_id);
			return -ENODEV;
		}
		dev_err(dev, "no %s pin available\n", line->label);
		return ret;
	}
	gpiod_set_consumer_name(desc, line->label);
	// For an output, initial is the physical level: the raw call ignores an active-low flag in the
	// device tree, as do the power functions below.
	if (line->initial == LOCALDRV_GPIO_INPUT)
		ret = gpiod_direction_input(desc);
	else
		ret = gpiod_direction_output_raw(desc, line->initial);
	if (ret) {
		dev_err(dev, "no %s pin available\n", line->label);
		return ret;
	}
	*gpio = desc;
	return 0;
}

// Drives reset low and OUT_EN high; localdrv_power_enable() sets the opposite levels. Both then
// wait about 5 ms, and both may sleep, so they need process context.
static void localdrv_power_disable(struct localdrv_priv *priv)
{
	gpiod_set_raw_value_cansleep(priv->gpio[LOCALDRV_GPIO_RESET], 0);
	gpiod_set_raw_value_cansleep(priv->gpio[LOCALDRV_GPIO_OUT_EN], 1);
	usleep_range(5000, 5100);
}

static void localdrv_power_enable(struct localdrv_priv *priv)
{
	gpiod_set_raw_value_cansleep(priv->gpio[LOCALDRV_GPIO_RESET], 1);
	gpiod_set_raw_value_cansleep(priv->gpio[LOCALDRV_GPIO_OUT_EN], 0);
	usleep_range(5000, 5100);
}

static void localdrv_cleanup_power(void *data)
{
	localdrv_power_disable(data);
}

/* Requests the sensor lines and power-cycles the sensor. */
static int localdrv_power_up(struct localdrv_priv *priv, struct device *dev)
{
	const struct localdrv_gpio_line *lines = priv->sensor->power_lines;
	int ret = 0;
	int i;

	// The same index is used for the table and for priv->gpio, so power_lines must list its
	// entries in the order of the LOCALDRV_GPIO constants: entry 0 becomes the reset line. The
	// loop stops at the first failure.
	for (i = 0; i < LOCALDRV_POWER_LINES && !ret; i++)
		ret = localdrv_request_gpio(dev, &lines[i], &priv->gpio[i]);
	if (ret) {
		dev_err(dev, "error configuring %s gpio\n", priv->sensor->name);
		return ret;
	}

	localdrv_power_disable(priv);
	localdrv_power_enable(priv);

	// Registered after the GPIOs were requested. Managed resources are released in reverse order,
	// so the power-down runs while the lines are still held. If registration fails nothing would
	// run it later, hence the direct call below.
	ret = devm_add_action(dev, localdrv_cleanup_power, priv);
	if (ret) {
		localdrv_power_disable(priv);
		dev_err(dev, "localdrv_cleanup_power devm action registration failed\n");
	}
	return ret;
}

/* Opens, resets and programs the sensor with its defaults; 0 or the manager's -1. */
static int localdrv_configure_manager(struct localdrv_priv *priv, struct device *dev)
{
	const struct localdrv_sensor *sensor = priv->sensor;
	const struct localdrv_sensor_ops *ops = sensor->ops;
	void *mgr = priv->mgr;
	const char *what = NULL;
	u32 hbin = 0, vbin = 0;
	int ret;

	ret = ops->open(mgr);
	if (ret) {
		dev_err(dev, "error opening %s sensor manager\n", sensor->name);
		return ret;
	}

	if (ops->set_hardware_info) {
		const struct localdrv_hw_setup *hw = sensor->hw_setup;

		ret = ops->set_hardware_info(mgr, hw->output_clock, hw->adc_bits, hw->data_bits,
					     hw->lanes);
		if (ret) {
			what = "error setting hardware info";
			goto fail;
		}
	}
	ret = ops->reset(mgr);
	if (ret) {
		what = "error resetting sensor info";
		goto fail;
	}
	ret = ops->set_analog_gain(mgr, sensor->analog_gain.def());
	if (ret) {
		what = "error setting analog gain";
		goto fail;
	}
	ret = ops->set_exposure_time(mgr, sensor->exposure.def());
	if (ret) {
		what = "error setting exposure time";
		goto fail;
	}
	// A manager offers one of two forms: offset and sign as separate arguments, or the offset
	// alone. The signed form wins where it exists.
	if (ops->set_grey_level_offset_signed)
		ret = ops->set_grey_level_offset_signed(mgr, sensor->def_grey_level_offset(),
							sensor->def_grey_level_offset_sign());
	else
		ret = ops->set_grey_level_offset(mgr, sensor->def_grey_level_offset());
	if (ret) {
		what = "error setting grey level offset";
		goto fail;
	}
	// Selects the full frame at the origin. localdrv_fill_state() records the same ROI, so the two
	// must be changed together.
	ret = ops->set_roi(mgr, 0, 0, ops->width(mgr), ops->height(mgr));
	if (ret) {
		what = "error setting roi info";
		goto fail;
	}
	if (localdrv_has_binning(priv)) {
		ops->get_binning(mgr, &hbin, &vbin);
		ret = ops->set_binning(mgr, hbin, vbin);
		if (ret) {
			what = "error setting binning info";
			goto fail;
		}
	}
	return 0;

fail:
	dev_err(dev, "%s %s sensor\n", what, sensor->name);
	dev_err(dev, "error configuring %s sensor manager\n", sensor->name);
	return ret;
}

/* Copies the sensor's description from the manager into the private state. */
static void localdrv_fill_state(struct localdrv_priv *priv)
{
	const struct localdrv_sensor_ops *ops = priv->sensor->ops;
	void *mgr = priv->mgr;
	struct localdrv_hw_info *hw = &priv->hw;

	hw->size_code = ops->id_size(mgr);
	hw->part_number = ops->part_number(mgr);
	hw->min_width = ops->min_width(mgr);
	hw->max_width = ops->width(mgr);
	hw->width_step = ops->width_step(mgr);
	hw->min_height = ops->min_height(mgr);
	hw->max_height = ops->height(mgr);
	hw->height_step = ops->height_step(mgr);
	hw->color = ops->color_enable(mgr) ? 1 : 0;
	if (localdrv_has_binning(priv)) {
		ops->get_allowed_binning_masks(mgr, &priv->allowed_h_binning,
					       &priv->allowed_v_binning);
		ops->get_binning(mgr, &priv->h_binning, &priv->v_binning);
	}
	priv->roi.x = 0;
	priv->roi.y = 0;
	priv->roi.width = hw->max_width;
	priv->roi.height = hw->max_height;
	// Becomes -1 when the size code is outside the table; the sysfs file then shows its error
	// text.
	priv->sensor_type = localdrv_derive_sensor_type(priv->sensor, hw->size_code, hw->color);
	priv->trigger_mode = LOCALDRV_TRIGGER_TRIGGERED;
	priv->framerate = LOCALDRV_DEFAULT_FRAMERATE;
	priv->streaming = 0;
	priv->test_pattern = 0;
	priv->vfpn_disabled = 0;
}

static int localdrv_video_probe(struct localdrv_priv *priv, struct i2c_client *client)
{
	struct device *dev = &client->dev;
	int ret;

	// A sensor without a table of power lines skips GPIO handling, and no power-down action is
	// registered for it.
	if (priv->sensor->power_lines) {
		ret = localdrv_power_up(priv, dev);
		if (ret)
			return ret;
	}
	ret = localdrv_configure_manager(priv, dev);
	if (ret)
		return ret;

	localdrv_fill_state(priv);
	dev_info(dev, "Video probe completed [%dx%d]\n",
		 priv->hw.max_width, priv->hw.max_height);
	return 0;
}

/*
 * Everything the probe does between its first and its last line. A failed
 * temperature monitor is the one failure that ends without the last line.
 */
static int localdrv_probe_sensor(struct i2c_client *client, const struct localdrv_sensor *sensor,
				 bool *end_line)
{
	struct device *dev = &client->dev;
	struct v4l2_subdev *sd;
	struct localdrv_priv *priv;
	unsigned int nr_ctrls;
	int ret;

	if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_WORD_DATA |
							  I2C_FUNC_SMBUS_WRITE_WORD_DATA)) {
		dev_err(&client->adapter->dev, "I2C-Adapter doesn't support SMBUS\n");
		return -EIO;
	}

	// One zeroed block holds the private state and, behind it, the manager's state. Fields that
	// are set only for some sensors, such as the binning factors and the digital gain control,
	// depend on starting as 0 or NULL.
	priv = devm_kzalloc(dev, sizeof(*priv) + sensor->manager_size, GFP_KERNEL);
	if (!priv) {
		dev_err(&client->adapter->dev, "Failed to allocate memory for private data!\n");
		return -ENOMEM;
	}

	priv->sensor = sensor;
	priv->mgr = priv->mgr_state;
	mutex_init(&priv->mutex);
	// The bus must be tied to the client before localdrv_video_probe() starts to use the manager.
	sensor_bus_init_i2c(sensor->ops->bus(priv->mgr), client);
	dev_dbg(dev, "Video probe started\n");

	ret = localdrv_video_probe(priv, client);
	if (ret) {
		dev_err(&client->adapter->dev, "Unable to probe %s device (%d)\n",
			priv->sensor->name, ret);
		goto free_priv;
	}

	sd = &priv->sd;
	v4l2_i2c_subdev_init(sd, client, &localdrv_subdev_ops);
	snprintf(sd->name, sizeof(sd->name), "%s", dev->of_node ? dev->of_node->name : client->name);
	sd->dev = dev;
	sd->entity.function = MEDIA_ENT_F_CAM_SENSOR;
	sd->entity.ops = &localdrv_sd_media_ops;
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE | V4L2_SUBDEV_FL_HAS_EVENTS;
	priv->pad.flags = MEDIA_PAD_FL_SOURCE;

	// Exposure, analogue gain, sensor type and trigger mode make 4, and digital gain is the fifth.
	// The number is only a sizing hint for the handler.
	nr_ctrls = priv->sensor->ops->set_digital_gain ? 5 : 4;
	ret = v4l2_ctrl_handler_init(&priv->ctrl_handler, nr_ctrls);
	if (ret) {
		dev_err(dev, "Error setting up controls (%d)\n", ret);
		goto free_priv;
	}

	localdrv_create_controls(priv);
	sd->ctrl_handler = &priv->ctrl_handler;
	/* A control that could not be made leaves its error in the handler. */
	ret = priv->ctrl_handler.error;
	// The branch below sends the control defaults through the set callbacks, which take
	// priv->mutex and use the sensor. It therefore has to follow the video probe, and the mutex
	// must not be held.
	if (!ret)
		ret = v4l2_ctrl_handler_setup(&priv->ctrl_handler);
	dev_dbg(dev, "control handler is: 0x%p \n", &priv->ctrl_handler);
	if (ret) {
		dev_err(dev, "Unable to setup controls\n");
		goto free_ctrls;
	}

	ret = media_entity_pads_init(&sd->entity, 1, &priv->pad);
	if (ret) {
		dev_err(dev, "Unable to create media entity pads\n");
		goto free_ctrls;
	}

	// From here on a bridge driver may find the subdevice and call its operations, so state,
	// controls and pad have to be ready before.
	ret = localdrv_async_register_sensor(sd);
	if (ret) {
		dev_err(dev, "%s--Async register failed, ret=%d\n", "localdrv_probe", ret);
		goto cleanup_entity;
	}

	ret = localdrv_create_sysfs(priv, dev);
	if (ret)
		goto unregister;

	localdrv_create_debugfs(priv, dev);

	if (priv->sensor->ops->read_temperature) {
		ret = localdrv_register_hwmon(priv, client);
		if (ret) {
			dev_err(dev, "unable to register hwmon device\n");
			*end_line = false;
			localdrv_remove_debugfs(priv);
			localdrv_remove_sysfs(dev);
			goto unregister;
		}
	}
	return 0;

// The labels fall through and undo the steps from the latest to the earliest, so a new step needs
// its label at the matching place.
unregister:
	v4l2_async_unregister_subdev(sd);
cleanup_entity:
	media_entity_cleanup(&sd->entity);
free_ctrls:
	v4l2_ctrl_handler_free(&priv->ctrl_handler);
free_priv:
	/*
	 * The private state is device-managed and released when the probe
	 * fails, after the power-down action that still uses it; freeing it
	 * here would leave that action with freed memory.
	 */
	mutex_destroy(&priv->mutex);
	return ret;
}

int localdrv_probe(struct i2c_client *client, const struct localdrv_sensor *sensor)
{
	struct device *dev = &client->dev;
	bool end_line = true;
	int ret;

	dev_info(dev, "Probe called!\n");
	ret = localdrv_probe_sensor(client, sensor, &end_line);
	if (end_line)
		dev_info(dev, "Probe end!\n");
	return ret;
}

// Undoes the probe in reverse, user-facing files first. Power-down and freeing the private state
// are device-managed and follow after this returns.
LOCALDRV_REMOVE_TYPE localdrv_remove(struct i2c_client *client)
{
	struct device *dev = &client->dev;
	struct localdrv_priv *priv = to_localdrv(dev);

	dev_info(dev, "Removed called!\n");
	localdrv_remove_debugfs(priv);
	localdrv_remove_sysfs(dev);
	v4l2_async_unregister_subdev(&priv->sd);
	media_entity_cleanup(&priv->sd.entity);
	v4l2_ctrl_handler_free(&priv->ctrl_handler);
	mutex_destroy(&priv->mutex);
	dev_info(dev, "Removed end!\n");
	return LOCALDRV_REMOVE_RESULT;
}
