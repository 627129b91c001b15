// orbalcam: the framework with the AR013x manager on a simulated sensor.
#include "fixture.h"

// Runs the orbalcam driver against a simulated AR013x sensor, with kernel services replaced by
// shims, and checks the results through return codes, sysfs text, the log, the GPIO trace and the
// sensor's registers. OrbalcamBase prepares the device node but leaves binding to the test, so
// probe failures can be injected first; Orbalcam binds in SetUp for tests that need a working
// device. A setting goes in through a control, a sysfs store or a pad call, and is then checked in
// the driver's private state or in the simulated registers. The last fixture binds a second sensor
// through lynvexcam to show that the two devices do not share state.
extern "C" i2c_driver *orbalcam_host_driver(void);
extern "C" i2c_driver *lynvexcam_host_driver(void);

namespace {

i2c_driver *SensorFixture::driver() { return orbalcam_host_driver(); }

constexpr unsigned kReset = 10, kOutEn = 11, kLedOn = 12;
constexpr uint16_t kDigitalBinning = 0x3032;
constexpr uint16_t kTempData = 0x30B2, kTempCalib2 = 0x30C8;
// Traces are compared as whole strings, so the order of the steps and both delays are part of the
// check. Running means reset at 1 and output enable at 0; power-down returns both to the levels of
// the first power-up phase.
constexpr const char *kPowerUp = "gpio 10=0; gpio 11=1; sleep 5000; gpio 10=1; gpio 11=0; sleep 5000";
constexpr const char *kPowerDown = "gpio 10=0; gpio 11=1; sleep 5000";

class OrbalcamBase : public SensorFixture {
protected:
	// The chip id given here is what the simulated sensor answers at register 0x3000; the default
	// 0x2406 is reported as AR0134.
	explicit OrbalcamBase(uint16_t chip = 0x2406) : SensorFixture(std::make_unique<sensorsim::Ar013xSim>(chip)) {}
	void SetUp() override
	{
		// The base SetUp runs first, then the properties are filled in. They must be in place
		// before bind(), because the probe looks up its GPIOs there.
		SensorFixture::SetUp();
		node.props[0] = { "sens-reset-gpio", kReset };
		node.props[1] = { "sens-out-en-gpio", kOutEn };
		node.props[2] = { "sens-led-on-gpio", kLedOn };
	}
	// Checks that a failed probe left no sysfs groups, managed resources or debugfs directory
	// behind. Pass probeEnd as false where the probe is expected to stop without logging "Probe
	// end!", as with the hwmon failure.
	void expectNothingLeft(bool probeEnd = true)
	{
		EXPECT_EQ(0u, shim_sysfs_group_count(&client.dev));
		EXPECT_EQ(0u, shim_devres_count(&client.dev));
		EXPECT_FALSE(shim_debugfs_dir_exists("ar013x"));
		EXPECT_EQ(probeEnd, shim_log_contains("Probe end!"));
	}
};

class Orbalcam : public OrbalcamBase {
protected:
	void SetUp() override
	{
		OrbalcamBase::SetUp();
		// A fatal failure in SetUp makes gtest skip the test body, so tests on this fixture can
		// rely on a bound device.
		ASSERT_EQ(0, bind()) << shim_log();
	}
	long hwmonRead(int type, u32 attr, int *ret)
	{
		// The start value 99 shows whether the callback wrote a result: callers expect 0 on errors
		// too, so a read that fails without storing anything is caught.
		long v = 99;
		*ret = shim_hwmon_chip()->ops->read(shim_hwmon_device(),
						     static_cast<hwmon_sensor_types>(type), attr, 0, &v);
		return v;
	}
};

// ---- probe and post-probe state ------------------------------------------------

struct ChipCase {
	// The value is given in CPU byte order, as it appears in the simulated register; typeText has
	// no newline, which the test adds for the sysfs comparison.
	uint16_t chip;
	int type;
	const char *typeText;
};

// Derives from the unbound base because the chip id must reach the simulator before the probe
// reads it; gtest makes GetParam() available already in the constructor.
class OrbalcamProbe : public OrbalcamBase, public ::testing::WithParamInterface<ChipCase> {
protected:
	OrbalcamProbe() : OrbalcamBase(GetParam().chip) {}
};

TEST_P(OrbalcamProbe, LeavesTheDocumentedState)
{
	ASSERT_EQ(0, bind()) << shim_log();
	EXPECT_EQ(GetParam().type, ctrl(LOCALDRV_CID_SENSOR_TYPE));
	EXPECT_EQ(GetParam().typeText + std::string("\n"), show("hw_info", "sensor_type"));
	EXPECT_EQ(500, ctrl(V4L2_CID_EXPOSURE));
	EXPECT_EQ(8, ctrl(V4L2_CID_ANALOGUE_GAIN));
	EXPECT_EQ(1, ctrl(LOCALDRV_CID_TRIGGER_MODE));
	// A missing digital gain control and a total of four pin down the control set, so adding a
	// control for this sensor means changing both this test and its count.
	EXPECT_EQ(nullptr, shim_ctrl_find(hdl(), V4L2_CID_DIGITAL_GAIN));
	EXPECT_EQ(4, hdl()->nr_of_ctrls);

	uint32_t num = 0, den = 0;
	EXPECT_EQ(0, frameInterval(&num, &den));
	EXPECT_EQ(1u, num);
	EXPECT_EQ(30u, den);

	// Starting from 1 proves that the helper stored the 0 that is expected next.
	int ret = 1;
	v4l2_rect r = getSelection(V4L2_SEL_TGT_CROP, &ret);
	EXPECT_EQ(0, ret);
	EXPECT_EQ(1280u, r.width);
	EXPECT_EQ(960u, r.height);
	EXPECT_EQ(0u, priv()->h_binning);
	EXPECT_EQ(0u, priv()->v_binning);
	// These are the allowed factors, not the current ones: binning is off after the probe, yet
	// both directions permit it. The same values come back in the reserved fields of the frame
	// size enumeration.
	EXPECT_EQ(1u, priv()->allowed_h_binning);
	EXPECT_EQ(1u, priv()->allowed_v_binning);
	EXPECT_TRUE(shim_log_contains("Video probe completed [1280x960]"));
}

INSTANTIATE_TEST_SUITE_P(Chips, OrbalcamProbe,
			 ::testing::Values(ChipCase{ 0x2406, 0, "AR0134_GRAY_1_2MP" },
					   ChipCase{ 0x0754, 1, "AR0135_GRAY_1_2MP" }));

TEST_F(Orbalcam, PowersTheSensorUpAndDownAroundItsLife)
{
	EXPECT_STREQ(kPowerUp, shim_gpio_trace());
	EXPECT_STREQ("ar013x_sens_reset_gpio out 0", shim_gpio_request(kReset));
	EXPECT_STREQ("ar013x_sens_out_en_gpio out 1", shim_gpio_request(kOutEn));
	// The LED line is requested as an input and never driven, which is why GPIO 12 is absent from
	// the power traces.
	EXPECT_STREQ("ar013x_sens_led_on_gpio in", shim_gpio_request(kLedOn));
	EXPECT_EQ(1, shim_gpio_level(kReset));
	EXPECT_EQ(0, shim_gpio_level(kOutEn));

	unbind();
	// The trace accumulates, so after unbinding it must hold the power-up steps followed by
	// exactly one power-down.
	EXPECT_EQ(std::string(kPowerUp) + "; " + kPowerDown, shim_gpio_trace());
	EXPECT_EQ(0, shim_gpio_level(kReset));
	EXPECT_EQ(1, shim_gpio_level(kOutEn));
	EXPECT_EQ(0u, shim_sysfs_group_count(&client.dev));
	EXPECT_FALSE(shim_debugfs_dir_exists("ar013x"));
}

TEST_F(Orbalcam, FilesAndTemperatureMonitor)
{
	EXPECT_STREQ("sensor_type frame_sizes temperature", shim_sysfs_file_names(&client.dev, "hw_info"));
	EXPECT_STREQ("exposure_time analogue_gain trigger_mode current_roi framerate test_pattern",
		     shim_sysfs_file_names(&client.dev, "settings"));
	EXPECT_EQ(0600, shim_sysfs_find(&client.dev, "debug_reg", "dbg_reg_value")->attr.mode);
	EXPECT_TRUE(shim_debugfs_dir_exists("ar013x"));
	ASSERT_NE(nullptr, shim_hwmon_device());
	EXPECT_STREQ("ar013x", shim_hwmon_name());
	const hwmon_ops *ops = shim_hwmon_chip()->ops;
	// Visibility depends on both the sensor type and the attribute: the temperature input is
	// readable by all, while another attribute or another type gives mode 0 and stays hidden.
	EXPECT_EQ(0444, ops->is_visible(priv(), hwmon_temp, hwmon_temp_input, 0));
	EXPECT_EQ(0, ops->is_visible(priv(), hwmon_temp, hwmon_temp_type, 0));
	EXPECT_EQ(0, ops->is_visible(priv(), hwmon_in, hwmon_temp_input, 0));
}

TEST_F(Orbalcam, TemperatureReadings)
{
	// Both readable rows fit 55000 + 714 * (data - calib) millidegrees. For 0x0155 and 0x0150 the
	// difference is 5, giving 58570; for 0x0100 and 0x0160 it is -96, giving -13544. A failed
	// transfer becomes "N/A" in sysfs but -EIO with value 0 through hwmon.
	struct {
		uint16_t data, calib;
		bool fail;
		const char *text;
		long milli;
		int ret;
	} cases[] = {
		{ 0x0155, 0x0150, false, "58570\n", 58570, 0 },
		{ 0x0100, 0x0160, false, "-13544\n", -13544, 0 }, // below 0 degrees: signed
		{ 0, 0, true, "N/A\n", 0, -EIO },
	};
	for (const auto &c : cases) {
		sim->Set(kTempData, c.data);
		sim->Set(kTempCalib2, c.calib);
		if (c.fail) {
			failAll();
		} else {
			sim->ClearFailures();
		}
		EXPECT_EQ(c.text, show("hw_info", "temperature"));
		int ret = 1;
		EXPECT_EQ(c.milli, hwmonRead(hwmon_temp, hwmon_temp_input, &ret));
		EXPECT_EQ(c.ret, ret);
	}
	// Transfers must work again here, so that the next two errors come from the unsupported type
	// and attribute rather than from the bus.
	sim->ClearFailures();
	int ret = 0;
	EXPECT_EQ(0, hwmonRead(hwmon_in, hwmon_temp_input, &ret));
	EXPECT_EQ(-EINVAL, ret);
	EXPECT_EQ(0, hwmonRead(hwmon_temp, hwmon_temp_type, &ret));
	EXPECT_EQ(-EOPNOTSUPP, ret);
}

// ---- probe failures ------------------------------------------------------------

TEST_F(OrbalcamBase, AdapterWithoutSmbusWordSupport)
{
	// Plain I2C without SMBus word access is refused before anything is touched: no transfers and
	// an empty GPIO trace.
	adapter.functionality = I2C_FUNC_I2C;
	EXPECT_EQ(-EIO, bind());
	EXPECT_TRUE(shim_log_contains("err i2c-2: I2C-Adapter doesn't support SMBUS"));
	EXPECT_EQ(0u, sim->Transfers().size());
	EXPECT_STREQ("", shim_gpio_trace());
	expectNothingLeft();
}

TEST_F(OrbalcamBase, MissingGpioProperty)
{
	// Clearing the second entry removes the output enable property while the other two stay. The
	// -19 in the log is -ENODEV.
	node.props[1] = {};
	EXPECT_EQ(-ENODEV, bind());
	EXPECT_TRUE(shim_log_contains("no sens-out-en-gpio device tree available"));
	EXPECT_TRUE(shim_log_contains("error configuring ar013x gpio"));
	EXPECT_TRUE(shim_log_contains("err i2c-2: Unable to probe ar013x device (-19)"));
	EXPECT_EQ(0u, sim->Transfers().size());
	expectNothingLeft();
}

TEST_F(OrbalcamBase, RefusedGpioRequest)
{
	// The LED is the last of the three properties, so this covers a refusal on a line that the
	// power sequence does not even use.
	shim_faults.gpio_con_id = "sens-led-on";
	EXPECT_EQ(-EBUSY, bind());
	EXPECT_TRUE(shim_log_contains("no ar013x_sens_led_on_gpio pin available"));
	expectNothingLeft();
}

TEST_F(OrbalcamBase, PowerDownActionNotRegistered)
{
	// The sensor is already powered when registering the cleanup action fails, so the trace must
	// still end with the power-down steps.
	shim_faults.add_action = true;
	EXPECT_EQ(-ENOMEM, bind());
	EXPECT_TRUE(shim_log_contains("localdrv_cleanup_power devm action registration failed"));
	EXPECT_EQ(std::string(kPowerUp) + "; " + kPowerDown, shim_gpio_trace());
	expectNothingLeft();
}

TEST_F(OrbalcamBase, UnknownChipIsPoweredDownAgain)
{
	// Register 0x3000 holds the chip id, and 0x1234 matches neither supported chip. The manager's
	// -1 reaches the caller unchanged instead of becoming an errno.
	sim->Set(0x3000, 0x1234);
	EXPECT_EQ(-1, bind());
	EXPECT_TRUE(shim_log_contains("error opening ar013x sensor manager"));
	EXPECT_EQ(std::string(kPowerUp) + "; " + kPowerDown, shim_gpio_trace());
	expectNothingLeft();
}

TEST_F(OrbalcamBase, ManagerStepFailuresNameTheStep)
{
	// A clean probe shows where each step writes: the reset (first write of
	// RESET_REGISTER), then after the default set (which ends with
	// RESET_REGISTER again) gain, exposure, offset and window.
	sim->ClearRecord();
	// This successful probe is the reference recording. The record was cleared just before, so
	// index 0 is the probe's first access and an index equals the number of accesses that precede
	// it.
	ASSERT_EQ(0, bind());
	const std::vector<sensorsim::Access> probe = sim->Accesses();
	unbind();
	// Ends up as the index of the last write to 0x301A, which closes the default set. Searching
	// from there skips the default set's own writes to the gain, exposure, offset and window
	// registers.
	size_t defaultsEnd = 0;
	for (size_t i = 0; i < probe.size(); i++)
		if (!probe[i].read && probe[i].reg == 0x301A)
			defaultsEnd = i;
	// Returns probe.size() when the register is not written from that point on; the ASSERT_LT in
	// the loop turns this into a failure instead of injecting a fault that would never be hit.
	auto firstWrite = [&](uint16_t reg, size_t from) {
		for (size_t i = from; i < probe.size(); i++)
			if (!probe[i].read && probe[i].reg == reg)
				return i;
		return probe.size();
	};
	struct {
		size_t transfer;
		const char *message;
	} cases[] = {
		{ firstWrite(0x301A, 0), "error resetting sensor info ar013x sensor" },
		{ firstWrite(0x305E, defaultsEnd), "error setting analog gain ar013x sensor" },
		{ firstWrite(0x3012, defaultsEnd), "error setting exposure time ar013x sensor" },
		{ firstWrite(0x301E, defaultsEnd), "error setting grey level offset ar013x sensor" },
		{ firstWrite(0x300A, defaultsEnd), "error setting roi info ar013x sensor" },
	};
	for (const auto &c : cases) {
		ASSERT_LT(c.transfer, probe.size()) << c.message;
		shim_reset();
		sim->ClearFailures();
		// Uses the recorded position as a transfer count, which holds as long as each recorded
		// access is one transfer and every probe repeats the same sequence.
		sim->FailTransferAfter(c.transfer);
		EXPECT_EQ(-1, bind()) << c.message;
		EXPECT_TRUE(shim_log_contains(c.message)) << shim_log();
		EXPECT_TRUE(shim_log_contains("error configuring ar013x sensor manager"));
		EXPECT_TRUE(shim_log_contains("Unable to probe ar013x device (-1)"));
		expectNothingLeft();
	}
}

TEST_F(OrbalcamBase, ControlCreationFailureFailsTheProbe)
{
	// Controls are created after the sensor has been powered and configured, so this failure also
	// has to run the power-down.
	shim_faults.ctrl_new_id = LOCALDRV_CID_SENSOR_TYPE;
	EXPECT_EQ(-ENOMEM, bind());
	EXPECT_TRUE(shim_log_contains("Unable to setup controls")) << shim_log();
	EXPECT_EQ(std::string(kPowerUp) + "; " + kPowerDown, shim_gpio_trace());
	expectNothingLeft();
}

TEST_F(OrbalcamBase, HwmonFailureUnwinds)
{
	shim_faults.hwmon = true;
	EXPECT_EQ(-ENOMEM, bind());
	EXPECT_TRUE(shim_log_contains("unable to register hwmon device"));
	EXPECT_EQ(std::string(kPowerUp) + "; " + kPowerDown, shim_gpio_trace());
	// The false argument expects "Probe end!" to be missing from the log, unlike in the other
	// failure tests.
	expectNothingLeft(false);
}

// ---- controls, stores, pads ----------------------------------------------------

TEST_F(Orbalcam, TriggerModeIsTriggeredOnly)
{
	// Mode 1 is the single accepted value, so its neighbours on both sides are refused. Through
	// sysfs, "continuous" and its short form are refused as well.
	EXPECT_EQ(-EINVAL, rawSetCtrl(LOCALDRV_CID_TRIGGER_MODE, 0));
	EXPECT_EQ(-EINVAL, rawSetCtrl(LOCALDRV_CID_TRIGGER_MODE, 2));
	EXPECT_EQ(0, rawSetCtrl(LOCALDRV_CID_TRIGGER_MODE, 1));
	EXPECT_EQ(-EINVAL, store("settings", "trigger_mode", "continuous\n"));
	EXPECT_EQ(-EINVAL, store("settings", "trigger_mode", "cont\n"));
	// A bare newline is accepted and consumed as one byte, but leaves the mode as it was.
	EXPECT_EQ(1, store("settings", "trigger_mode", "\n"));
	EXPECT_EQ("triggered\n", show("settings", "trigger_mode"));
	EXPECT_EQ("30\n", show("settings", "framerate"));
}

TEST_F(Orbalcam, StoresUseTheManagersLimits)
{
	EXPECT_EQ(-EINVAL, store("settings", "exposure_time", "1000001\n"));
	EXPECT_TRUE(shim_log_contains(
		"localdrv_exposure_time_set error: input value out of boundary (1 <= 1000001 <= 1000000)"));
	EXPECT_EQ(-EINVAL, store("settings", "exposure_time", "0\n"));
	// A successful store returns the number of bytes consumed, newline included, so "1\n" gives 2.
	// It also shows that the lower limit is inclusive.
	EXPECT_EQ(2, store("settings", "exposure_time", "1\n"));
	EXPECT_EQ("1\n", show("settings", "exposure_time"));
	EXPECT_EQ(-EINVAL, store("settings", "analogue_gain", "7\n"));
	EXPECT_TRUE(shim_log_contains("(8 <= 7 <= 64)"));
	EXPECT_EQ(3, store("settings", "analogue_gain", "16\n"));
	EXPECT_EQ("16\n", show("settings", "analogue_gain"));
	EXPECT_EQ(2, store("settings", "test_pattern", "1\n"));
	// The value stored in sysfs is not the raw register value: pattern 1 is written to the sensor
	// as 3.
	EXPECT_EQ(3u, sim->Get(0x3070));
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Orbalcam, DebugRegisterIsSixteenBits)
{
	ASSERT_EQ(7, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_address", "0x3000\n"));
	EXPECT_EQ("0x3000\n", show("debug_reg", "dbg_reg_address"));
	EXPECT_EQ("[reg@0x3000] 0x2406 (9222)\n", show("debug_reg", "dbg_reg_value"));
	// The address is cut to 16 bits, so 0x13070 selects 0x3070, while the store still reports all
	// 8 bytes as consumed. The write of 2 below must therefore land in 0x3070.
	ASSERT_EQ(8, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_address", "0x13070\n"));
	EXPECT_EQ("0x3070\n", show("debug_reg", "dbg_reg_address"));
	ASSERT_EQ(2, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_value", "2\n"));
	EXPECT_EQ(2u, sim->Get(0x3070));
}

TEST_F(Orbalcam, ControlSetWhileStreamingDoesNotPrepareAgain)
{
	ASSERT_EQ(0, video()->s_stream(sd(), 1));
	// Counted after streaming has started, so that the start's own transfers are left out and a
	// repeated sensor setup would show up as extra ones.
	const size_t before = sim->Transfers().size();
	ASSERT_EQ(0, shim_ctrl_set(hdl(), V4L2_CID_EXPOSURE, 18932));
	EXPECT_EQ(1000u, sim->Get(0x3012)); // coarse integration, in lines
	EXPECT_EQ(before + 2, sim->Transfers().size()); // the two integration writes only
	// a value the manager refuses comes back as its -1
	EXPECT_EQ(-1, rawSetCtrl(V4L2_CID_ANALOGUE_GAIN, 65));
}

TEST_F(Orbalcam, BinningTable)
{
	// Rows run in order on one device and build on each other: a refused row must keep the binning
	// of the row before. After 640x960, the refused 1280x480 still shows horizontal 1, vertical 0
	// and register 1. Reordering rows changes the expected values.
	struct {
		uint32_t w, h;
		int ret;
		uint32_t hbin, vbin;
		uint16_t reg; // DIGITAL_BINNING afterwards
	} cases[] = {
		{ 1280, 960, 0, 0, 0, 0 },
		{ 640, 960, 0, 1, 0, 1 },
		{ 1280, 480, -EINVAL, 1, 0, 1 }, // vertical alone: kept
		{ 640, 480, 0, 1, 1, 2 },
		{ 320, 960, -EINVAL, 1, 1, 2 },  // no factor gives a quarter
		{ 1280, 960, 0, 0, 0, 0 },
	};
	// Gives the register a known start, so the first row's 0 does not depend on the simulator's or
	// the probe's default.
	sim->Set(kDigitalBinning, 0);
	for (const auto &c : cases) {
		EXPECT_EQ(c.ret, setFormat(c.w, c.h)) << c.w << "x" << c.h;
		EXPECT_EQ(c.hbin, priv()->h_binning) << c.w << "x" << c.h;
		EXPECT_EQ(c.vbin, priv()->v_binning) << c.w << "x" << c.h;
		EXPECT_EQ(c.reg, sim->Get(kDigitalBinning)) << c.w << "x" << c.h;
		EXPECT_EQ(1280u, priv()->roi.width); // the ROI never changes here
		EXPECT_FALSE(mutexHeld());
	}
	// The vertical-only request may be refused while choosing the factor or while applying it, so
	// either message is accepted.
	EXPECT_TRUE(shim_log_contains("localdrv_set_fmt: determine_v_binning() failed") ||
		    shim_log_contains("localdrv_set_fmt: local_drv_set_binning_enable() falied"));
	EXPECT_TRUE(shim_log_contains("localdrv_set_fmt: determine_h_binning() failed"));

	// The table ends unbinned, so binning is selected once more to show that the reported format
	// is the binned size, not the 1280x960 ROI.
	ASSERT_EQ(0, setFormat(640, 480));
	int ret = 1;
	v4l2_mbus_framefmt f = getFormat(&ret);
	EXPECT_EQ(0, ret);
	EXPECT_EQ(640u, f.width);
	EXPECT_EQ(480u, f.height);
}

TEST_F(Orbalcam, TryFormatsSelectBinningWithoutTheSensor)
{
	const size_t before = sim->Transfers().size();
	EXPECT_EQ(0, setFormat(640, 960, V4L2_SUBDEV_FORMAT_TRY));
	EXPECT_EQ(-EINVAL, setFormat(320, 960, V4L2_SUBDEV_FORMAT_TRY)); // no factor gives a quarter
	int ret = 1;
	v4l2_mbus_framefmt f = getFormat(&ret, V4L2_SUBDEV_FORMAT_TRY);
	EXPECT_EQ(0, ret);
	EXPECT_EQ(640u, f.width);
	EXPECT_EQ(960u, f.height);
	EXPECT_EQ(before, sim->Transfers().size());
	// The try format lives apart from the active one: the device stays unbinned and the active
	// width read next is still 1280.
	EXPECT_EQ(0u, priv()->h_binning);
	f = getFormat(&ret);
	EXPECT_EQ(1280u, f.width);
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Orbalcam, TemperatureAndRegisterReadersHoldTheDeviceMutex)
{
	// Must come before the accesses below, since the locked and unlocked transfer counts are
	// gathered from here on.
	watchLock();
	EXPECT_NE("N/A\n", show("hw_info", "temperature"));
	int ret = 1;
	hwmonRead(hwmon_temp, hwmon_temp_input, &ret);
	EXPECT_EQ(0, ret);
	show("debug_reg", "dbg_reg_value");
	char buf[64 * 1024];
	EXPECT_EQ(0, shim_debugfs_read("ar013x", "status", buf, sizeof(buf)));
	ASSERT_EQ(2, store("settings", "test_pattern", "1\n"));
	ASSERT_EQ(0, setFormat(640, 960));
	// The lower bound guards against an empty pass: without it, zero unlocked transfers would also
	// hold if nothing had reached the sensor.
	EXPECT_GE(lockedTransfers, 4u); // two temperature reads of two registers each, and more
	EXPECT_EQ(0u, unlockedTransfers);
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Orbalcam, FrameSizesCarryStepsAndBinningMasks)
{
	v4l2_subdev_frame_size_enum fse{};
	fse.code = 0x2001;
	ASSERT_EQ(0, pad()->enum_frame_size(sd(), nullptr, &fse));
	EXPECT_EQ(1280u, fse.max_width);
	EXPECT_EQ(960u, fse.max_height);
	EXPECT_EQ(priv()->hw.width_step, fse.reserved[0]);
	EXPECT_EQ(priv()->hw.height_step, fse.reserved[1]);
	EXPECT_EQ(1u, fse.reserved[2]);
	EXPECT_EQ(1u, fse.reserved[3]);
	// Pad 0 is the valid pad here; the same request on pad 1 is refused.
	fse.pad = 1;
	EXPECT_EQ(-EINVAL, pad()->enum_frame_size(sd(), nullptr, &fse));
}

TEST_F(Orbalcam, SelectionTable)
{
	EXPECT_EQ(0, setSelection(0, 0, 1280, 960));
	// The size alone is valid, but 8 + 1280 = 1288 runs past the 1280 columns.
	EXPECT_EQ(-EINVAL, setSelection(8, 0, 1280, 960));
	EXPECT_EQ(-EINVAL, setSelection(4, 0, 256, 64)); // x off the step; the manager says why
	// The same size at x = 0 is accepted, so the refusal before it was due to the offset alone.
	EXPECT_EQ(0, setSelection(0, 0, 256, 64));
	EXPECT_EQ(256u, priv()->roi.width);
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Orbalcam, DebugfsRegisterPrint)
{
	// One zero-filled buffer serves both reads; going through c_str() ends each text at its
	// terminator instead of searching all 65536 bytes.
	std::string buf(1 << 16, '\0');
	ASSERT_EQ(0, shim_debugfs_read("ar013x", "status", buf.data(), buf.size()));
	EXPECT_NE(std::string::npos, std::string(buf.c_str()).find("| AR013X Sensor : Registers Print"));
	ASSERT_EQ(0, shim_debugfs_read("ar013x", "registers_dump", buf.data(), buf.size()));
	EXPECT_NE(std::string::npos, std::string(buf.c_str()).find("| AR013X Sensor : Registers Dump"));
}

// ---- beside lynvexcam ----------------------------------------------------------

// The framework is compiled once for both modules: a Vararo bound through
// lynvexcam beside the AR013x answers with its own description and manager.
class OrbalcamBesideLynvexcam : public Orbalcam {
protected:
	void SetUp() override
	{
		Orbalcam::SetUp();
		snprintf(vAdapter.dev.name, sizeof(vAdapter.dev.name), "i2c-3");
		snprintf(vClient.dev.name, sizeof(vClient.dev.name), "3-0010");
		snprintf(vClient.name, sizeof(vClient.name), "vararo");
		vClient.addr = 0x10;
		vNode.name = "camera-sensor@10";
		vClient.dev.of_node = &vNode;
		vClient.dev.parent = &vAdapter.dev;
		const sensor_bus bus = vSim->Bus();
		// The second adapter needs SMBus word support too, and its own transfer hook and context,
		// so that its traffic goes to vSim and not to the AR013x simulator.
		vAdapter.functionality = kSmbusWord;
		vAdapter.xfer = bus.ops->transfer;
		vAdapter.ctx = bus.ctx;
		vClient.adapter = &vAdapter;
		ASSERT_EQ(0, shim_i2c_probe(lynvexcam_host_driver(), &vClient)) << shim_log();
		vBound = true;
	}

	void TearDown() override
	{
		// Removes the second device before the base fixture tears down the first. The flag covers
		// a probe that failed and a test that has already removed the device itself.
		if (vBound)
			shim_i2c_remove(lynvexcam_host_driver(), &vClient);
		shim_devres_release(&vClient.dev);
		Orbalcam::TearDown();
	}

	std::string vShow(const char *group, const char *file)
	{
		char buf[PAGE_SIZE];
		ssize_t n = shim_sysfs_show(&vClient.dev, group, file, buf);
		// Uses the returned length rather than a terminator, and turns an error into text so that
		// a failed comparison prints the code.
		return n < 0 ? "<error " + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
	}

	v4l2_ctrl_handler *vHdl() { return &to_localdrv(&vClient.dev)->ctrl_handler; }

	std::unique_ptr<sensorsim::SensorSim> vSim = vararo(1, 1);
	i2c_adapter vAdapter{};
	i2c_client vClient{};
	device_node vNode{};
	bool vBound = false;
};

TEST_F(OrbalcamBesideLynvexcam, EachSensorKeepsItsOwnDescriptionAndManager)
{
	EXPECT_EQ("AR0134_GRAY_1_2MP\n", show("hw_info", "sensor_type"));
	EXPECT_EQ("VARARO_GRAY_2MP\n", vShow("hw_info", "sensor_type"));
	EXPECT_STREQ("sensor_type frame_sizes temperature", shim_sysfs_file_names(&client.dev, "hw_info"));
	EXPECT_STREQ("sensor_type frame_sizes", shim_sysfs_file_names(&vClient.dev, "hw_info"));
	EXPECT_TRUE(shim_debugfs_dir_exists("ar013x"));
	EXPECT_TRUE(shim_debugfs_dir_exists("vararo"));

	// 16-bit register addresses on the AR013x, 8-bit ones on the Vararo
	ASSERT_EQ(6, store("debug_reg", "dbg_reg_address", "0x1ff\n"));
	// The same text is stored on both devices, but the Vararo keeps only the low 8 bits: 0x1ff
	// becomes 0xff there and stays 0x01ff on the AR013x.
	ASSERT_EQ(6, shim_sysfs_store(&vClient.dev, "debug_reg", "dbg_reg_address", "0x1ff\n"));
	EXPECT_EQ("0x01ff\n", show("debug_reg", "dbg_reg_address"));
	EXPECT_EQ("0xff\n", vShow("debug_reg", "dbg_reg_address"));

	// a setting reaches only its own sensor's manager
	ASSERT_EQ(0, shim_ctrl_set(vHdl(), V4L2_CID_EXPOSURE, 2000));
	s32 vExposure = 0;
	EXPECT_EQ(0, shim_ctrl_get(vHdl(), V4L2_CID_EXPOSURE, &vExposure));
	EXPECT_EQ(2000, vExposure);
	// 500 is the AR013x's value from its probe, so the 2000 set on the Vararo did not leak across.
	EXPECT_EQ(500, ctrl(V4L2_CID_EXPOSURE));

	shim_i2c_remove(lynvexcam_host_driver(), &vClient);
	// Cleared so that TearDown does not remove the device a second time.
	vBound = false;
	EXPECT_FALSE(shim_debugfs_dir_exists("vararo"));
	EXPECT_EQ("AR0134_GRAY_1_2MP\n", show("hw_info", "sensor_type"));
	int ret = 1;
	// The AR013x must keep answering after its neighbour is gone, both through sysfs and through
	// the pad operations.
	EXPECT_EQ(1280u, getSelection(V4L2_SEL_TGT_NATIVE_SIZE, &ret).width);
	EXPECT_EQ(0, ret);
}

} // namespace
