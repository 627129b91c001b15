// Test fixture shared by the lynvexcam and orbalcam tests; everything sits in
// an anonymous namespace per file, whose driver() names the module.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "localdrv.h"
#include "SensorSim.hpp"
#include "shim_test.h"

namespace {

// A Vararo with family 5, digital and analogue version 1 and the given size
// code; the part number goes to 0xFE (2 MP, bits 5-7) or 0xFF (3/5 MP).
inline std::unique_ptr<sensorsim::SensorSim> vararo(unsigned idSize, unsigned partNumber)
{
	const auto chipId = static_cast<uint16_t>(0x5000 | (idSize << 8) | 0x11);
	const auto pn = static_cast<uint16_t>(idSize == 1 ? (partNumber & 7) << 5 : partNumber & 0xFF);
	return std::make_unique<sensorsim::VararoSim>(chipId, pn);
}

constexpr uint32_t kSmbusWord = I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA;

class SensorFixture : public ::testing::Test {
protected:
	explicit SensorFixture(std::unique_ptr<sensorsim::SensorSim> s) : sim(std::move(s)) {}

	void SetUp() override
	{
		shim_reset();
		snprintf(adapter.dev.name, sizeof(adapter.dev.name), "i2c-2");
		snprintf(client.dev.name, sizeof(client.dev.name), "2-0010");
		snprintf(client.name, sizeof(client.name), "%s", driver()->driver.name);
		client.addr = 0x10;
		node.name = "camera-sensor@10";
		client.dev.of_node = &node;
		client.dev.parent = &adapter.dev;
		// the adapter's transfers go to the simulated sensor
		const sensor_bus bus = sim->Bus();
		simXfer = bus.ops->transfer;
		simCtx = bus.ctx;
		adapter.functionality = kSmbusWord;
		adapter.xfer = watchedXfer;
		adapter.ctx = this;
		client.adapter = &adapter;
	}

	void TearDown() override
	{
		if (bound)
			unbind();
		shim_devres_release(&client.dev);
	}

	int bind()
	{
		int ret = shim_i2c_probe(driver(), &client);
		bound = ret == 0;
		return ret;
	}

	void unbind()
	{
		shim_i2c_remove(driver(), &client);
		bound = false;
	}

	static i2c_driver *driver();

	localdrv_priv *priv() { return to_localdrv(&client.dev); }
	v4l2_subdev *sd() { return &priv()->sd; }
	v4l2_ctrl_handler *hdl() { return &priv()->ctrl_handler; }
	const v4l2_subdev_pad_ops *pad() { return sd()->ops->pad; }
	const v4l2_subdev_video_ops *video() { return sd()->ops->video; }

	std::string show(const char *group, const char *file)
	{
		char buf[PAGE_SIZE];
		ssize_t n = shim_sysfs_show(&client.dev, group, file, buf);
		if (n < 0)
			return "<error " + std::to_string(n) + ">";
		return std::string(buf, static_cast<size_t>(n));
	}

	ssize_t store(const char *group, const char *file, const char *text)
	{
		return shim_sysfs_store(&client.dev, group, file, text);
	}

	int setSelection(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
	{
		v4l2_subdev_selection sel{};
		sel.target = V4L2_SEL_TGT_CROP;
		sel.r.left = static_cast<int32_t>(x);
		sel.r.top = static_cast<int32_t>(y);
		sel.r.width = w;
		sel.r.height = h;
		return pad()->set_selection(sd(), nullptr, &sel);
	}

	v4l2_rect getSelection(uint32_t target, int *ret)
	{
		v4l2_subdev_selection sel{};
		sel.target = target;
		sel.r.width = 77; // must be overwritten
		*ret = pad()->get_selection(sd(), nullptr, &sel);
		return sel.r;
	}

	int setFormat(uint32_t w, uint32_t h, uint32_t which = V4L2_SUBDEV_FORMAT_ACTIVE)
	{
		v4l2_subdev_format fmt{};
		fmt.which = which;
		fmt.format.width = w;
		fmt.format.height = h;
		return pad()->set_fmt(sd(), &tryState, &fmt);
	}

	v4l2_mbus_framefmt getFormat(int *ret, uint32_t which = V4L2_SUBDEV_FORMAT_ACTIVE)
	{
		v4l2_subdev_format fmt{};
		fmt.which = which;
		fmt.format.ycbcr_enc = 5; // a field the operation must keep
		*ret = pad()->get_fmt(sd(), &tryState, &fmt);
		return fmt.format;
	}

	// Counts the I2C transfers made while the device mutex is free, from now on.
	void watchLock()
	{
		watching = true;
		lockedTransfers = unlockedTransfers = 0;
	}

	int frameInterval(uint32_t *num, uint32_t *den)
	{
		v4l2_subdev_frame_interval fi{};
		int ret = video()->g_frame_interval(sd(), &fi);
		*num = fi.interval.numerator;
		*den = fi.interval.denominator;
		return ret;
	}

	int ctrl(uint32_t id)
	{
		s32 v = -12345;
		EXPECT_EQ(0, shim_ctrl_get(hdl(), id, &v));
		return v;
	}

	// Calls a control's set operation directly, without the framework's clamping.
	int rawSetCtrl(uint32_t id, s32 value)
	{
		v4l2_ctrl *c = shim_ctrl_find(hdl(), id);
		if (!c)
			return -ENOENT;
		c->val = value;
		return c->ops->s_ctrl(c);
	}

	bool mutexHeld() { return mutex_is_locked(&priv()->mutex); }

	// Every following transfer fails, until ClearFailures.
	void failAll()
	{
		for (size_t i = 0; i < 4096; i++)
			sim->FailTransferAfter(i);
	}

	static int watchedXfer(void *ctx, i2c_msg *msgs, int num)
	{
		auto *self = static_cast<SensorFixture *>(ctx);
		if (self->watching)
			++(self->mutexHeld() ? self->lockedTransfers : self->unlockedTransfers);
		return self->simXfer(self->simCtx, msgs, num);
	}

	std::unique_ptr<sensorsim::SensorSim> sim;
	int (*simXfer)(void *, i2c_msg *, int) = nullptr;
	void *simCtx = nullptr;
	bool watching = false;
	size_t lockedTransfers = 0;
	size_t unlockedTransfers = 0;
	v4l2_subdev_pad_config tryPad{};
	v4l2_subdev_state tryState{ &tryPad };
	i2c_adapter adapter{};
	i2c_client client{};
	device_node node{};
	bool bound = false;
};

} // namespace
