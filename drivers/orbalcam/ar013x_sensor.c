// SPDX-License-Identifier: GPL-2.0
/*
 * orbalcam: the onsemi AR0134 and AR0135 sensors on the shared sensor module
 * framework, with their power lines, binning and temperature monitor.
 */
#include <linux/module.h>
#include <linux/of.h>

#include "localdrv.h"

static const struct localdrv_sensor_ops ar013x_ops = {
	.open = AR013X_OpenSensorManager,
	.reset = AR013X_ResetSensor,
	.put_idle = AR013X_PutSensorIdle,
	.prepare = AR013X_PrepareSensorForAcquisition,
	.set_trigger_mode = AR013X_SetTriggerMode,
	.set_exposure_time = AR013X_SetExposureTime,
	.get_exposure_time = AR013X_GetExposureTime,
	.set_analog_gain = AR013X_SetAnalogGain,
	.get_analog_gain = AR013X_GetAnalogGain,
	.set_grey_level_offset = AR013X_SetGreyLevelOffset,
	.set_roi = AR013X_SetRoi,
	.set_test_pattern = AR013X_SetTestPatternEnable,
	.get_binning = AR013X_GetBinning,
	.set_binning = AR013X_SetBinning,
	.get_allowed_binning_masks = AR013X_GetAllowedBinningMasks,
	.read_temperature = AR013X_ReadJuctionTemperature,
	.read_register = AR013X_ReadRegisterValue,
	.write_register = AR013X_WriteRegisterValue,
	.print_registers = AR013X_PrintSensorRegisters,
	.dump_registers = AR013X_DumpAllSensorRegisters,
	.width = AR013X_GetSensorWidth,
	.height = AR013X_GetSensorHeight,
	.min_width = AR013X_GetSensorMinWidth,
	.min_height = AR013X_GetSensorMinHeight,
	.width_step = AR013X_GetSensorWidthStep,
	.height_step = AR013X_GetSensorHeightStep,
	.x_step = AR013X_GetSensorXStep,
	.y_step = AR013X_GetSensorYStep,
	.id_size = AR013X_GetSensorIdSize,
	.part_number = AR013X_GetSensorPnPartNumber,
	.color_enable = AR013X_GetColorEnable,
};

/* Reset and output enable (both active low) start inactive: physical low, physical high. */
static const struct localdrv_gpio_line ar013x_power_lines[LOCALDRV_POWER_LINES] = {
	{ "sens-reset", "ar013x_sens_reset_gpio", 0 },
	{ "sens-out-en", "ar013x_sens_out_en_gpio", 1 },
	{ "sens-led-on", "ar013x_sens_led_on_gpio", LOCALDRV_GPIO_INPUT },
};

static const char *const ar013x_sensor_types[] = {
	"AR0134_GRAY_1_2MP", "AR0135_GRAY_1_2MP",
};

const struct localdrv_sensor localdrv_sensor = {
	.name = "ar013x",
	.ops = &ar013x_ops,
	.exposure = { AR013X_GetSensorMinExpTime, AR013X_GetSensorMaxExpTime,
		      AR013X_GetSensorDefExpTime },
	.analog_gain = { AR013X_GetSensorMinAnlGain, AR013X_GetSensorMaxAnlGain,
			 AR013X_GetSensorDefAnlGain },
	.def_grey_level_offset = AR013X_GetSensorDefGreyLevelOffset,
	/* AR0134 (size code 0) and AR0135 (size code 2), all grey */
	.sensor_types = { { 0, -1, 1 }, { 0, -1, 1 } },
	.sensor_type_names = ar013x_sensor_types,
	.sensor_type_count = ARRAY_SIZE(ar013x_sensor_types),
	.continuous_trigger = false,
	.setters_leave_idle = false,
	.register_address_bits = 16,
	.power_lines = ar013x_power_lines,
};

static const struct of_device_id localdrv_of_match[] = {
	{ .compatible = "cvx,ar013x" },
	{ }
};
MODULE_DEVICE_TABLE(of, localdrv_of_match);

static const struct i2c_device_id localdrv_id[] = {
	{ "ar013x", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, localdrv_id);

static struct i2c_driver localdrv_i2c_driver = {
	.driver = {
		.name = "ar013x",
		.of_match_table = localdrv_of_match,
	},
	.probe = localdrv_probe,
	.remove = localdrv_remove,
	.id_table = localdrv_id,
};

module_i2c_driver(localdrv_i2c_driver);

MODULE_DESCRIPTION("ISP driver for Onsemi AR013x CMOS imaging sensor");
MODULE_LICENSE("GPL v2");
