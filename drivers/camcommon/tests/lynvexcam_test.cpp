// lynvexcam: the framework with the Vararo manager on a simulated sensor.
#include "fixture.h"
#include "vararo.h"

// Runs the driver returned by lynvexcam_host_driver() against a simulated sensor, reaching it
// through the V4L2 operations, controls, sysfs and debugfs. SensorFixture routes the adapter's
// transfers into sim, so a test can compare a call's result with the driver's private state, the
// log and the register contents. Lynvexcam binds the driver in SetUp(), while the probe and probe
// failure fixtures leave bind() to the test body, because the sensor, the adapter or shim_faults
// must be changed before the probe runs. Tests that poke private state or make transfers fail rely
// on getting a fresh fixture and bind.
extern "C" i2c_driver *lynvexcam_host_driver(void);

namespace {

// The fixture declares driver() without a body and sits in an anonymous namespace, so a test file
// that includes it has to supply its own definition; SetUp() already calls it to fill in
// client.name.
i2c_driver *SensorFixture::driver() { return lynvexcam_host_driver(); }

// The Vararo manager the framework keeps for the bound sensor.
vararo_manager *manager(localdrv_priv *priv) { return static_cast<vararo_manager *>(priv->mgr); }

// The mode occupies the low four bits of this register, so the two values below are compared after
// masking with 0xF.
constexpr uint8_t kRegControl = 0x02;
constexpr uint16_t kModeIdle = 4;
constexpr uint16_t kModeAcquisition = 8;

// Base for tests that need a working device. A fatal failure in SetUp() makes GoogleTest skip the
// test body, so no test goes on to use priv() after a failed probe.
class Lynvexcam : public SensorFixture {
protected:
	// vararo(1, 1) builds chip id 0x5000 | 0x100 | 0x11 = 0x5111 and part number 1 << 5 = 0x20,
	// which the driver reports as the grey 2 MP sensor with 1920x1080 pixels.
	Lynvexcam() : SensorFixture(vararo(1, 1)) {}
	void SetUp() override
	{
		SensorFixture::SetUp();
		ASSERT_EQ(0, bind()) << shim_log();
	}
	uint16_t acquisitionMode() { return sim->Get(kRegControl) & 0xF; }
};

// ---- probe and post-probe state ------------------------------------------------

struct SensorCase {
	// The first two fields select the simulated chip through vararo(); the others are what the
	// driver must report for it. With idSize 1 just the low three bits of partNumber are used,
	// with idSize 2 the low eight.
	unsigned idSize;
	unsigned partNumber;
	uint32_t width, height;
	// Expected value of the LOCALDRV_CID_SENSOR_TYPE control; typeText is the matching sysfs text
	// without the newline, which the test appends.
	int type;
	const char *typeText;
};

class LynvexcamProbe : public SensorFixture, public ::testing::WithParamInterface<SensorCase> {
protected:
	// GoogleTest sets the parameter before it constructs the fixture, so GetParam() can already be
	// used here to choose the sensor.
	LynvexcamProbe() : SensorFixture(vararo(GetParam().idSize, GetParam().partNumber)) {}
};

TEST_P(LynvexcamProbe, LeavesTheDocumentedState)
{
	const SensorCase &c = GetParam();
	ASSERT_EQ(0, bind()) << shim_log();

	EXPECT_EQ(c.type, ctrl(LOCALDRV_CID_SENSOR_TYPE));
	EXPECT_EQ(c.typeText + std::string("\n"), show("hw_info", "sensor_type"));
	// These defaults are shared by the listed sensors. Other tests depend on them: the store table
	// expects a refused write to read back as exposure 100 or digital gain 256.
	EXPECT_EQ(100, ctrl(V4L2_CID_EXPOSURE));
	EXPECT_EQ(0, ctrl(V4L2_CID_ANALOGUE_GAIN));
	EXPECT_EQ(256, ctrl(V4L2_CID_DIGITAL_GAIN));
	EXPECT_EQ(1, ctrl(LOCALDRV_CID_TRIGGER_MODE));

	uint32_t num = 0, den = 0;
	EXPECT_EQ(0, frameInterval(&num, &den));
	// The interval is the inverse of the frame rate: 1/30 s for the default of 30 frames per
	// second.
	EXPECT_EQ(1u, num);
	EXPECT_EQ(30u, den);

	int ret = 1;
	v4l2_rect r = getSelection(V4L2_SEL_TGT_CROP, &ret);
	EXPECT_EQ(0, ret);
	EXPECT_EQ(0, r.left);
	EXPECT_EQ(0, r.top);
	EXPECT_EQ(c.width, r.width);
	EXPECT_EQ(c.height, r.height);

	// Probing configures the sensor but must not start it: neither the driver's flag, the
	// manager's prepared flag nor the mode bits may show a running stream.
	EXPECT_FALSE(priv()->streaming);
	EXPECT_FALSE(manager(priv())->prepared);
	EXPECT_EQ(kModeIdle, sim->Get(kRegControl) & 0xF);
	EXPECT_TRUE(shim_log_contains(("Video probe completed [" + std::to_string(c.width) + "x" +
				       std::to_string(c.height) + "]").c_str()));
	EXPECT_TRUE(shim_log_contains("info 2-0010: Probe end!"));
}

// Size codes 1 and 2 give chip ids 0x5111 and 0x5211. In these rows a colour part reports the type
// of the grey part of the same size plus 3: 0 and 3 for 2 MP, 2 and 5 for 5 MP.
INSTANTIATE_TEST_SUITE_P(Sensors, LynvexcamProbe,
			 ::testing::Values(SensorCase{ 1, 1, 1920, 1080, 0, "VARARO_GRAY_2MP" },
					   SensorCase{ 1, 2, 1920, 1080, 3, "VARARO_COLOR_2MP" },
					   SensorCase{ 2, 1, 2560, 1936, 2, "VARARO_GRAY_5MP" },
					   SensorCase{ 2, 26, 2560, 1936, 5, "VARARO_COLOR_5MP" }));

TEST_F(Lynvexcam, RegistersSubdeviceControlsAndFiles)
{
	EXPECT_STREQ("camera-sensor@10", sd()->name);
	EXPECT_EQ(static_cast<uint32_t>(MEDIA_ENT_F_CAM_SENSOR), sd()->entity.function);
	EXPECT_TRUE(sd()->flags & V4L2_SUBDEV_FL_HAS_DEVNODE);
	EXPECT_TRUE(sd()->flags & V4L2_SUBDEV_FL_HAS_EVENTS);
	EXPECT_EQ(MEDIA_PAD_FL_SOURCE, priv()->pad.flags);
	EXPECT_EQ(1, sd()->entity.num_pads);
	EXPECT_TRUE(sd()->async_registered);
	// The five are sensor type, exposure, analogue gain, digital gain and trigger mode. A new
	// control needs this count raised.
	EXPECT_EQ(5, hdl()->nr_of_ctrls);
	EXPECT_TRUE(shim_ctrl_find(hdl(), LOCALDRV_CID_SENSOR_TYPE)->flags & V4L2_CTRL_FLAG_VOLATILE);
	EXPECT_STREQ("Trigger mode (continuous or triggered)",
		     shim_ctrl_find(hdl(), LOCALDRV_CID_TRIGGER_MODE)->name);
	// Without the volatile flag a read is answered from the value the framework has stored, not by
	// the driver's g_volatile_ctrl.
	EXPECT_EQ(0, shim_ctrl_find(hdl(), V4L2_CID_EXPOSURE)->flags);

	// The names come back as one space-separated string, so the order of the groups, and below of
	// the files in each group, is part of the expectation, not just their presence.
	EXPECT_STREQ("hw_info settings debug_reg", shim_sysfs_group_names(&client.dev));
	EXPECT_STREQ("sensor_type frame_sizes", shim_sysfs_file_names(&client.dev, "hw_info"));
	EXPECT_STREQ("exposure_time analogue_gain digital_gain trigger_mode current_roi framerate "
		     "vfpn_disabled test_pattern",
		     shim_sysfs_file_names(&client.dev, "settings"));
	EXPECT_EQ(0444, shim_sysfs_find(&client.dev, "settings", "current_roi")->attr.mode);
	EXPECT_EQ(0644, shim_sysfs_find(&client.dev, "settings", "exposure_time")->attr.mode);
	EXPECT_EQ(0644, shim_sysfs_find(&client.dev, "debug_reg", "dbg_reg_address")->attr.mode);
	// reading performs an I2C transfer: root only
	EXPECT_EQ(0600, shim_sysfs_find(&client.dev, "debug_reg", "dbg_reg_value")->attr.mode);
	EXPECT_TRUE(shim_debugfs_dir_exists("vararo"));
}

TEST_F(Lynvexcam, RemoveUndoesTheProbe)
{
	// unbind() also clears bound, which keeps TearDown() from removing the driver a second time.
	unbind();
	EXPECT_EQ(0u, shim_sysfs_group_count(&client.dev));
	EXPECT_FALSE(shim_debugfs_dir_exists("vararo"));
	// This has to be checked here, because TearDown() releases whatever device-managed resources
	// remain and would hide a leak.
	EXPECT_EQ(0u, shim_devres_count(&client.dev));
	EXPECT_TRUE(shim_log_contains("Removed called!"));
	EXPECT_TRUE(shim_log_contains("Removed end!"));
}

// A plain TEST is enough, since just the driver's static tables are read and no device is bound.
TEST(LynvexcamModule, DriverTables)
{
	i2c_driver *drv = lynvexcam_host_driver();
	EXPECT_STREQ("vararo", drv->driver.name);
	EXPECT_STREQ("cvx,vararo", drv->driver.of_match_table[0].compatible);
	EXPECT_STREQ("", drv->driver.of_match_table[1].compatible);
	EXPECT_STREQ("vararo", drv->id_table[0].name);
	EXPECT_STREQ("", drv->id_table[1].name);
}

// ---- probe failures ------------------------------------------------------------

class LynvexcamProbeFailure : public SensorFixture {
protected:
	LynvexcamProbeFailure() : SensorFixture(vararo(1, 1)) {}
	// Checks that a failed probe has undone its own work. It must run in the test body: bind()
	// leaves bound false on failure, so remove is not called, and TearDown() would release
	// leftover resources before anyone counted them. The end message is expected on the failure
	// path too.
	void expectNothingLeft()
	{
		EXPECT_EQ(0u, shim_sysfs_group_count(&client.dev));
		EXPECT_EQ(0u, shim_devres_count(&client.dev));
		EXPECT_FALSE(shim_debugfs_dir_exists("vararo"));
		EXPECT_TRUE(shim_log_contains("Probe end!"));
	}
};

TEST_F(LynvexcamProbeFailure, AdapterWithoutSmbusWordSupport)
{
	// Neither word read nor word write support is enough alone. The three masks cover none, read
	// only and write only; the combination of both is what SetUp() installs.
	for (uint32_t func : { 0u, static_cast<uint32_t>(I2C_FUNC_SMBUS_READ_WORD_DATA),
			       static_cast<uint32_t>(I2C_FUNC_SMBUS_WRITE_WORD_DATA) }) {
		// Without this, the message of the previous round would satisfy the check for the current
		// one.
		shim_log_clear();
		adapter.functionality = func;
		EXPECT_EQ(-EIO, bind());
		EXPECT_TRUE(shim_log_contains("err i2c-2: I2C-Adapter doesn't support SMBUS")) << shim_log();
		// The adapter's abilities are checked before the sensor is addressed, so the refused probe
		// makes no transfer at all.
		EXPECT_EQ(0u, sim->Transfers().size());
		expectNothingLeft();
	}
}

TEST_F(LynvexcamProbeFailure, UnknownChipFailsWithTheManagersResult)
{
	// The fixture's sensor answers 0x5111 here; changing just the top digit leaves the size and
	// version bits valid, so the family alone causes the refusal.
	sim->Set(0x7F, 0x4111); // wrong family
	// The manager's own -1 is handed through by the probe and is not turned into another error
	// code.
	EXPECT_EQ(-1, bind());
	EXPECT_TRUE(shim_log_contains("error opening vararo sensor manager"));
	EXPECT_TRUE(shim_log_contains("err i2c-2: Unable to probe vararo device (-1)"));
	expectNothingLeft();
}

TEST_F(LynvexcamProbeFailure, SensorThatStopsAnsweringFailsConfiguration)
{
	failAll();
	EXPECT_EQ(-1, bind());
	expectNothingLeft();
}

// One injected failure: name becomes the suffix of the test name, expected is the probe's result
// and message a part of the log that must appear. inject is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct KernelFault {
	const char *name;
	void (*inject)();
	int expected;
	const char *message;
};

class LynvexcamKernelFault : public LynvexcamProbeFailure,
			     public ::testing::WithParamInterface<KernelFault> {};

TEST_P(LynvexcamKernelFault, UnwindsAndReports)
{
	// The fault must be set after SetUp(), which calls shim_reset(), and before bind(), which is
	// what runs into it.
	GetParam().inject();
	EXPECT_EQ(GetParam().expected, bind());
	EXPECT_TRUE(shim_log_contains(GetParam().message)) << shim_log();
	expectNothingLeft();
}

// The rows break the probe at different steps, so that each error path has to release what was set
// up before it. A failure at debug_reg, for instance, must leave no hw_info or settings group
// behind. The -12 in two messages is -ENOMEM printed as a number.
INSTANTIATE_TEST_SUITE_P(
	Faults, LynvexcamKernelFault,
	::testing::Values(
		KernelFault{ "alloc", [] { shim_faults.kzalloc = true; }, -ENOMEM,
			     "err i2c-2: Failed to allocate memory for private data!" },
		KernelFault{ "ctrls", [] { shim_faults.ctrl_handler_init = true; }, -ENOMEM,
			     "Error setting up controls (-12)" },
		KernelFault{ "exposureCtrl", [] { shim_faults.ctrl_new_id = V4L2_CID_EXPOSURE; }, -ENOMEM,
			     "Unable to setup controls" },
		KernelFault{ "digitalGainCtrl", [] { shim_faults.ctrl_new_id = V4L2_CID_DIGITAL_GAIN; },
			     -ENOMEM, "Unable to setup controls" },
		KernelFault{ "triggerCtrl", [] { shim_faults.ctrl_new_id = LOCALDRV_CID_TRIGGER_MODE; },
			     -ENOMEM, "Unable to setup controls" },
		KernelFault{ "pads", [] { shim_faults.pads_init = true; }, -EINVAL,
			     "Unable to create media entity pads" },
		KernelFault{ "async", [] { shim_faults.async_register = true; }, -ENOMEM,
			     "localdrv_probe--Async register failed, ret=-12" },
		KernelFault{ "hwinfo", [] { shim_faults.sysfs_group = "hw_info"; }, -EINVAL,
			     "Device create sysfs hw_info group failed" },
		KernelFault{ "settings", [] { shim_faults.sysfs_group = "settings"; }, -EINVAL,
			     "Device create sysfs settings group failed" },
		KernelFault{ "debugreg", [] { shim_faults.sysfs_group = "debug_reg"; }, -EINVAL,
			     "Device create sysfs debug_reg group failed" }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(LynvexcamProbeFailure, MissingDebugfsDoesNotFailTheProbe)
{
	// The two settings produce different failures: 1 is logged as information that debugfs is not
	// enabled, 2 as an error. The driver must bind in both cases, since debugfs is optional.
	shim_faults.debugfs_dir = 1;
	ASSERT_EQ(0, bind());
	EXPECT_TRUE(shim_log_contains("info 2-0010: Debugfs not enabled"));
	unbind();
	shim_faults.debugfs_dir = 2;
	ASSERT_EQ(0, bind());
	EXPECT_TRUE(shim_log_contains("err 2-0010: Failed to initialize debugfs"));
	char buf[64];
	// The device works without its debugfs files, so reading one reports that it does not exist.
	EXPECT_EQ(-ENOENT, shim_debugfs_read("vararo", "status", buf, sizeof(buf)));
}

// ---- controls and streaming ----------------------------------------------------

TEST_F(Lynvexcam, StreamOnPreparesAndStreamOffIdles)
{
	EXPECT_EQ(0, video()->s_stream(sd(), 1));
	EXPECT_TRUE(priv()->streaming);
	EXPECT_EQ(kModeAcquisition, acquisitionMode());
	EXPECT_EQ(0, video()->s_stream(sd(), 0));
	EXPECT_FALSE(priv()->streaming);
	EXPECT_EQ(kModeIdle, acquisitionMode());
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Lynvexcam, StreamFlagFollowsTheRequestWhenTheSensorFails)
{
	failAll();
	EXPECT_EQ(-1, video()->s_stream(sd(), 1));
	// The flag records what was requested, not what the sensor did: s_stream returns -1 and the
	// flag is set all the same. Code that reads it cannot conclude that the sensor is acquiring.
	EXPECT_TRUE(priv()->streaming);
	EXPECT_TRUE(shim_log_contains("localdrv_s_stream: ret -1"));
}

TEST_F(Lynvexcam, ExposureChangeKeepsAStreamRunning)
{
	ASSERT_EQ(0, shim_ctrl_set(hdl(), V4L2_CID_EXPOSURE, 2000));
	// With no stream running, the new exposure is applied but must not start acquisition.
	EXPECT_EQ(kModeIdle, acquisitionMode());
	EXPECT_EQ(2000u, VARARO_GetExposureTime(manager(priv())));

	ASSERT_EQ(0, video()->s_stream(sd(), 1));
	// While streaming, the driver has to bring the sensor back to acquisition after the change.
	// Mode 8 together with the manager's prepared flag shows that the stream was resumed and not
	// left idle.
	ASSERT_EQ(0, shim_ctrl_set(hdl(), V4L2_CID_EXPOSURE, 3000));
	EXPECT_EQ(kModeAcquisition, acquisitionMode());
	EXPECT_TRUE(manager(priv())->prepared);
	ASSERT_EQ(0, shim_ctrl_set(hdl(), V4L2_CID_DIGITAL_GAIN, 512));
	EXPECT_EQ(kModeAcquisition, acquisitionMode());
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Lynvexcam, AnalogueGainReadsInTenths)
{
	ASSERT_EQ(0, shim_ctrl_set(hdl(), V4L2_CID_ANALOGUE_GAIN, 2));
	v4l2_ctrl *c = shim_ctrl_find(hdl(), V4L2_CID_ANALOGUE_GAIN);
	// Calling the operation directly bypasses the stored value and shows the driver's conversion
	// from index to gain: index 2 gives 20, a gain of 2.0. The sysfs file reads in the same unit,
	// with index 0 as 10 and index 5 as 80.
	ASSERT_EQ(0, c->ops->g_volatile_ctrl(c));
	EXPECT_EQ(20, c->val);
	// the control itself is not volatile: the framework answers the stored index
	EXPECT_EQ(2, ctrl(V4L2_CID_ANALOGUE_GAIN));
}

TEST_F(Lynvexcam, TriggerModeControl)
{
	// The framework would clamp 2 into the control's range, so rawSetCtrl() is needed to reach the
	// driver's own check. The refused value must not replace the stored 1.
	EXPECT_EQ(-EINVAL, rawSetCtrl(LOCALDRV_CID_TRIGGER_MODE, 2));
	EXPECT_EQ(1, ctrl(LOCALDRV_CID_TRIGGER_MODE));
	ASSERT_EQ(0, video()->s_stream(sd(), 1));
	EXPECT_EQ(0, shim_ctrl_set(hdl(), LOCALDRV_CID_TRIGGER_MODE, 0));
	EXPECT_EQ(0, ctrl(LOCALDRV_CID_TRIGGER_MODE));
	EXPECT_EQ(kModeAcquisition, acquisitionMode());
	// The control and the sysfs file describe one setting: 0 reads as continuous, 1 as triggered.
	EXPECT_EQ("continuous\n", show("settings", "trigger_mode"));
}

TEST_F(Lynvexcam, UnknownControlIdsAreRefused)
{
	v4l2_ctrl *c = shim_ctrl_find(hdl(), V4L2_CID_EXPOSURE);
	const u32 saved = c->id;
	// Borrowing a registered control and changing its id is a way to reach the default branch of
	// both operations, as a lookup by an unknown id would find no control to call. The old id is
	// put back afterwards so that the control can be found again.
	c->id = 0x00980999;
	EXPECT_EQ(-EINVAL, c->ops->s_ctrl(c));
	EXPECT_EQ(-EINVAL, c->ops->g_volatile_ctrl(c));
	c->id = saved;
	EXPECT_TRUE(shim_log_contains("localdrv_set_ctrl Unknown Control"));
	EXPECT_TRUE(shim_log_contains("localdrv_get_ctrl Unknown Control"));
	EXPECT_FALSE(mutexHeld());
}

// ---- pad operations ------------------------------------------------------------

TEST_F(Lynvexcam, SelectionTable)
{
	// The rows run in order on one device: the first matches the full frame left by the probe, and
	// the last must be an accepted one because the sysfs text after the loop shows its result. In
	// the wrapping row 0xFFFFFFF8 + 16 is 8 in 32 bits, so an end computed that way would seem to
	// lie inside the sensor.
	struct {
		uint32_t x, y, w, h;
		int ret;
	} cases[] = {
		{ 0, 0, 1920, 1080, 0 },     // unchanged
		{ 8, 0, 1920, 1080, -EINVAL }, // beyond the sensor width
		{ 0, 8, 1920, 1080, -EINVAL }, // beyond the height
		{ 4, 0, 512, 256, -EINVAL },   // x not on the x step
		{ 0, 0, 0, 256, -EINVAL },     // empty
		{ 0xFFFFFFF8u, 0, 16, 256, -EINVAL }, // sum wraps in 32 bits
		{ 16, 8, 512, 256, 0 },
	};
	for (const auto &c : cases) {
		// Taken anew for each row, so that a refused request can be shown to leave the whole
		// region as it was, with no field half updated.
		const localdrv_roi before = priv()->roi;
		EXPECT_EQ(c.ret, setSelection(c.x, c.y, c.w, c.h)) << c.x << "," << c.y << " " << c.w << "x" << c.h;
		EXPECT_FALSE(mutexHeld());
		if (c.ret) {
			EXPECT_EQ(0, memcmp(&before, &priv()->roi, sizeof(before)));
			continue;
		}
		EXPECT_EQ(c.x, priv()->roi.x);
		EXPECT_EQ(c.w, priv()->roi.width);
	}
	EXPECT_EQ("[Current roi]\n  Top X :   16\n  Top Y :    8\n  Width :  512\n  Height:  256\n",
		  show("settings", "current_roi"));
}

TEST_F(Lynvexcam, UnchangedSelectionDoesNotTouchTheSensor)
{
	// The probe leaves the region at the full 1920x1080 frame, so the request below repeats it and
	// must return before any transfer; the equal counts prove that.
	const size_t before = sim->Transfers().size();
	EXPECT_EQ(0, setSelection(0, 0, 1920, 1080));
	EXPECT_EQ(before, sim->Transfers().size());
	EXPECT_TRUE(shim_log_contains("localdrv_set_selection: roi is not changed"));
}

TEST_F(Lynvexcam, SelectionLeavesAStreamingSensorIdle)
{
	ASSERT_EQ(0, video()->s_stream(sd(), 1));
	ASSERT_EQ(0, setSelection(0, 0, 1024, 512));
	// Unlike an exposure change, a new region does not resume acquisition: the sensor is idle
	// while the streaming flag still says true.
	EXPECT_EQ(kModeIdle, acquisitionMode());
	EXPECT_TRUE(priv()->streaming);
}

TEST_F(Lynvexcam, GetSelectionTargets)
{
	int ret = 1;
	// A crop that differs from the full frame in origin and size shows that the three targets
	// below report the sensor's limits and do not echo the current region.
	ASSERT_EQ(0, setSelection(64, 32, 1024, 512));
	for (uint32_t target : { V4L2_SEL_TGT_CROP_DEFAULT, V4L2_SEL_TGT_CROP_BOUNDS, V4L2_SEL_TGT_NATIVE_SIZE }) {
		v4l2_rect r = getSelection(target, &ret);
		EXPECT_EQ(0, ret);
		EXPECT_EQ(0, r.left);
		EXPECT_EQ(1920u, r.width);
		EXPECT_EQ(1080u, r.height);
	}
	v4l2_rect r = getSelection(V4L2_SEL_TGT_CROP, &ret);
	EXPECT_EQ(64, r.left);
	EXPECT_EQ(32, r.top);
	// For an unsupported target the rectangle must be cleared as well as the error returned:
	// getSelection() presets the width to 77, and 0 has to come back.
	r = getSelection(0x100, &ret);
	EXPECT_EQ(-EINVAL, ret);
	EXPECT_EQ(0, r.left);
	EXPECT_EQ(0u, r.width);
	EXPECT_EQ(0u, r.height);

	v4l2_subdev_selection sel{};
	// The subdevice has a single pad, number 0, so pad 1 is out of range.
	sel.pad = 1;
	EXPECT_EQ(-EINVAL, pad()->get_selection(sd(), nullptr, &sel));
}

TEST_F(Lynvexcam, SetFormatResizesAtTheSameOrigin)
{
	// The origin must not be zero here, otherwise a driver that reset it to 0,0 on a format change
	// would pass, and 1920 pixels of width would fit.
	ASSERT_EQ(0, setSelection(64, 32, 1024, 512));
	EXPECT_EQ(0, setFormat(512, 256));
	EXPECT_EQ(64u, priv()->roi.x);
	EXPECT_EQ(32u, priv()->roi.y);
	EXPECT_EQ(512u, priv()->roi.width);
	EXPECT_EQ(-EINVAL, setFormat(1920, 256)); // 64 + 1920 beyond the sensor
	EXPECT_EQ(512u, priv()->roi.width);
	EXPECT_FALSE(mutexHeld());

	int ret = 1;
	v4l2_mbus_framefmt f = getFormat(&ret);
	EXPECT_EQ(0, ret);
	EXPECT_EQ(512u, f.width);
	EXPECT_EQ(256u, f.height);
	EXPECT_EQ(0x2001u, f.code);
	EXPECT_EQ(static_cast<uint32_t>(V4L2_FIELD_ANY), f.field);
	EXPECT_EQ(static_cast<uint32_t>(V4L2_COLORSPACE_RAW), f.colorspace);
	// getFormat() puts 5 in this field beforehand; the driver fills in the fields it owns and must
	// leave this one alone.
	EXPECT_EQ(5u, f.ycbcr_enc);
}

TEST_F(Lynvexcam, TryFormatsStayInTheCallersState)
{
	ASSERT_EQ(0, setSelection(64, 32, 1024, 512));
	const size_t before = sim->Transfers().size();
	int ret = 1;
	// an unwritten state starts from the active format
	v4l2_mbus_framefmt f = getFormat(&ret, V4L2_SUBDEV_FORMAT_TRY);
	EXPECT_EQ(0, ret);
	EXPECT_EQ(1024u, f.width);
	EXPECT_EQ(512u, f.height);

	// Each refused row breaks one rule: 240 is a multiple of the 16-pixel step but below the
	// minimum of 256, while 520 is large enough but 8 past a step. The width of 1920 fails because
	// TRY requests are checked against the active origin, x = 64.
	struct {
		uint32_t w, h;
		int ret;
	} cases[] = {
		{ 512, 256, 0 },
		{ 1920, 256, -EINVAL }, // 64 + 1920 beyond the sensor
		{ 240, 256, -EINVAL },  // below the minimum width
		{ 520, 256, -EINVAL },  // off the width step
		{ 0, 256, -EINVAL },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.ret, setFormat(c.w, c.h, V4L2_SUBDEV_FORMAT_TRY)) << c.w << "x" << c.h;
	// Only the first row was accepted, so 512x256 also shows that the four refusals after it did
	// not overwrite the stored TRY format.
	f = getFormat(&ret, V4L2_SUBDEV_FORMAT_TRY);
	EXPECT_EQ(0, ret);
	EXPECT_EQ(512u, f.width);
	EXPECT_EQ(256u, f.height);
	EXPECT_EQ(0x2001u, f.code);
	EXPECT_EQ(5u, f.ycbcr_enc);

	EXPECT_EQ(before, sim->Transfers().size()); // the sensor was never asked
	EXPECT_EQ(1024u, priv()->roi.width);
	// The active format is still 1024 wide while the caller's state holds 512, so the two are kept
	// apart.
	f = getFormat(&ret);
	EXPECT_EQ(1024u, f.width);
	EXPECT_FALSE(mutexHeld());

	// without a state a TRY request has nowhere to go
	v4l2_subdev_format fmt{};
	fmt.which = V4L2_SUBDEV_FORMAT_TRY;
	fmt.format.width = 512;
	fmt.format.height = 256;
	EXPECT_EQ(-EINVAL, pad()->set_fmt(sd(), nullptr, &fmt));
	EXPECT_EQ(-EINVAL, pad()->get_fmt(sd(), nullptr, &fmt));
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Lynvexcam, SensorAccessHoldsTheDeviceMutex)
{
	// Counting starts after the bind in SetUp(), so transfers made by the probe are not judged.
	// From here watchedXfer() samples the mutex at the moment of each transfer.
	watchLock();
	ASSERT_EQ(0, video()->s_stream(sd(), 1));
	ASSERT_EQ(0, shim_ctrl_set(hdl(), V4L2_CID_EXPOSURE, 200));
	ASSERT_EQ(0, shim_ctrl_set(hdl(), LOCALDRV_CID_TRIGGER_MODE, 0));
	ASSERT_EQ(0, setSelection(64, 32, 1024, 512));
	ASSERT_EQ(0, setFormat(512, 256));
	// A store returns the number of bytes it consumed, newline included: 4 for "300\n" and 10 for
	// "triggered\n".
	ASSERT_EQ(4, store("settings", "exposure_time", "300\n"));
	ASSERT_EQ(4, store("settings", "digital_gain", "300\n"));
	ASSERT_EQ(2, store("settings", "vfpn_disabled", "1\n"));
	ASSERT_EQ(2, store("settings", "test_pattern", "1\n"));
	ASSERT_EQ(10, store("settings", "trigger_mode", "triggered\n"));
	show("debug_reg", "dbg_reg_value");
	char buf[64 * 1024];
	EXPECT_EQ(0, shim_debugfs_read("vararo", "status", buf, sizeof(buf)));
	EXPECT_EQ(0, shim_debugfs_read("vararo", "registers_dump", buf, sizeof(buf)));
	ASSERT_EQ(0, video()->s_stream(sd(), 0));
	// Guards the next check, which would also hold if no transfer had been counted.
	EXPECT_GT(lockedTransfers, 0u);
	EXPECT_EQ(0u, unlockedTransfers);
}

TEST_F(Lynvexcam, Enumerations)
{
	v4l2_subdev_mbus_code_enum code{};
	EXPECT_EQ(0, pad()->enum_mbus_code(sd(), nullptr, &code));
	EXPECT_EQ(0x2001u, code.code);
	code.index = 1;
	EXPECT_EQ(-EINVAL, pad()->enum_mbus_code(sd(), nullptr, &code));

	v4l2_subdev_frame_size_enum fse{};
	fse.code = 0x2001;
	EXPECT_EQ(0, pad()->enum_frame_size(sd(), nullptr, &fse));
	EXPECT_EQ(256u, fse.min_width);
	EXPECT_EQ(1920u, fse.max_width);
	EXPECT_EQ(64u, fse.min_height);
	EXPECT_EQ(1080u, fse.max_height);
	EXPECT_EQ(0u, fse.reserved[0]);
	fse.code = 0x2002;
	EXPECT_EQ(-EINVAL, pad()->enum_frame_size(sd(), nullptr, &fse));
	// The valid code is restored so that the index is the only thing wrong with the last request.
	fse.code = 0x2001;
	fse.index = 1;
	EXPECT_EQ(-EINVAL, pad()->enum_frame_size(sd(), nullptr, &fse));
}

TEST_F(Lynvexcam, LinkSetupSucceeds)
{
	media_entity remote{};
	// The driver's log message prints the remote entity's name, so it has to be set before the
	// call.
	remote.name = "csi";
	media_pad remotePad{};
	remotePad.entity = &remote;
	EXPECT_EQ(0, sd()->entity.ops->link_setup(&sd()->entity, &priv()->pad, &remotePad, 0));
	EXPECT_TRUE(shim_log_contains("localdrv_link_setup vararo entity: camera-sensor@10, local camera-sensor@10 remote csi"));
}

// ---- sysfs stores --------------------------------------------------------------

struct StoreCase {
	const char *file;
	const char *text;
	ssize_t ret; // 0: the text's length
	// Part of the expected log text, or null to skip the check; a null readBack skips the read in
	// the same way.
	const char *message;
	const char *readBack;
};

// Each row gets its own bound device, which is why refused rows can expect the default value in
// readBack.
class LynvexcamStore : public Lynvexcam, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(LynvexcamStore, ParsesChecksAndApplies)
{
	const StoreCase &c = GetParam();
	// Drops what the probe logged, so that a match can come only from the store.
	shim_log_clear();
	const ssize_t expected = c.ret ? c.ret : static_cast<ssize_t>(strlen(c.text));
	EXPECT_EQ(expected, store("settings", c.file, c.text));
	if (c.message) {
		EXPECT_TRUE(shim_log_contains(c.message)) << shim_log();
	}
	if (c.readBack) {
		EXPECT_EQ(c.readBack, show("settings", c.file));
	}
	EXPECT_FALSE(mutexHeld());
}

// Large inputs check that nothing is narrowed before the range test: 4294967296 is 2^32 and would
// become 0 in 32 bits, and 18446744073709551615 is the largest 64-bit value. Text that is not a
// number gets the format message, not the range message. Analogue gain is written as an index and
// read back in tenths, so 5 returns 80. The trigger mode accepts the short forms trig and cont but
// refuses extra characters, as in triggeredx.
INSTANTIATE_TEST_SUITE_P(
	Settings, LynvexcamStore,
	::testing::Values(
		StoreCase{ "exposure_time", "1000001\n", -EINVAL,
			   "localdrv_exposure_time_set error: input value out of boundary (100 <= 1000001 <= 1000000)",
			   "100\n" },
		StoreCase{ "exposure_time", "99\n", -EINVAL, "(100 <= 99 <= 1000000)", "100\n" },
		StoreCase{ "exposure_time", "18446744073709551615", -EINVAL, "out of boundary", "100\n" },
		StoreCase{ "exposure_time", "12x\n", -EINVAL,
			   "localdrv_exposure_time_set error: input format wrong (12x", "100\n" },
		StoreCase{ "exposure_time", "-5\n", -EINVAL, "input format wrong", nullptr },
		StoreCase{ "exposure_time", "1000000\n", 0, nullptr, "1000000\n" },
		StoreCase{ "exposure_time", "+500\n", 0, nullptr, "500\n" },
		StoreCase{ "analogue_gain", "abc\n", -EINVAL,
			   "localdrv_analogue_gain_set error: input format wrong (abc", "10\n" },
		StoreCase{ "analogue_gain", "6\n", -EINVAL, "(0 <= 6 <= 5)", "10\n" },
		StoreCase{ "analogue_gain", "2\n", 0, nullptr, "20\n" },
		StoreCase{ "analogue_gain", "5", 0, nullptr, "80\n" },
		StoreCase{ "digital_gain", "4096\n", -EINVAL,
			   "localdrv_digital_gain_set error: input value out of boundary (256 <= 4096 <= 4095)",
			   "256\n" },
		StoreCase{ "digital_gain", "300\n", 0, nullptr, "300\n" },
		StoreCase{ "framerate", "0\n", -EINVAL, "localdrv_framerate_set error: input value not valid (0)",
			   "30\n" },
		StoreCase{ "framerate", "4294967296\n", -EINVAL, "input value not valid", "30\n" },
		StoreCase{ "framerate", "fast\n", -EINVAL, "localdrv_framerate_set error: input format wrong (fast",
			   "30\n" },
		StoreCase{ "framerate", "25\n", 0, nullptr, "25\n" },
		StoreCase{ "test_pattern", "maybe\n", -EINVAL,
			   "(localdrv_test_pattern_set) Invalid parameter: maybe", "0\n" },
		StoreCase{ "test_pattern", "on\n", 0, nullptr, "1\n" },
		StoreCase{ "test_pattern", "Y\n", 0, nullptr, "1\n" },
		StoreCase{ "vfpn_disabled", "1\n", 0, nullptr, "1\n" },
		StoreCase{ "vfpn_disabled", "x\n", -EINVAL, "(localdrv_vfpn_disabled_set) Invalid parameter: x",
			   "0\n" },
		StoreCase{ "trigger_mode", "\n", 0, nullptr, "triggered\n" },
		StoreCase{ "trigger_mode", "trig\n", 0, nullptr, "triggered\n" },
		StoreCase{ "trigger_mode", "triggered\n", 0, nullptr, "triggered\n" },
		StoreCase{ "trigger_mode", "cont\n", 0, nullptr, "continuous\n" },
		StoreCase{ "trigger_mode", "continuous\n", 0, nullptr, "continuous\n" },
		StoreCase{ "trigger_mode", "triggeredx\n", -EINVAL, nullptr, "triggered\n" },
		StoreCase{ "trigger_mode", "free\n", -EINVAL, nullptr, "triggered\n" }));

TEST_F(Lynvexcam, RejectedInputDoesNotReachTheSensor)
{
	// Parsing and range checks must come before any I2C traffic, so the transfer count may not
	// move for malformed, out-of-range or unknown input.
	const size_t before = sim->Transfers().size();
	EXPECT_EQ(-EINVAL, store("settings", "analogue_gain", "abc\n"));
	EXPECT_EQ(-EINVAL, store("settings", "exposure_time", "1000001\n"));
	EXPECT_EQ(-EINVAL, store("settings", "trigger_mode", "nope\n"));
	EXPECT_EQ(before, sim->Transfers().size());
}

TEST_F(Lynvexcam, FramerateFollowsTriggerModeAndFrameInterval)
{
	ASSERT_EQ(3, store("settings", "framerate", "25\n"));
	uint32_t num = 0, den = 0;
	EXPECT_EQ(0, frameInterval(&num, &den));
	EXPECT_EQ(25u, den);
	ASSERT_EQ(11, store("settings", "trigger_mode", "continuous\n"));
	// In continuous mode the file reads as empty text, not as an error. The stored rate survives:
	// after the return to triggered mode, 25 is shown again.
	EXPECT_EQ("", show("settings", "framerate"));
	EXPECT_EQ(0, ctrl(LOCALDRV_CID_TRIGGER_MODE));
	ASSERT_EQ(10, store("settings", "trigger_mode", "triggered\n"));
	EXPECT_EQ("25\n", show("settings", "framerate"));
}

TEST_F(Lynvexcam, ZeroFramerateMakesTheIntervalFail)
{
	// Written straight into the private data, because the framerate file refuses 0 and this branch
	// could not be reached through it.
	priv()->framerate = 0;
	uint32_t num, den;
	EXPECT_EQ(-EINVAL, frameInterval(&num, &den));
	EXPECT_TRUE(shim_log_contains("localdrv_g_frame_interval wrong fps!!"));
}

TEST_F(Lynvexcam, SettingsStoreWhileStreamingPreparesAgain)
{
	ASSERT_EQ(0, video()->s_stream(sd(), 1));
	ASSERT_EQ(4, store("settings", "exposure_time", "800\n"));
	EXPECT_EQ(kModeAcquisition, acquisitionMode());
	ASSERT_EQ(2, store("settings", "test_pattern", "1\n"));
	EXPECT_EQ(kModeIdle, acquisitionMode()); // stays idle until the next stream on
}

TEST_F(Lynvexcam, DebugRegisterAccess)
{
	ASSERT_EQ(5, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_address", "0x7f\n"));
	EXPECT_EQ("0x7f\n", show("debug_reg", "dbg_reg_address"));
	// Register 0x7F holds the chip id, so the fixture's sensor gives 0x5111, printed again in
	// decimal as 20753.
	EXPECT_EQ("[reg@0x007f] 0x5111 (20753)\n", show("debug_reg", "dbg_reg_value"));

	// Addresses are cut to eight bits, not refused: 0x1ff & 0xff = 0xff. Malformed text such as
	// zz, by contrast, leaves the earlier address in place.
	ASSERT_EQ(6, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_address", "0x1ff\n"));
	EXPECT_EQ("0xff\n", show("debug_reg", "dbg_reg_address"));
	EXPECT_EQ(-EINVAL, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_address", "zz\n"));
	EXPECT_TRUE(shim_log_contains("localdrv_dbg_reg_address_set error: input format wrong (zz"));
	EXPECT_EQ("0xff\n", show("debug_reg", "dbg_reg_address"));

	// An address without a prefix is still read as hexadecimal here; the loop confirms it by
	// finding its writes in register 0xC3.
	ASSERT_EQ(3, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_address", "c3\n"));
	for (const char *text : { "4660\n", "0x1234\n", "1234\n" }) {
		// Cleared in each round, since 4660 equals 0x1234 and the second write would otherwise
		// find its value already there.
		sim->Set(0xC3, 0);
		ASSERT_EQ(static_cast<ssize_t>(strlen(text)),
			  shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_value", text));
		// "1234" is decimal first: 0x04d2
		EXPECT_EQ(strcmp(text, "1234\n") ? 0x1234 : 1234, sim->Get(0xC3)) << text;
	}
	EXPECT_EQ(-EINVAL, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_value", "value\n"));
	EXPECT_TRUE(shim_log_contains("localdrv_dbg_reg_value_set error: input format wrong (value"));

	failAll();
	// show() turns a negative result into this text; -19 is -ENODEV, the same error the store
	// returns below.
	EXPECT_EQ("<error -19>", show("debug_reg", "dbg_reg_value"));
	EXPECT_TRUE(shim_log_contains("localdrv_dbg_reg_value_get error: ReadRegisterValue() failed"));
	EXPECT_EQ(-ENODEV, shim_sysfs_store(&client.dev, "debug_reg", "dbg_reg_value", "1\n"));
	EXPECT_TRUE(shim_log_contains("localdrv_dbg_reg_value_set error: WriteRegisterValue() failed"));
	EXPECT_FALSE(mutexHeld());
}

TEST_F(Lynvexcam, HardwareInformationTexts)
{
	// The largest origin is one less than the sensor size, 1919 and 1079, while width and height
	// may reach the full 1920 and 1080.
	EXPECT_EQ("[Frame sizes]\n"
		  "  Top X  [min, max, step]:   0, 1919,  8\n"
		  "  Top Y  [min, max, step]:   0, 1079,  8\n"
		  "  Width  [min, max, step]: 256, 1920, 16\n"
		  "  Height [min, max, step]:  64, 1080,  8\n",
		  show("hw_info", "frame_sizes"));
	// No sensor in the tests reports type 9, so this reaches the fallback text for a type without
	// a name.
	priv()->sensor_type = 9;
	EXPECT_EQ("wrong!!!\n", show("hw_info", "sensor_type"));
}

TEST_F(Lynvexcam, DebugfsRegisterPrintAndDump)
{
	std::string buf(1 << 16, '\0');
	ASSERT_EQ(0, shim_debugfs_read("vararo", "status", buf.data(), buf.size()));
	// Going through c_str() cuts the buffer at the first zero byte, so the search covers just the
	// text that was read and not the rest of the 64 KiB.
	EXPECT_NE(std::string::npos, std::string(buf.c_str()).find("| VARARO Sensor : Registers Print"));
	ASSERT_EQ(0, shim_debugfs_read("vararo", "registers_dump", buf.data(), buf.size()));
	EXPECT_NE(std::string::npos, std::string(buf.c_str()).find("Registers Dump"));
	EXPECT_FALSE(mutexHeld());
}

} // namespace
