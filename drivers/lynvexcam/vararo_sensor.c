// SPDX-License-Identifier: GPL-2.0
/*
 * lynvexcam: the Teledyne e2v Vararo sensors (2 MP and 5 MP, grey and colour)
 * on the shared sensor module framework.
 */
#include <linux/module.h>
#include <linux/of.h>

#include "localdrv.h"

static const struct localdrv_sensor_ops vararo_ops = {
	.open = VARARO_OpenSensorManager,
	.set_hardware_info = VARARO_SetHardwareInfo,
	.reset = VARARO_ResetSensor,
	.put_idle = VARARO_PutSensorIdle,
	.prepare = VARARO_PrepareSensorForAcquisition,
	.set_trigger_mode = VARARO_SetTriggerMode,
	.set_exposure_time = VARARO_SetExposureTime,
	.get_exposure_time = VARARO_GetExposureTime,
	.set_analog_gain = VARARO_SetAnalogGain,
	.get_analog_gain = VARARO_GetAnalogGain,
	.set_digital_gain = VARARO_SetDigitalGain,
	.get_digital_gain = VARARO_GetDigitalGain,
	.set_grey_level_offset_signed = VARARO_SetGreyLevelOffset,
	.set_roi = VARARO_SetRoi,
	.set_test_pattern = VARARO_SetTestPatternEnable,
	.enable_vfpn = VARARO_EnableVFPN,
	.read_register = VARARO_ReadRegisterValue,
	.write_register = VARARO_WriteRegisterValue,
	.print_registers = VARARO_PrintSensorRegisters,
	.dump_registers = VARARO_DumpAllSensorRegisters,
	.width = VARARO_GetSensorWidth,
	.height = VARARO_GetSensorHeight,
	.min_width = VARARO_GetSensorMinWidth,
	.min_height = VARARO_GetSensorMinHeight,
	.width_step = VARARO_GetSensorWidthStep,
	.height_step = VARARO_GetSensorHeightStep,
	.x_step = VARARO_GetSensorXStep,
	.y_step = VARARO_GetSensorYStep,
	.id_size = VARARO_GetSensorIdSize,
	.part_number = VARARO_GetSensorPnPartNumber,
	.color_enable = VARARO_GetColorEnable,
};

/* Output clock 300, 10-bit conversion and data, 4 MIPI lanes. */
static const struct localdrv_hw_setup vararo_hw_setup = {
	.output_clock = 300,
	.adc_bits = 10,
	.data_bits = 10,
	.lanes = 4,
};

static const char *const vararo_sensor_types[] = {
	"VARARO_GRAY_2MP", "VARARO_GRAY_3MP", "VARARO_GRAY_5MP",
	"VARARO_COLOR_2MP", "VARARO_COLOR_3MP", "VARARO_COLOR_5MP",
};

const struct localdrv_sensor localdrv_sensor = {
	.name = "vararo",
	.ops = &vararo_ops,
	.exposure = { VARARO_GetSensorMinExpTime, VARARO_GetSensorMaxExpTime,
		      VARARO_GetSensorDefExpTime },
	.analog_gain = { VARARO_GetSensorMinAnlGain, VARARO_GetSensorMaxAnlGain,
			 VARARO_GetSensorDefAnlGain },
	.digital_gain = { VARARO_GetSensorMinDgtGain, VARARO_GetSensorMaxDgtGain,
			  VARARO_GetSensorDefDgtGain },
	.def_grey_level_offset = VARARO_GetSensorDefGreyLevelOffset,
	.def_grey_level_offset_sign = VARARO_GetSensorDefGreyLevelOffsetSign,
	.hw_setup = &vararo_hw_setup,
	/* grey 2, 3, 5 MP; colour 2, 3, 5 MP */
	.sensor_types = { { 0, 1, 2 }, { 3, 4, 5 } },
	.sensor_type_names = vararo_sensor_types,
	.sensor_type_count = ARRAY_SIZE(vararo_sensor_types),
	.continuous_trigger = true,
	.setters_leave_idle = true,
	.register_address_bits = 8,
};

static const struct of_device_id localdrv_of_match[] = {
	{ .compatible = "cvx,vararo" },
	{ }
};
MODULE_DEVICE_TABLE(of, localdrv_of_match);

static const struct i2c_device_id localdrv_id[] = {
	{ "vararo", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, localdrv_id);

static struct i2c_driver localdrv_i2c_driver = {
	.driver = {
		.name = "vararo",
		.of_match_table = localdrv_of_match,
	},
	.probe = localdrv_probe,
	.remove = localdrv_remove,
	.id_table = localdrv_id,
};

module_i2c_driver(localdrv_i2c_driver);

MODULE_DESCRIPTION("ISP driver for Teledyne E2v Vararo CMOS imaging sensor");
MODULE_LICENSE("GPL v2");
