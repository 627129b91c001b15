// SPDX-License-Identifier: GPL-2.0
/*
 * Sensor module framework: I2C driver, probe and remove.
 */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/delay.h>
#ifdef LOCALDRV_AR013X
#include <linux/gpio.h>
#include <linux/of_gpio.h>
#endif

#include "localdrv.h"

#ifdef LOCALDRV_AR013X
static int localdrv_request_gpio(struct device *dev, const char *property,
				 const char *label, unsigned long flags,
				 int *gpio)
{
	int ret;

	*gpio = of_get_named_gpio(dev->of_node, property, 0);
	if (!gpio_is_valid(*gpio)) {
		dev_err(dev, "no %s device tree available\n", property);
		return -ENODEV;
	}
	ret = devm_gpio_request_one(dev, *gpio, flags, label);
	if (ret) {
		dev_err(dev, "no %s pin available\n", label);
		return ret;
	}
	return 0;
}

static void localdrv_power_disable(struct localdrv_priv *priv)
{
	gpio_set_value_cansleep(priv->gpio_reset, 0);
	gpio_set_value_cansleep(priv->gpio_out_en, 1);
	usleep_range(5000, 5100);
}

static void localdrv_power_enable(struct localdrv_priv *priv)
{
	gpio_set_value_cansleep(priv->gpio_reset, 1);
	gpio_set_value_cansleep(priv->gpio_out_en, 0);
	usleep_range(5000, 5100);
}

static void localdrv_cleanup_power(void *data)
{
	localdrv_power_disable(data);
}

/* Requests the sensor lines and power-cycles the sensor. */
static int localdrv_power_up(struct localdrv_priv *priv, struct device *dev)
{
	int ret;

	ret = localdrv_request_gpio(dev, "sens-reset-gpio", "ar013x_sens_reset_gpio",
				   GPIOF_OUT_INIT_LOW | GPIOF_ACTIVE_LOW, &priv->gpio_reset);
	if (!ret)
		ret = localdrv_request_gpio(dev, "sens-out-en-gpio", "ar013x_sens_out_en_gpio",
					   GPIOF_OUT_INIT_HIGH | GPIOF_ACTIVE_LOW,
					   &priv->gpio_out_en);
	if (!ret)
		ret = localdrv_request_gpio(dev, "sens-led-on-gpio", "ar013x_sens_led_on_gpio",
					   GPIOF_IN, &priv->gpio_led_on);
	if (ret) {
		dev_err(dev, "error configuring ar013x gpio\n");
		return ret;
	}

	localdrv_power_disable(priv);
	localdrv_power_enable(priv);

	ret = devm_add_action(dev, localdrv_cleanup_power, priv);
	if (ret) {
		localdrv_power_disable(priv);
		dev_err(dev, "localdrv_cleanup_power devm action registration failed\n");
	}
	return ret;
}
#endif

/* Opens, resets and programs the sensor with its defaults; 0 or the manager's -1. */
static int localdrv_configure_manager(struct localdrv_priv *priv, struct device *dev)
{
	localdrv_mgr_state *mgr = &priv->mgr;
	const char *what = NULL;
	int ret;
#ifdef LOCALDRV_AR013X
	u32 hbin = 0, vbin = 0;
#endif

	ret = LOCALDRV_MGR(OpenSensorManager)(mgr);
	if (ret) {
		dev_err(dev, "error opening " LOCALDRV_SENSOR_NAME " sensor manager\n");
		return ret;
	}

#ifdef LOCALDRV_VARARO
	ret = VARARO_SetHardwareInfo(mgr, 300, 10, 10, 4);
	if (ret) {
		what = "error setting hardware info vararo sensor\n";
		goto fail;
	}
#endif
	ret = LOCALDRV_MGR(ResetSensor)(mgr);
	if (ret) {
		what = "error resetting sensor info " LOCALDRV_SENSOR_NAME " sensor\n";
		goto fail;
	}
	ret = LOCALDRV_MGR(SetAnalogGain)(mgr, LOCALDRV_MGR(GetSensorDefAnlGain)());
	if (ret) {
		what = "error setting analog gain " LOCALDRV_SENSOR_NAME " sensor\n";
		goto fail;
	}
	ret = LOCALDRV_MGR(SetExposureTime)(mgr, LOCALDRV_MGR(GetSensorDefExpTime)());
	if (ret) {
		what = "error setting exposure time " LOCALDRV_SENSOR_NAME " sensor\n";
		goto fail;
	}
#ifdef LOCALDRV_VARARO
	ret = VARARO_SetGreyLevelOffset(mgr, VARARO_GetSensorDefGreyLevelOffset(),
					VARARO_GetSensorDefGreyLevelOffsetSign());
#else
	ret = AR013X_SetGreyLevelOffset(mgr, AR013X_GetSensorDefGreyLevelOffset());
#endif
	if (ret) {
		what = "error setting grey level offset " LOCALDRV_SENSOR_NAME " sensor\n";
		goto fail;
	}
	ret = LOCALDRV_MGR(SetRoi)(mgr, 0, 0, LOCALDRV_MGR(GetSensorWidth)(mgr),
				   LOCALDRV_MGR(GetSensorHeight)(mgr));
	if (ret) {
		what = "error setting roi info " LOCALDRV_SENSOR_NAME " sensor\n";
		goto fail;
	}
#ifdef LOCALDRV_AR013X
	AR013X_GetBinning(mgr, &hbin, &vbin);
	ret = AR013X_SetBinning(mgr, hbin, vbin);
	if (ret) {
		what = "error setting binning info ar013x sensor\n";
		goto fail;
	}
#endif
	return 0;

fail:
	dev_err(dev, "%s", what);
	dev_err(dev, "error configuring " LOCALDRV_SENSOR_NAME " sensor manager\n");
	return ret;
}

/* Copies the sensor's description from the manager into the private state. */
static void localdrv_fill_state(struct localdrv_priv *priv)
{
	localdrv_mgr_state *mgr = &priv->mgr;
	struct localdrv_hw_info *hw = &priv->hw;

	hw->size_code = LOCALDRV_MGR(GetSensorIdSize)(mgr);
	hw->part_number = LOCALDRV_MGR(GetSensorPnPartNumber)(mgr);
	hw->min_width = LOCALDRV_MGR(GetSensorMinWidth)(mgr);
	hw->max_width = LOCALDRV_MGR(GetSensorWidth)(mgr);
	hw->width_step = LOCALDRV_MGR(GetSensorWidthStep)(mgr);
	hw->min_height = LOCALDRV_MGR(GetSensorMinHeight)(mgr);
	hw->max_height = LOCALDRV_MGR(GetSensorHeight)(mgr);
	hw->height_step = LOCALDRV_MGR(GetSensorHeightStep)(mgr);
	hw->color = LOCALDRV_MGR(GetColorEnable)(mgr) ? 1 : 0;
#ifdef LOCALDRV_AR013X
	AR013X_GetAllowedBinningMasks(mgr, &priv->allowed_h_binning, &priv->allowed_v_binning);
	AR013X_GetBinning(mgr, &priv->h_binning, &priv->v_binning);
#endif
	priv->roi.x = 0;
	priv->roi.y = 0;
	priv->roi.width = hw->max_width;
	priv->roi.height = hw->max_height;
	priv->sensor_type = localdrv_derive_sensor_type(hw->size_code, hw->color);
	priv->trigger_mode = LOCALDRV_TRIGGER_TRIGGERED;
	priv->framerate = LOCALDRV_DEFAULT_FRAMERATE;
	priv->streaming = 0;
	priv->test_pattern = 0;
#ifdef LOCALDRV_VARARO
	priv->vfpn_disabled = 0;
#endif
}

static int localdrv_video_probe(struct localdrv_priv *priv, struct i2c_client *client)
{
	struct device *dev = &client->dev;
	int ret;

#ifdef LOCALDRV_AR013X
	ret = localdrv_power_up(priv, dev);
	if (ret)
		return ret;
#endif
	ret = localdrv_configure_manager(priv, dev);
	if (ret)
		return ret;

	localdrv_fill_state(priv);
	dev_info(dev, "Video probe completed [%dx%d]\n",
		 priv->hw.max_width, priv->hw.max_height);
	return 0;
}

static int localdrv_probe(LOCALDRV_PROBE_ARGS)
{
	struct device *dev = &client->dev;
	struct v4l2_subdev *sd;
	struct localdrv_priv *priv;
	int ret;

	(void)LOCALDRV_PROBE_ID(client);
	dev_info(dev, "Probe called!\n");

	if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_WORD_DATA |
							  I2C_FUNC_SMBUS_WRITE_WORD_DATA)) {
		dev_err(&client->adapter->dev, "I2C-Adapter doesn't support SMBUS\n");
		dev_info(dev, "Probe end!\n");
		return -EIO;
	}

	priv = devm_kzalloc(dev, sizeof(*priv), GFP_KERNEL);
	if (!priv) {
		dev_err(&client->adapter->dev, "Failed to allocate memory for private data!\n");
		dev_info(dev, "Probe end!\n");
		return -ENOMEM;
	}

	mutex_init(&priv->mutex);
	sensor_bus_init_i2c(&priv->mgr.bus, client);
	dev_dbg(dev, "Video probe started\n");

	ret = localdrv_video_probe(priv, client);
	if (ret) {
		dev_err(&client->adapter->dev,
			"Unable to probe " LOCALDRV_SENSOR_NAME " device (%d)\n", ret);
		dev_info(dev, "Probe end!\n");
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

	ret = v4l2_ctrl_handler_init(&priv->ctrl_handler, LOCALDRV_NUM_CTRLS);
	if (ret) {
		dev_err(dev, "Error setting up controls (%d)\n", ret);
		dev_info(dev, "Probe end!\n");
		goto free_priv;
	}

	localdrv_create_controls(priv);
	sd->ctrl_handler = &priv->ctrl_handler;
	/* A control that could not be made leaves its error in the handler. */
	ret = priv->ctrl_handler.error;
	if (!ret)
		ret = v4l2_ctrl_handler_setup(&priv->ctrl_handler);
	dev_dbg(dev, "control handler is: 0x%p \n", &priv->ctrl_handler);
	if (ret) {
		dev_err(dev, "Unable to setup controls\n");
		dev_info(dev, "Probe end!\n");
		goto free_ctrls;
	}

	ret = media_entity_pads_init(&sd->entity, 1, &priv->pad);
	if (ret) {
		dev_err(dev, "Unable to create media entity pads\n");
		dev_info(dev, "Probe end!\n");
		goto free_ctrls;
	}

	ret = localdrv_async_register_sensor(sd);
	if (ret) {
		dev_err(dev, "%s--Async register failed, ret=%d\n", __func__, ret);
		dev_info(dev, "Probe end!\n");
		goto cleanup_entity;
	}

	ret = localdrv_create_sysfs(priv, dev);
	if (ret) {
		dev_info(dev, "Probe end!\n");
		goto unregister;
	}

	localdrv_create_debugfs(priv, dev);

#ifdef LOCALDRV_AR013X
	ret = localdrv_register_hwmon(priv, client);
	if (ret) {
		dev_err(dev, "unable to register hwmon device\n");
		localdrv_remove_debugfs(priv);
		localdrv_remove_sysfs(dev);
		goto unregister;
	}
#endif

	dev_info(dev, "Probe end!\n");
	return 0;

unregister:
	v4l2_async_unregister_subdev(sd);
cleanup_entity:
	media_entity_cleanup(&sd->entity);
free_ctrls:
	v4l2_ctrl_handler_free(&priv->ctrl_handler);
free_priv:
	/*
	 * The private state is device-managed and released when the probe
	 * fails, after the power-down action that still uses it (orbalcam);
	 * freeing it here would leave that action with freed memory.
	 */
	mutex_destroy(&priv->mutex);
	return ret;
}

static LOCALDRV_REMOVE_TYPE localdrv_remove(struct i2c_client *client)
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
	LOCALDRV_REMOVE_RETURN(0);
}

static const struct of_device_id localdrv_of_match[] = {
	{ .compatible = "cvx," LOCALDRV_SENSOR_NAME },
	{ }
};
MODULE_DEVICE_TABLE(of, localdrv_of_match);

static const struct i2c_device_id localdrv_id[] = {
	{ LOCALDRV_SENSOR_NAME, 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, localdrv_id);

static struct i2c_driver localdrv_i2c_driver = {
	.driver = {
		.name = LOCALDRV_SENSOR_NAME,
		.of_match_table = localdrv_of_match,
	},
	.probe = localdrv_probe,
	.remove = localdrv_remove,
	.id_table = localdrv_id,
};

module_i2c_driver(localdrv_i2c_driver);

MODULE_DESCRIPTION(LOCALDRV_DESCRIPTION);
MODULE_LICENSE("GPL v2");
