// SPDX-License-Identifier: GPL-2.0
/*
 * orbalcam: the onsemi AR0134 and AR0135 sensors on the shared sensor module
 * framework, with their power lines, binning and temperature monitor.
 */
#include <linux/module.h>
#include <linux/of.h>

#include "localdrv.h"
#include "ar013x.h"

/*
 * The manager's functions as the framework calls them, on its opaque manager
 * state.
 */
static struct sensor_bus *ar013x_bus(void *mgr)
{
	// mgr must point to the struct ar013x_manager whose size is given in ar013x_sensor below.
	struct ar013x_manager *st = mgr;

	return &st->bus;
}

static int ar013x_open(void *mgr)
{
	// Succeeds only if the chip version read over i2c is that of an AR0134 or AR0135. Until then
	// most operations here return -1.
	return AR013X_OpenSensorManager(mgr);
}

static int ar013x_reset(void *mgr)
{
	// Loads the default register set, which overwrites exposure and gain in the sensor, so those
	// have to be set after a reset, not before.
	return AR013X_ResetSensor(mgr);
}

static int ar013x_put_idle(void *mgr)
{
	// No register is written; the result only tells whether the manager is open, and prepare below
	// behaves the same.
	return AR013X_PutSensorIdle(mgr);
}

static int ar013x_prepare(void *mgr)
{
	return AR013X_PrepareSensorForAcquisition(mgr);
}

static void ar013x_set_trigger_mode(void *mgr, u32 free_running)
{
	// Has no effect on this sensor, whatever the argument.
	AR013X_SetTriggerMode(mgr, free_running);
}

static int ar013x_set_exposure_time(void *mgr, u32 micro_seconds)
{
	// Accepts 1 to 1000000 microseconds; a value outside is refused with -1, not clamped.
	return AR013X_SetExposureTime(mgr, micro_seconds);
}

static u32 ar013x_get_exposure_time(const void *mgr)
{
	// Gives the time last accepted, not what the sensor holds; it costs no bus transfer.
	return AR013X_GetExposureTime(mgr);
}

static int ar013x_set_analog_gain(void *mgr, u32 gain)
{
	// The gain is counted in eighths, from 8 (1x) to 64 (8x).
	return AR013X_SetAnalogGain(mgr, gain);
}

static u32 ar013x_get_analog_gain(const void *mgr)
{
	return AR013X_GetAnalogGain(mgr);
}

static int ar013x_set_grey_level_offset(void *mgr, u32 offset)
{
	// Unsigned, 0 to 4095, hence the one-value operation; the signed variant stays NULL in the
	// table.
	return AR013X_SetGreyLevelOffset(mgr, offset);
}

static int ar013x_set_roi(void *mgr, u32 x, u32 y, u32 width, u32 height)
{
	// Position and size must be multiples of the steps reported by the getters below, otherwise
	// the manager refuses the window.
	return AR013X_SetRoi(mgr, x, y, width, height);
}

static int ar013x_set_test_pattern(void *mgr, u32 enable)
{
	return AR013X_SetTestPatternEnable(mgr, enable);
}

static int ar013x_get_binning(const void *mgr, u32 *h_factor, u32 *v_factor)
{
	return AR013X_GetBinning(mgr, h_factor, v_factor);
}

static int ar013x_set_binning(void *mgr, u32 h_factor, u32 v_factor)
{
	// Vertical binning is accepted only together with horizontal binning.
	return AR013X_SetBinning(mgr, h_factor, v_factor);
}

static int ar013x_get_allowed_binning_masks(const void *mgr, u32 *h_mask, u32 *v_mask)
{
	return AR013X_GetAllowedBinningMasks(mgr, h_mask, v_mask);
}

static int ar013x_read_temperature(void *mgr, s32 *milli_celsius)
{
	// On failure the temperature is set to 0, which is also a possible reading, so the return
	// value must be checked.
	return AR013X_ReadJuctionTemperature(mgr, milli_celsius);
}

static int ar013x_read_register(void *mgr, u16 address, u16 *value)
{
	return AR013X_ReadRegisterValue(mgr, address, value);
}

static int ar013x_write_register(void *mgr, u16 address, u16 value)
{
	return AR013X_WriteRegisterValue(mgr, address, value);
}

static void ar013x_print_registers(void *mgr, const char *title, struct seq_file *s)
{
	AR013X_PrintSensorRegisters(mgr, title, s);
}

static void ar013x_dump_registers(void *mgr, const char *title, struct seq_file *s)
{
	AR013X_DumpAllSensorRegisters(mgr, title, s);
}

static u32 ar013x_width(const void *mgr)
{
	return AR013X_GetSensorWidth(mgr);
}

static u32 ar013x_height(const void *mgr)
{
	return AR013X_GetSensorHeight(mgr);
}

static u32 ar013x_min_width(const void *mgr)
{
	return AR013X_GetSensorMinWidth(mgr);
}

static u32 ar013x_min_height(const void *mgr)
{
	return AR013X_GetSensorMinHeight(mgr);
}

static u32 ar013x_width_step(const void *mgr)
{
	return AR013X_GetSensorWidthStep(mgr);
}

static u32 ar013x_height_step(const void *mgr)
{
	return AR013X_GetSensorHeightStep(mgr);
}

static u32 ar013x_x_step(const void *mgr)
{
	return AR013X_GetSensorXStep(mgr);
}

static u32 ar013x_y_step(const void *mgr)
{
	return AR013X_GetSensorYStep(mgr);
}

static s32 ar013x_id_size(const void *mgr)
{
	// Returns 0 for the AR0134, 2 for the AR0135 and -1 for others; sensor_types below is laid out
	// for these codes.
	return AR013X_GetSensorIdSize(mgr);
}

static u32 ar013x_part_number(const void *mgr)
{
	return AR013X_GetSensorPnPartNumber(mgr);
}

static u32 ar013x_color_enable(const void *mgr)
{
	return AR013X_GetColorEnable(mgr);
}

// The hardware setup, digital gain, signed offset and enable_vfpn operations are not filled in and
// stay NULL.
static const struct localdrv_sensor_ops ar013x_ops = {
	.bus = ar013x_bus,
	.open = ar013x_open,
	.reset = ar013x_reset,
	.put_idle = ar013x_put_idle,
	.prepare = ar013x_prepare,
	.set_trigger_mode = ar013x_set_trigger_mode,
	.set_exposure_time = ar013x_set_exposure_time,
	.get_exposure_time = ar013x_get_exposure_time,
	.set_analog_gain = ar013x_set_analog_gain,
	.get_analog_gain = ar013x_get_analog_gain,
	.set_grey_level_offset = ar013x_set_grey_level_offset,
	.set_roi = ar013x_set_roi,
	.set_test_pattern = ar013x_set_test_pattern,
	.get_binning = ar013x_get_binning,
	.set_binning = ar013x_set_binning,
	.get_allowed_binning_masks = ar013x_get_allowed_binning_masks,
	.read_temperature = ar013x_read_temperature,
	.read_register = ar013x_read_register,
	.write_register = ar013x_write_register,
	.print_registers = ar013x_print_registers,
	.dump_registers = ar013x_dump_registers,
	.width = ar013x_width,
	.height = ar013x_height,
	.min_width = ar013x_min_width,
	.min_height = ar013x_min_height,
	.width_step = ar013x_width_step,
	.height_step = ar013x_height_step,
	.x_step = ar013x_x_step,
	.y_step = ar013x_y_step,
	.id_size = ar013x_id_size,
	.part_number = ar013x_part_number,
	.color_enable = ar013x_color_enable,
};

/* Reset and output enable (both active low) start inactive: physical low, physical high. */
static const struct localdrv_gpio_line ar013x_power_lines[LOCALDRV_POWER_LINES] = {
	{ "sens-reset", "ar013x_sens_reset_gpio", 0 },
	{ "sens-out-en", "ar013x_sens_out_en_gpio", 1 },
	{ "sens-led-on", "ar013x_sens_led_on_gpio", LOCALDRV_GPIO_INPUT },
};

// The order is fixed by the numbers in sensor_types: 0 is the AR0134, 1 the AR0135.
static const char *const ar013x_sensor_types[] = {
	"AR0134_GRAY_1_2MP", "AR0135_GRAY_1_2MP",
};

// Both rows of sensor_types are equal, so the colour flag makes no difference. Size code 2 leads
// to type 1, the AR0135, while code 1 has no type and holds -1. The digital gain functions and
// hw_setup stay NULL.
static const struct localdrv_sensor ar013x_sensor = {
	.name = "ar013x",
	.ops = &ar013x_ops,
	.manager_size = sizeof(struct ar013x_manager),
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

// The compatible string covers both chips; which one is present is found only when the manager is
// opened.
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

// The macro hides the id argument that newer kernels no longer pass; both kinds of match end in
// the same descriptor.
static int ar013x_probe(LOCALDRV_PROBE_ARGS)
{
	(void)LOCALDRV_PROBE_ID(client);
	return localdrv_probe(client, &ar013x_sensor);
}

// The core calls remove when the device is unbound or the module is unloaded, so localdrv_remove
// has to undo what localdrv_probe set up.
static struct i2c_driver localdrv_i2c_driver = {
	.driver = {
		.name = "ar013x",
		.of_match_table = localdrv_of_match,
	},
	.probe = ar013x_probe,
	.remove = localdrv_remove,
	.id_table = localdrv_id,
};

module_i2c_driver(localdrv_i2c_driver);

MODULE_DESCRIPTION("ISP driver for Onsemi AR013x CMOS imaging sensor");
MODULE_LICENSE("GPL v2");
