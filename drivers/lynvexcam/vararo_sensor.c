// SPDX-License-Identifier: GPL-2.0
/*
 * lynvexcam: the Teledyne e2v Vararo sensors (2 MP and 5 MP, grey and colour)
 * on the shared sensor module framework.
 */
#include <linux/module.h>
#include <linux/of.h>

#include "localdrv.h"
#include "vararo.h"

/*
 * The manager's functions as the framework calls them, on its opaque manager
 * state.
 */
static struct sensor_bus *vararo_bus(void *mgr)
{
	// The framework hands the manager around as void *. C converts it without a cast or a warning,
	// so an mgr that points to anything but a struct vararo_manager would compile and then read
	// foreign memory.
	struct vararo_manager *st = mgr;

	// The bus is embedded in the manager, so this pointer lives exactly as long as the manager and
	// must not be freed on its own.
	return &st->bus;
}

// Each wrapper gives a manager function the exact signature of its ops member. Calling through a
// pointer of another function type is undefined in C, so a cast in the table would be no
// substitute.
static int vararo_open(void *mgr)
{
	return VARARO_OpenSensorManager(mgr);
}

static int vararo_set_hardware_info(void *mgr, u32 output_clock, u32 adc_bits, u32 data_bits,
				    u32 lanes)
{
	// All four values are u32, so the compiler does not notice swapped arguments; the order has to
	// stay clock, conversion bits, data bits, lanes.
	return VARARO_SetHardwareInfo(mgr, output_clock, adc_bits, data_bits, lanes);
}

static int vararo_reset(void *mgr)
{
	return VARARO_ResetSensor(mgr);
}

static int vararo_put_idle(void *mgr)
{
	return VARARO_PutSensorIdle(mgr);
}

static int vararo_prepare(void *mgr)
{
	return VARARO_PrepareSensorForAcquisition(mgr);
}

static void vararo_set_trigger_mode(void *mgr, u32 free_running)
{
	// This operation returns void, so a caller cannot learn here whether the change succeeded.
	VARARO_SetTriggerMode(mgr, free_running);
}

static int vararo_set_exposure_time(void *mgr, u32 micro_seconds)
{
	return VARARO_SetExposureTime(mgr, micro_seconds);
}

static u32 vararo_get_exposure_time(const void *mgr)
{
	return VARARO_GetExposureTime(mgr);
}

static int vararo_set_analog_gain(void *mgr, u32 gain)
{
	return VARARO_SetAnalogGain(mgr, gain);
}

static u32 vararo_get_analog_gain(const void *mgr)
{
	return VARARO_GetAnalogGain(mgr);
}

static int vararo_set_digital_gain(void *mgr, u32 gain256ths)
{
	return VARARO_SetDigitalGain(mgr, gain256ths);
}

static u32 vararo_get_digital_gain(const void *mgr)
{
	return VARARO_GetDigitalGain(mgr);
}

static int vararo_set_grey_level_offset_signed(void *mgr, u32 module, u32 sign)
{
	// The offset travels as two unsigned values, the amount and a separate sign, which is why this
	// fills set_grey_level_offset_signed and not the one-value operation that the AR013x sensors
	// use.
	return VARARO_SetGreyLevelOffset(mgr, module, sign);
}

static int vararo_set_roi(void *mgr, u32 x, u32 y, u32 width, u32 height)
{
	return VARARO_SetRoi(mgr, x, y, width, height);
}

static int vararo_set_test_pattern(void *mgr, u32 enable)
{
	return VARARO_SetTestPatternEnable(mgr, enable);
}

static int vararo_enable_vfpn(void *mgr, u32 enable)
{
	return VARARO_EnableVFPN(mgr, enable);
}

static int vararo_read_register(void *mgr, u16 address, u16 *value)
{
	// The address is u16 because the signature is shared with sensors that have 16-bit addresses;
	// this one declares 8 address bits in vararo_sensor below.
	return VARARO_ReadRegisterValue(mgr, address, value);
}

static int vararo_write_register(void *mgr, u16 address, u16 value)
{
	return VARARO_WriteRegisterValue(mgr, address, value);
}

static void vararo_print_registers(void *mgr, const char *title, struct seq_file *s)
{
	VARARO_PrintSensorRegisters(mgr, title, s);
}

static void vararo_dump_registers(void *mgr, const char *title, struct seq_file *s)
{
	VARARO_DumpAllSensorRegisters(mgr, title, s);
}

static u32 vararo_width(const void *mgr)
{
	return VARARO_GetSensorWidth(mgr);
}

static u32 vararo_height(const void *mgr)
{
	return VARARO_GetSensorHeight(mgr);
}

static u32 vararo_min_width(const void *mgr)
{
	return VARARO_GetSensorMinWidth(mgr);
}

static u32 vararo_min_height(const void *mgr)
{
	return VARARO_GetSensorMinHeight(mgr);
}

static u32 vararo_width_step(const void *mgr)
{
	return VARARO_GetSensorWidthStep(mgr);
}

static u32 vararo_height_step(const void *mgr)
{
	return VARARO_GetSensorHeightStep(mgr);
}

static u32 vararo_x_step(const void *mgr)
{
	return VARARO_GetSensorXStep(mgr);
}

static u32 vararo_y_step(const void *mgr)
{
	return VARARO_GetSensorYStep(mgr);
}

static s32 vararo_id_size(const void *mgr)
{
	// Signed, unlike the other getters, because the shared operation must also carry a negative
	// result; the AR013x manager returns -1 for a sensor it does not know.
	return VARARO_GetSensorIdSize(mgr);
}

static u32 vararo_part_number(const void *mgr)
{
	return VARARO_GetSensorPnPartNumber(mgr);
}

static u32 vararo_color_enable(const void *mgr)
{
	return VARARO_GetColorEnable(mgr);
}

// Operations left out here are NULL: the one-value grey level offset, the three binning calls and
// the temperature read. A caller has to test such a member before it calls it.
static const struct localdrv_sensor_ops vararo_ops = {
	.bus = vararo_bus,
	.open = vararo_open,
	.set_hardware_info = vararo_set_hardware_info,
	.reset = vararo_reset,
	.put_idle = vararo_put_idle,
	.prepare = vararo_prepare,
	.set_trigger_mode = vararo_set_trigger_mode,
	.set_exposure_time = vararo_set_exposure_time,
	.get_exposure_time = vararo_get_exposure_time,
	.set_analog_gain = vararo_set_analog_gain,
	.get_analog_gain = vararo_get_analog_gain,
	.set_digital_gain = vararo_set_digital_gain,
	.get_digital_gain = vararo_get_digital_gain,
	.set_grey_level_offset_signed = vararo_set_grey_level_offset_signed,
	.set_roi = vararo_set_roi,
	.set_test_pattern = vararo_set_test_pattern,
	.enable_vfpn = vararo_enable_vfpn,
	.read_register = vararo_read_register,
	.write_register = vararo_write_register,
	.print_registers = vararo_print_registers,
	.dump_registers = vararo_dump_registers,
	.width = vararo_width,
	.height = vararo_height,
	.min_width = vararo_min_width,
	.min_height = vararo_min_height,
	.width_step = vararo_width_step,
	.height_step = vararo_height_step,
	.x_step = vararo_x_step,
	.y_step = vararo_y_step,
	.id_size = vararo_id_size,
	.part_number = vararo_part_number,
	.color_enable = vararo_color_enable,
};

/* Output clock 300, 10-bit conversion and data, 4 MIPI lanes. */
static const struct localdrv_hw_setup vararo_hw_setup = {
	.output_clock = 300,
	.adc_bits = 10,
	.data_bits = 10,
	.lanes = 4,
};

// The position in this array is the type number used in sensor_types below, so new names must not
// shift the old ones. Entry 4, for example, is the colour 3 MP type.
static const char *const vararo_sensor_types[] = {
	"VARARO_GRAY_2MP", "VARARO_GRAY_3MP", "VARARO_GRAY_5MP",
	"VARARO_COLOR_2MP", "VARARO_COLOR_3MP", "VARARO_COLOR_5MP",
};

// Each triple lists the functions for minimum, maximum and default in that order. manager_size
// must stay the size of the struct the wrappers convert mgr to. power_lines is not set and is
// therefore NULL.
static const struct localdrv_sensor vararo_sensor = {
	.name = "vararo",
	.ops = &vararo_ops,
	.manager_size = sizeof(struct vararo_manager),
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

// The compatible string must equal the one in the device tree node. The empty last entry ends the
// table; without it the kernel's search would run past the array.
static const struct of_device_id localdrv_of_match[] = {
	{ .compatible = "cvx,vararo" },
	{ }
};
MODULE_DEVICE_TABLE(of, localdrv_of_match);

// Names for devices that are matched by i2c name instead of through the device tree; the empty
// entry ends this list too.
static const struct i2c_device_id localdrv_id[] = {
	{ "vararo", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, localdrv_id);

// Before 6.3 the (void) line only marks the id parameter as used; from 6.3 on it looks the id up
// and drops it. The id decides nothing, since every match gets the same vararo_sensor.
static int vararo_probe(LOCALDRV_PROBE_ARGS)
{
	(void)LOCALDRV_PROBE_ID(client);
	return localdrv_probe(client, &vararo_sensor);
}

static struct i2c_driver localdrv_i2c_driver = {
	.driver = {
		.name = "vararo",
		.of_match_table = localdrv_of_match,
	},
	.probe = vararo_probe,
	.remove = localdrv_remove,
	.id_table = localdrv_id,
};

// Generates the module's init and exit functions, which register and unregister the driver, so no
// other module_init may be added here.
module_i2c_driver(localdrv_i2c_driver);

MODULE_DESCRIPTION("ISP driver for Teledyne E2v Vararo CMOS imaging sensor");
// The kernel reads this string at load time; a licence it does not count as GPL compatible would
// bar the module from GPL-only symbols.
MODULE_LICENSE("GPL v2");
