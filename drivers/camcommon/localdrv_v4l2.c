// SPDX-License-Identifier: GPL-2.0
/*
 * Sensor module framework: V4L2 controls, video and pad operations.
 */
#include <linux/v4l2-controls.h>
#include <linux/videodev2.h>

#include "localdrv.h"

// Turns V4L2 requests on the sensor's subdevice into calls to its manager and records the outcome
// in the private state. Set calls take priv->mutex, use the ops table and update fields such as
// streaming, roi and the binning factors, from which get calls answer. The active format is not
// stored but worked out from ROI and binning: setting it changes the factors on a binning sensor
// and the ROI on others. TRY formats live in the caller's state. The sensor type is looked up by
// colour and size code, with -1 for a code outside the table.
s32 localdrv_derive_sensor_type(const struct localdrv_sensor *sensor, s32 size_code, u8 color)
{
	if (size_code < 0 || size_code >= (s32)ARRAY_SIZE(sensor->sensor_types[0]))
		return -1;
	return sensor->sensor_types[color ? 1 : 0][size_code];
}

/* ---- controls ---------------------------------------------------------- */

static struct localdrv_priv *ctrl_to_localdrv(struct v4l2_ctrl *ctrl)
{
	// Works because the handler is embedded in the private state; a control from another handler
	// would yield a wrong pointer.
	return container_of(ctrl->handler, struct localdrv_priv, ctrl_handler);
}

static int localdrv_set_ctrl(struct v4l2_ctrl *ctrl)
{
	struct localdrv_priv *priv = ctrl_to_localdrv(ctrl);
	const struct localdrv_sensor_ops *ops = priv->sensor->ops;
	int ret;

	// Serialises with the sysfs stores, which call the same setters, and with stream changes. The
	// control framework already holds its handler lock here, so code holding priv->mutex must not
	// call functions that take that lock.
	mutex_lock(&priv->mutex);
	if (ctrl->id == V4L2_CID_EXPOSURE) {
		ret = ops->set_exposure_time(priv->mgr, ctrl->val);
	} else if (ctrl->id == V4L2_CID_ANALOGUE_GAIN) {
		ret = ops->set_analog_gain(priv->mgr, ctrl->val);
	} else if (ctrl->id == V4L2_CID_DIGITAL_GAIN && ops->set_digital_gain) {
		ret = ops->set_digital_gain(priv->mgr, ctrl->val);
	} else {
		dev_err(priv->sd.dev, "localdrv_set_ctrl Unknown Control\n");
		ret = -EINVAL;
	}
	/* Setters that leave the sensor idle must not stop a running stream. */
	if (priv->sensor->setters_leave_idle && priv->streaming)
		ops->prepare(priv->mgr);
	mutex_unlock(&priv->mutex);
	return ret;
}

static int localdrv_get_ctrl(struct v4l2_ctrl *ctrl)
{
	struct localdrv_priv *priv = ctrl_to_localdrv(ctrl);

	const struct localdrv_sensor_ops *ops = priv->sensor->ops;

	if (ctrl->id == V4L2_CID_EXPOSURE) {
		ctrl->val = ops->get_exposure_time(priv->mgr);
	} else if (ctrl->id == V4L2_CID_ANALOGUE_GAIN) {
		ctrl->val = ops->get_analog_gain(priv->mgr);
	} else if (ctrl->id == V4L2_CID_DIGITAL_GAIN && ops->get_digital_gain) {
		ctrl->val = ops->get_digital_gain(priv->mgr);
	} else {
		dev_err(priv->sd.dev, "localdrv_get_ctrl Unknown Control\n");
		return -EINVAL;
	}
	return 0;
}

static int localdrv_get_ctrl_sensor_type(struct v4l2_ctrl *ctrl)
{
	struct localdrv_priv *priv = ctrl_to_localdrv(ctrl);

	if (ctrl->id != LOCALDRV_CID_SENSOR_TYPE) {
		dev_err(priv->sd.dev, "localdrv_get_ctrl_sensor_type Unknown Control\n");
		return -EINVAL;
	}
	// Fixed since the probe, so neither the sensor nor the mutex is needed.
	ctrl->val = priv->sensor_type;
	return 0;
}

static int localdrv_get_ctrl_trigger_mode(struct v4l2_ctrl *ctrl)
{
	struct localdrv_priv *priv = ctrl_to_localdrv(ctrl);

	if (ctrl->id != LOCALDRV_CID_TRIGGER_MODE) {
		dev_err(priv->sd.dev, "localdrv_get_ctrl_trigger_mode Unknown Control\n");
		return -EINVAL;
	}
	ctrl->val = priv->trigger_mode;
	return 0;
}

/*
 * The trigger-mode change of the control and of the sysfs file: a mode the
 * sensor does not offer is refused; a stream is idled around the change.
 */
int localdrv_change_trigger_mode(struct localdrv_priv *priv, u32 mode)
{
	const struct localdrv_sensor_ops *ops = priv->sensor->ops;

	// The mode is unsigned, so a negative control value arrives as a large number and is refused
	// by the first comparison.
	if (mode > LOCALDRV_TRIGGER_TRIGGERED ||
	    (mode == LOCALDRV_TRIGGER_CONTINUOUS && !priv->sensor->continuous_trigger))
		return -EINVAL;

	// Held from idling to preparing, so no setter or stream change gets in between. Callers must
	// not hold it already.
	mutex_lock(&priv->mutex);
	// The streaming flag itself does not change here. It tells the second test whether to start
	// the sensor again, so a sensor that was idle before stays idle.
	if (priv->streaming)
		ops->put_idle(priv->mgr);
	/* The manager takes a free-running flag: 1 for continuous. */
	ops->set_trigger_mode(priv->mgr, mode == LOCALDRV_TRIGGER_CONTINUOUS);
	priv->trigger_mode = mode;
	if (priv->streaming)
		ops->prepare(priv->mgr);
	mutex_unlock(&priv->mutex);
	return 0;
}

// Shares its work with the sysfs file. A change made there also shows in this control, because
// reads of it go to localdrv_get_ctrl_trigger_mode().
static int localdrv_set_ctrl_trigger_mode(struct v4l2_ctrl *ctrl)
{
	struct localdrv_priv *priv = ctrl_to_localdrv(ctrl);

	if (ctrl->id != LOCALDRV_CID_TRIGGER_MODE) {
		dev_err(priv->sd.dev, "localdrv_set_ctrl_trigger_mode Unknown Control\n");
		return -EINVAL;
	}
	return localdrv_change_trigger_mode(priv, ctrl->val);
}

static const struct v4l2_ctrl_ops localdrv_ctrl_ops = {
	.g_volatile_ctrl = localdrv_get_ctrl,
	.s_ctrl = localdrv_set_ctrl,
};

// Has no set callback: the type is a property of the sensor and can only be read.
static const struct v4l2_ctrl_ops localdrv_ctrl_ops_sensor_type = {
	.g_volatile_ctrl = localdrv_get_ctrl_sensor_type,
};

static const struct v4l2_ctrl_ops localdrv_ctrl_ops_trigger_mode = {
	.g_volatile_ctrl = localdrv_get_ctrl_trigger_mode,
	.s_ctrl = localdrv_set_ctrl_trigger_mode,
};

// Reports no error itself. A control that cannot be made leaves its error in the handler, where
// the probe looks after this call. The handler must be initialised before.
void localdrv_create_controls(struct localdrv_priv *priv)
{
	const struct localdrv_sensor *sensor = priv->sensor;
	struct v4l2_ctrl_handler *hdl = &priv->ctrl_handler;
	/* The two custom controls; their limits follow the sensor. */
	struct v4l2_ctrl_config localdrv_sensor_type = {
		.ops = &localdrv_ctrl_ops_sensor_type,
		.id = LOCALDRV_CID_SENSOR_TYPE,
		.name = "Sensor type",
		.type = V4L2_CTRL_TYPE_INTEGER,
		.min = 0,
		.max = sensor->sensor_type_count - 1,
		.step = 1,
		.def = 0,
		.flags = V4L2_CTRL_FLAG_VOLATILE,
	};
	// Without continuous mode the minimum equals the maximum, so triggered is the one value the
	// control framework lets through.
	struct v4l2_ctrl_config localdrv_trigger_mode = {
		.ops = &localdrv_ctrl_ops_trigger_mode,
		.id = LOCALDRV_CID_TRIGGER_MODE,
		.name = "Trigger mode (continuous or triggered)",
		.type = V4L2_CTRL_TYPE_INTEGER,
		.min = sensor->continuous_trigger ? LOCALDRV_TRIGGER_CONTINUOUS
						  : LOCALDRV_TRIGGER_TRIGGERED,
		.max = LOCALDRV_TRIGGER_TRIGGERED,
		.step = 1,
		.def = LOCALDRV_TRIGGER_TRIGGERED,
		/*
		 * Volatile, so reads answer the stored mode; the control framework
		 * never passes a write of a volatile control on unless it executes
		 * on every write.
		 */
		.flags = V4L2_CTRL_FLAG_VOLATILE | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE,
	};

	// The limits and the default come from the same functions that the sysfs stores and
	// localdrv_configure_manager() use, so the ranges agree and the probe programs the same
	// defaults twice.
	priv->exposure = v4l2_ctrl_new_std(hdl, &localdrv_ctrl_ops, V4L2_CID_EXPOSURE,
					   sensor->exposure.minimum(), sensor->exposure.maximum(), 1,
					   sensor->exposure.def());
	priv->analogue_gain = v4l2_ctrl_new_std(hdl, &localdrv_ctrl_ops, V4L2_CID_ANALOGUE_GAIN,
						sensor->analog_gain.minimum(),
						sensor->analog_gain.maximum(), 1,
						sensor->analog_gain.def());
	// Without a setter priv->digital_gain stays NULL, and the probe counts one control less.
	if (sensor->ops->set_digital_gain)
		priv->digital_gain = v4l2_ctrl_new_std(hdl, &localdrv_ctrl_ops,
						       V4L2_CID_DIGITAL_GAIN,
						       sensor->digital_gain.minimum(),
						       sensor->digital_gain.maximum(), 1,
						       sensor->digital_gain.def());
	priv->sensor_type_ctrl = v4l2_ctrl_new_custom(hdl, &localdrv_sensor_type, NULL);
	priv->trigger_mode_ctrl = v4l2_ctrl_new_custom(hdl, &localdrv_trigger_mode, NULL);
}

/* ---- video operations -------------------------------------------------- */

static int localdrv_s_stream(struct v4l2_subdev *sd, int enable)
{
	struct localdrv_priv *priv = sd_to_localdrv(sd);
	int ret;

	dev_dbg(sd->dev, "%s: enable=%d", __func__, enable);
	// The streaming flag is changed under the same lock as the sensor, because the setters read it
	// to decide whether to call prepare() again.
	mutex_lock(&priv->mutex);
	if (enable) {
		ret = priv->sensor->ops->prepare(priv->mgr);
		priv->streaming = 1;
	} else {
		ret = priv->sensor->ops->put_idle(priv->mgr);
		priv->streaming = 0;
	}
	mutex_unlock(&priv->mutex);

	// Only negative results count as errors; a positive one from the manager is logged and
	// reported as success.
	if (ret < 0) {
		dev_err(sd->dev, "%s: ret %d", __func__, ret);
		return ret;
	}
	dev_dbg(sd->dev, "%s: ret %d", __func__, ret);
	return 0;
}

static int localdrv_g_frame_interval(struct v4l2_subdev *sd,
				     struct v4l2_subdev_frame_interval *fi)
{
	struct localdrv_priv *priv = sd_to_localdrv(sd);
	// Read once and without the mutex, so the tested value is the one returned even if the sysfs
	// file changes the rate meanwhile.
	u32 fps = READ_ONCE(priv->framerate);

	if (fps == 0) {
		dev_err(sd->dev, "localdrv_g_frame_interval wrong fps!!");
		return -EINVAL;
	}
	// The interval is the time per frame in seconds, so a rate of 30 is reported as 1/30.
	fi->interval.numerator = 1;
	fi->interval.denominator = fps;
	dev_dbg(sd->dev, "localdrv_g_frame_interval numerator:%d denominator:%d",
		fi->interval.numerator, fi->interval.denominator);
	return 0;
}

/* ---- pad operations ---------------------------------------------------- */

static int localdrv_enum_mbus_code(struct v4l2_subdev *sd, localdrv_pad_state *state,
				   struct v4l2_subdev_mbus_code_enum *code)
{
	(void)state;
	dev_dbg(sd->dev, "%s: pad=%u, index=%u, code=%u, which=%u, flags=%u", __func__,
		code->pad, code->index, code->code, code->which, code->flags);
	// The sensor has one format on one pad. Callers count the index up until they get an error, so
	// -EINVAL for index 1 ends the list.
	if (code->pad != 0 || code->index != 0) {
		dev_err(sd->dev, "%s: [EINVAL error] pad=%u, index=%u, code=%u, which=%u, flags=%u",
			__func__, code->pad, code->index, code->code, code->which, code->flags);
		return -EINVAL;
	}
	code->code = LOCALDRV_MBUS_CODE;
	dev_dbg(sd->dev, "%s: code=%u", __func__, code->code);
	return 0;
}

static int localdrv_enum_frame_sizes(struct v4l2_subdev *sd, localdrv_pad_state *state,
				     struct v4l2_subdev_frame_size_enum *fse)
{
	struct localdrv_priv *priv = sd_to_localdrv(sd);
	const struct localdrv_hw_info *hw = &priv->hw;

	(void)state;
	dev_dbg(sd->dev, "%s: pad=%u, index=%u, code=%u", __func__,
		fse->pad, fse->index, fse->code);
	// One entry covers the whole range from smallest to largest size, so index 1 already ends the
	// enumeration.
	if (fse->index != 0 || fse->pad != 0 || fse->code != LOCALDRV_MBUS_CODE) {
		dev_err(sd->dev, "%s: [EINVAL error] index=%u, pad=%u, code=%u", __func__,
			fse->index, fse->pad, fse->code);
		return -EINVAL;
	}
	fse->min_width = hw->min_width;
	fse->max_width = hw->max_width;
	fse->min_height = hw->min_height;
	fse->max_height = hw->max_height;
	if (!localdrv_has_binning(priv)) {
		dev_dbg(sd->dev, "%s: width=[%u..%u], height=[%u..%u]", __func__,
			fse->min_width, fse->max_width, fse->min_height, fse->max_height);
		return 0;
	}
	/* A binning sensor also reports its steps and binning masks. */
	fse->reserved[0] = hw->width_step;
	// These reserved fields carry no standard meaning, so a caller has to know this driver's
	// layout: width step, height step, horizontal mask, vertical mask.
	fse->reserved[1] = hw->height_step;
	fse->reserved[2] = priv->allowed_h_binning;
	fse->reserved[3] = priv->allowed_v_binning;
	dev_dbg(sd->dev, "%s: width=[%u..%u], height=[%u..%u], step_width=%u, step_height=%u, allowed_horizontal_binning=%u, allowed_vertical_binning=%u",
		__func__, fse->min_width, fse->max_width, fse->min_height, fse->max_height,
		fse->reserved[0], fse->reserved[1], fse->reserved[2], fse->reserved[3]);
	return 0;
}

/* The size of the format the active ROI gives (binned; factors stay 0 without binning). */
static void localdrv_active_size(struct localdrv_priv *priv, u32 *width, u32 *height)
{
	*width = priv->roi.width >> priv->h_binning;
	*height = priv->roi.height >> priv->v_binning;
}

// Fills in only the fields the driver decides. Everything except the size is fixed, so stored and
// returned formats always agree in code, field and colour space.
static void localdrv_put_format(struct v4l2_mbus_framefmt *mf, u32 width, u32 height)
{
	mf->width = width;
	mf->height = height;
	mf->code = LOCALDRV_MBUS_CODE;
	mf->field = V4L2_FIELD_ANY;
	mf->colorspace = V4L2_COLORSPACE_RAW;
}

/*
 * The TRY format of the caller's state; a state not yet written starts from
 * the active format. NULL when the caller has no state.
 */
static struct v4l2_mbus_framefmt *localdrv_try_fmt(struct localdrv_priv *priv,
						    localdrv_pad_state *state, u32 pad)
{
	struct v4l2_mbus_framefmt *try_fmt;
	u32 width, height;

	// Both callers hold priv->mutex, which the active size below needs, since it is made of the
	// ROI and the binning factors.
	if (!state)
		return NULL;
	try_fmt = localdrv_try_format(&priv->sd, state, pad);
	// A zero width or height marks a state not yet written. localdrv_set_try_fmt() checks sizes
	// before it stores them, so a request it has accepted is kept.
	if (try_fmt && (try_fmt->width == 0 || try_fmt->height == 0)) {
		localdrv_active_size(priv, &width, &height);
		localdrv_put_format(try_fmt, width, height);
	}
	return try_fmt;
}

static int localdrv_get_fmt(struct v4l2_subdev *sd, localdrv_pad_state *state,
			    struct v4l2_subdev_format *fmt)
{
	struct localdrv_priv *priv = sd_to_localdrv(sd);
	struct v4l2_mbus_framefmt *mf = &fmt->format;
	u32 width, height;

	dev_dbg(sd->dev, "%s: which=%u, pad=%u", __func__, fmt->which, fmt->pad);
	if (fmt->pad != 0) {
		dev_err(sd->dev, "%s: [EINVAL error] which=%u, pad=%u", __func__,
			fmt->which, fmt->pad);
		return -EINVAL;
	}
	if (fmt->which == V4L2_SUBDEV_FORMAT_TRY) {
		const struct v4l2_mbus_framefmt *try_fmt;

		mutex_lock(&priv->mutex);
		try_fmt = localdrv_try_fmt(priv, state, fmt->pad);
		// Only the size is taken from the stored TRY format; the other fields are filled in
		// afresh.
		if (try_fmt)
			localdrv_put_format(mf, try_fmt->width, try_fmt->height);
		mutex_unlock(&priv->mutex);
		return try_fmt ? 0 : -EINVAL;
	}
	if (localdrv_has_binning(priv))
		dev_dbg(sd->dev, "%s: [curr_width=%u, curr_height=%u, h_binning=%u, v_binning=%u]\n",
			__func__, priv->roi.width, priv->roi.height, priv->h_binning,
			priv->v_binning);
	// Binning shifts the ROI size: a ROI of 1920x1080 with both factors at 1 gives 960x540.
	localdrv_active_size(priv, &width, &height);
	localdrv_put_format(mf, width, height);
	dev_dbg(sd->dev, "%s: [%u, %u]", __func__, mf->width, mf->height);
	return 0;
}

static int localdrv_get_selection(struct v4l2_subdev *sd, localdrv_pad_state *state,
				  struct v4l2_subdev_selection *sel)
{
	struct localdrv_priv *priv = sd_to_localdrv(sd);
	int ret = 0;

	(void)state;
	dev_dbg(sd->dev, "%s: which=%u, pad=%u, target=%u, flags=%u", __func__,
		sel->which, sel->pad, sel->target, sel->flags);
	if (sel->pad != 0) {
		dev_err(sd->dev, "%s: [EINVAL error] which=%u, pad=%u, target=%u, flags=%u",
			__func__, sel->which, sel->pad, sel->target, sel->flags);
		return -EINVAL;
	}
	switch (sel->target) {
	// The crop rectangle is the active ROI before binning, so it can be larger than the size
	// localdrv_get_fmt() reports.
	case V4L2_SEL_TGT_CROP:
		sel->r.left = priv->roi.x;
		sel->r.top = priv->roi.y;
		sel->r.width = priv->roi.width;
		sel->r.height = priv->roi.height;
		break;
	// Default, bounds and native size are the same here, namely the full sensor.
	case V4L2_SEL_TGT_CROP_DEFAULT:
	case V4L2_SEL_TGT_CROP_BOUNDS:
	case V4L2_SEL_TGT_NATIVE_SIZE:
		sel->r.left = 0;
		sel->r.top = 0;
		sel->r.width = priv->hw.max_width;
		sel->r.height = priv->hw.max_height;
		break;
	// The rectangle is cleared for an unsupported target, so the log line below prints defined
	// numbers.
	default:
		sel->r.left = 0;
		sel->r.top = 0;
		sel->r.width = 0;
		sel->r.height = 0;
		ret = -EINVAL;
		break;
	}
	dev_dbg(sd->dev, "%s: [%u, %u, %u, %u]", __func__,
		sel->r.left, sel->r.top, sel->r.width, sel->r.height);
	return ret;
}

/* A ROI that is not empty and lies within the sensor. */
static bool localdrv_roi_inside(const struct localdrv_priv *priv, const struct localdrv_roi *roi)
{
	// A ROI may end exactly at the edge: with max_width 1920, x 320 and width 1600 pass, width
	// 1601 does not.
	return roi->width != 0 && roi->height != 0 &&
	       (u32)(roi->x + roi->width) <= priv->hw.max_width &&
	       (u32)(roi->y + roi->height) <= priv->hw.max_height;
}

/* Checks a new ROI against the sensor and hands it to the manager. */
static int localdrv_set_current_roi(struct localdrv_priv *priv, const struct localdrv_roi *roi)
{
	// priv->roi is left alone here. The callers hold the mutex and store the new ROI only after
	// success, so the record keeps matching what the manager last accepted.
	if (!localdrv_roi_inside(priv, roi))
		return -EINVAL;
	if (priv->sensor->ops->set_roi(priv->mgr, roi->x, roi->y, roi->width, roi->height))
		return -EINVAL;
	return 0;
}

static int localdrv_set_selection(struct v4l2_subdev *sd, localdrv_pad_state *state,
				  struct v4l2_subdev_selection *sel)
{
	struct localdrv_priv *priv = sd_to_localdrv(sd);
	struct localdrv_roi roi = {
		.x = sel->r.left, .y = sel->r.top,
		.width = sel->r.width, .height = sel->r.height,
	};
	int ret = 0;

	(void)state;
	dev_dbg(sd->dev, "%s: current roi [%u, %u, %u, %u]", __func__,
		priv->roi.x, priv->roi.y, priv->roi.width, priv->roi.height);
	dev_dbg(sd->dev, "%s: requested roi [%u, %u, %u, %u]", __func__,
		roi.x, roi.y, roi.width, roi.height);

	mutex_lock(&priv->mutex);
	// An unchanged ROI returns success without touching the sensor.
	if (roi.x == priv->roi.x && roi.y == priv->roi.y &&
	    roi.width == priv->roi.width && roi.height == priv->roi.height) {
		dev_dbg(sd->dev, "%s: roi is not changed", __func__);
		goto out;
	}
	ret = localdrv_set_current_roi(priv, &roi);
	if (ret) {
		dev_err(sd->dev, "%s: localdrv_set_current_roi() failed", __func__);
		ret = -EINVAL;
		goto out;
	}
	priv->roi = roi;
	dev_dbg(sd->dev, "%s: ret %d", __func__, ret);
out:
	mutex_unlock(&priv->mutex);
	return ret;
}

/*
 * Finds the binning factor b, allowed by mask, for which full >> b == wanted;
 * the highest matching factor wins. Returns -1 when none matches.
 */
static int localdrv_determine_binning(u32 full, u32 wanted, u32 mask, u32 *factor)
{
	int found = -1;
	u32 j;

	// Full size means no binning and is accepted even with an empty mask.
	if (wanted == full) {
		*factor = 0;
		return 0;
	}
	// Must come before the loop, as __fls() is undefined for 0.
	if (mask == 0)
		return -1;
	for (j = 0; j <= (u32)__fls(mask); j++) {
		if (!(mask & (1u << j)))
			continue;
		// Bit j of the mask permits factor 1 << j, and the factor is itself a shift. With full
		// 1920, wanted 480 and mask 3, bit 0 gives factor 1 and 1920 >> 1 = 960, no match; bit 1
		// gives factor 2 and 1920 >> 2 = 480, so the result is 2. localdrv_active_size() applies
		// the same shift.
		if ((full >> (1u << j)) == wanted)
			found = 1u << j;
	}
	if (found < 0)
		return -1;
	*factor = found;
	return 0;
}

/*
 * A TRY request gets the checks of an active one that need no sensor and is
 * kept in the caller's state; the sensor and the active format stay as they are.
 */
static int localdrv_set_try_fmt(struct localdrv_priv *priv, localdrv_pad_state *state,
				struct v4l2_subdev_format *fmt)
{
	struct v4l2_mbus_framefmt *try_fmt = localdrv_try_fmt(priv, state, fmt->pad);
	const struct localdrv_hw_info *hw = &priv->hw;
	// A copy, so the size tried below never reaches the active ROI. Its origin is kept, because an
	// active request keeps it as well.
	struct localdrv_roi roi = priv->roi;
	u32 width = fmt->format.width;
	u32 height = fmt->format.height;
	u32 hbin = 0, vbin = 0;

	if (!try_fmt || fmt->pad != 0)
		return -EINVAL;
	// The size has to match an allowed factor of the active ROI exactly; a near miss is refused
	// and not rounded. The factors found are used here and then dropped.
	if (localdrv_has_binning(priv)) {
		if (localdrv_determine_binning(roi.width, width, priv->allowed_h_binning, &hbin) ||
		    localdrv_determine_binning(roi.height, height, priv->allowed_v_binning, &vbin))
			return -EINVAL;
		width = roi.width >> hbin;
		height = roi.height >> vbin;
	} else {
		roi.width = width;
		roi.height = height;
		// The size must fit from the current origin: with x 320 on a sensor 1920 wide, 1700 is
		// refused although the sensor is wider. Steps count as well: with a step of 16, 1008
		// passes and 1000 does not. A step of 0 means no restriction and must be tested first, to
		// avoid a division by zero.
		if (!localdrv_roi_inside(priv, &roi) || width < hw->min_width ||
		    height < hw->min_height || (hw->width_step && width % hw->width_step) ||
		    (hw->height_step && height % hw->height_step))
			return -EINVAL;
	}
	localdrv_put_format(try_fmt, width, height);
	localdrv_put_format(&fmt->format, width, height);
	return 0;
}

/* Set format of a binning sensor: selects the factors; the ROI stays. */
static int localdrv_set_binned_fmt(struct localdrv_priv *priv, u32 width, u32 height)
{
	struct device *dev = priv->sd.dev;
	u32 hbin = 0, vbin = 0;

	// Both factors are found before the sensor is touched, so a bad height does not leave the
	// width already changed.
	if (localdrv_determine_binning(priv->roi.width, width, priv->allowed_h_binning, &hbin)) {
		dev_err(dev, "%s: determine_h_binning() failed", "localdrv_set_fmt");
		return -EINVAL;
	}
	if (localdrv_determine_binning(priv->roi.height, height, priv->allowed_v_binning, &vbin)) {
		dev_err(dev, "%s: determine_v_binning() failed", "localdrv_set_fmt");
		return -EINVAL;
	}
	if (priv->sensor->ops->set_binning(priv->mgr, hbin, vbin)) {
		dev_err(dev, "%s: local_drv_set_binning_enable() falied", "localdrv_set_fmt");
		return -EINVAL;
	}
	// Stored only after the manager took them, since localdrv_active_size() derives the reported
	// format from these fields.
	priv->h_binning = hbin;
	priv->v_binning = vbin;
	dev_dbg(dev, "%s: [horizontal_binning_factor=%u, vertical_binning_factor=%u]",
		"localdrv_set_fmt", hbin, vbin);
	return 0;
}

/* Set format of a sensor without binning: the ROI's size changes at its origin. */
static int localdrv_set_roi_fmt(struct localdrv_priv *priv, u32 width, u32 height)
{
	struct device *dev = priv->sd.dev;
	struct localdrv_roi roi = priv->roi;

	// Setting the current size again succeeds without any access to the sensor.
	if (width == roi.width && height == roi.height) {
		dev_dbg(dev, "%s: frame format is not changed", "localdrv_set_fmt");
		return 0;
	}
	roi.width = width;
	roi.height = height;
	// A size that fitted at the origin can fail here when the ROI has been moved, because x and y
	// stay as they are.
	if (localdrv_set_current_roi(priv, &roi)) {
		dev_err(dev, "%s: localdrv_set_current_roi() failed", "localdrv_set_fmt");
		return -EINVAL;
	}
	priv->roi = roi;
	dev_dbg(dev, "%s: ret %d", "localdrv_set_fmt", 0);
	return 0;
}

static int localdrv_set_fmt(struct v4l2_subdev *sd, localdrv_pad_state *state,
			    struct v4l2_subdev_format *fmt)
{
	struct localdrv_priv *priv = sd_to_localdrv(sd);
	u32 width = fmt->format.width;
	u32 height = fmt->format.height;
	int ret;

	dev_dbg(sd->dev, "%s: new format is [%u, %u]", __func__, width, height);
	// Taken once here for all three helpers, which expect it to be held and do not lock
	// themselves.
	mutex_lock(&priv->mutex);
	if (fmt->which == V4L2_SUBDEV_FORMAT_TRY)
		ret = localdrv_set_try_fmt(priv, state, fmt);
	else if (localdrv_has_binning(priv))
		ret = localdrv_set_binned_fmt(priv, width, height);
	else
		ret = localdrv_set_roi_fmt(priv, width, height);
	mutex_unlock(&priv->mutex);
	return ret;
}

static int localdrv_link_setup(struct media_entity *entity, const struct media_pad *local,
			       const struct media_pad *remote, u32 flags)
{
	struct v4l2_subdev *sd = media_entity_to_v4l2_subdev(entity);
	const struct localdrv_priv *priv = sd_to_localdrv(sd);

	(void)flags;
	// Links are only logged. Returning 0 accepts each one, as there is nothing to set up on the
	// sensor side.
	dev_dbg(sd->dev, "%s %s entity: %s, local %s remote %s\n",
		__func__, priv->sensor->name, entity->name, local->entity->name, remote->entity->name);
	return 0;
}

static const struct v4l2_subdev_video_ops localdrv_subdev_video_ops = {
	.s_stream = localdrv_s_stream,
	.g_frame_interval = localdrv_g_frame_interval,
};

static const struct v4l2_subdev_pad_ops localdrv_subdev_pad_ops = {
	.enum_mbus_code = localdrv_enum_mbus_code,
	.enum_frame_size = localdrv_enum_frame_sizes,
	.get_fmt = localdrv_get_fmt,
	.set_fmt = localdrv_set_fmt,
	.get_selection = localdrv_get_selection,
	.set_selection = localdrv_set_selection,
};

// Handed to v4l2_i2c_subdev_init() in the probe; an operation that is not listed in these tables
// is reported to callers as unsupported.
const struct v4l2_subdev_ops localdrv_subdev_ops = {
	.video = &localdrv_subdev_video_ops,
	.pad = &localdrv_subdev_pad_ops,
};

const struct media_entity_operations localdrv_sd_media_ops = {
	.link_setup = localdrv_link_setup,
};
