// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: V4L2 controls and their handler. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Creates controls, stores them in their handler and carries values between the tests and the
// driver's callbacks. The handler must be initialised first, as this clears its table and error.
// Creation allocates each control and the handler's free releases it. Setting passes through
// s_ctrl, and reading takes the stored value or asks the driver when the control is volatile.
int v4l2_ctrl_handler_init(struct v4l2_ctrl_handler *hdl, unsigned int nr_of_controls_hint)
{
	(void)nr_of_controls_hint;
	memset(hdl, 0, sizeof(*hdl));
	if (shim_faults.ctrl_handler_init)
		hdl->error = -ENOMEM;
	return hdl->error;
}

// Control pointers handed out earlier are invalid after this. Resetting the count makes a second
// call harmless; the error is kept.
void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler *hdl)
{
	for (int i = 0; i < hdl->nr_of_ctrls; i++)
		free(hdl->ctrls[i]);
	hdl->nr_of_ctrls = 0;
}

// Common end of both creation functions. It returns NULL and records the reason in the handler,
// whose first error also stops later creations.
static struct v4l2_ctrl *shim_ctrl_add(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
				       u32 id, const char *name, s64 min, s64 max, u64 step,
				       s64 def, u32 flags)
{
	struct v4l2_ctrl *ctrl;

	if (hdl->error)
		return NULL;
	if (shim_faults.ctrl_new_id == id) {
		hdl->error = -ENOMEM;
		return NULL;
	}
	// The default must lie within the limits, the step must not be zero and the id must be new to
	// this handler.
	if (min > max || def < min || def > max || step == 0 || hdl->nr_of_ctrls == SHIM_MAX_CTRLS ||
	    shim_ctrl_find(hdl, id)) {
		hdl->error = -ERANGE;
		return NULL;
	}
	ctrl = calloc(1, sizeof(*ctrl));
	ctrl->handler = hdl;
	ctrl->ops = ops;
	ctrl->id = id;
	ctrl->name = name;
	ctrl->type = V4L2_CTRL_TYPE_INTEGER;
	ctrl->minimum = min;
	ctrl->maximum = max;
	ctrl->step = step;
	ctrl->default_value = def;
	ctrl->flags = flags;
	// Both values start at the default, so writing the default straight after creation counts as
	// unchanged.
	ctrl->val = ctrl->cur_val = (s32)def;
	hdl->ctrls[hdl->nr_of_ctrls++] = ctrl;
	return ctrl;
}

struct v4l2_ctrl *v4l2_ctrl_new_std(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
				    u32 id, s64 min, s64 max, u64 step, s64 def)
{
	const char *name;

	switch (id) {
	case V4L2_CID_EXPOSURE: name = "Exposure"; break;
	case V4L2_CID_ANALOGUE_GAIN: name = "Analogue Gain"; break;
	case V4L2_CID_DIGITAL_GAIN: name = "Digital Gain"; break;
	default:
		// An earlier error is kept, so the handler reports the first cause.
		if (!hdl->error)
			hdl->error = -EINVAL;
		return NULL;
	}
	return shim_ctrl_add(hdl, ops, id, name, min, max, step, def, 0);
}

struct v4l2_ctrl *v4l2_ctrl_new_custom(struct v4l2_ctrl_handler *hdl,
				       const struct v4l2_ctrl_config *cfg, void *priv)
{
	(void)priv;
	// Only named integer controls are accepted, since shim_ctrl_add gives each control the integer
	// type.
	if (cfg->type != V4L2_CTRL_TYPE_INTEGER || !cfg->name) {
		if (!hdl->error)
			hdl->error = -EINVAL;
		return NULL;
	}
	return shim_ctrl_add(hdl, cfg->ops, cfg->id, cfg->name, cfg->min, cfg->max, cfg->step,
			     cfg->def, cfg->flags);
}

/* Like the kernel's, the set-up does not look at the handler's error. */
int v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl)
{
	for (int i = 0; i < hdl->nr_of_ctrls; i++) {
		struct v4l2_ctrl *ctrl = hdl->ctrls[i];
		int ret;

		if (!ctrl->ops || !ctrl->ops->s_ctrl)
			continue;
		// Restores the accepted value, because a refused or ignored write may have left another
		// one in val.
		ctrl->val = ctrl->cur_val;
		ret = ctrl->ops->s_ctrl(ctrl);
		// Stops at the first failure; controls before it have already reached the driver.
		if (ret)
			return ret;
	}
	return 0;
}

struct v4l2_ctrl *shim_ctrl_find(struct v4l2_ctrl_handler *hdl, u32 id)
{
	for (int i = 0; i < hdl->nr_of_ctrls; i++)
		if (hdl->ctrls[i]->id == id)
			return hdl->ctrls[i];
	return NULL;
}

// Limits the value but does not round it to the step: with a range of 1 to 16, 20 becomes 16 and 0
// becomes 1.
int shim_ctrl_set(struct v4l2_ctrl_handler *hdl, u32 id, s32 value)
{
	struct v4l2_ctrl *ctrl = shim_ctrl_find(hdl, id);
	int ret;

	if (!ctrl)
		return -EINVAL;
	if (value < ctrl->minimum)
		value = (s32)ctrl->minimum;
	if (value > ctrl->maximum)
		value = (s32)ctrl->maximum;
	ctrl->val = value;
	if (!ctrl->ops || !ctrl->ops->s_ctrl)
		return -EACCES;
	/*
	 * As the kernel's framework: only a changed value reaches the driver,
	 * and a volatile control never counts as changed unless it executes
	 * on every write.
	 */
	if (!(ctrl->flags & V4L2_CTRL_FLAG_EXECUTE_ON_WRITE) &&
	    ((ctrl->flags & V4L2_CTRL_FLAG_VOLATILE) || value == ctrl->cur_val))
		return 0;
	ret = ctrl->ops->s_ctrl(ctrl);
	// A refused value leaves cur_val alone, so the same write later still counts as a change and
	// is tried again.
	if (!ret)
		ctrl->cur_val = value;
	return ret;
}

int shim_ctrl_get(struct v4l2_ctrl_handler *hdl, u32 id, s32 *value)
{
	struct v4l2_ctrl *ctrl = shim_ctrl_find(hdl, id);

	if (!ctrl)
		return -EINVAL;
	// The driver's callback leaves its reading in val; cur_val is not updated by it. On failure
	// the caller's value is untouched.
	if ((ctrl->flags & V4L2_CTRL_FLAG_VOLATILE) && ctrl->ops && ctrl->ops->g_volatile_ctrl) {
		int ret = ctrl->ops->g_volatile_ctrl(ctrl);

		if (ret)
			return ret;
		*value = ctrl->val;
		return 0;
	}
	*value = ctrl->cur_val;
	return 0;
}
