/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: V4L2 controls and their handler. */
#ifndef HOST_MEDIA_V4L2_CTRLS_H
#define HOST_MEDIA_V4L2_CTRLS_H

#include <linux/v4l2-controls.h>
#include <linux/videodev2.h>

#include <linux/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Models integer controls and the handler that owns them. A driver initialises a handler, creates
   controls in it and runs the set-up, which hands each current value to s_ctrl. The first creation
   error stays in the handler and blocks later creations, so one check after the last creation is
   enough. */
struct v4l2_ctrl;

struct v4l2_ctrl_ops {
	int (*g_volatile_ctrl)(struct v4l2_ctrl *ctrl);
	int (*try_ctrl)(struct v4l2_ctrl *ctrl);
	int (*s_ctrl)(struct v4l2_ctrl *ctrl);
};

struct v4l2_ctrl {
	struct v4l2_ctrl_handler *handler;
	const struct v4l2_ctrl_ops *ops;
	u32 id;
	const char *name;
	enum v4l2_ctrl_type type;
	s64 minimum;
	s64 maximum;
	s64 default_value;
	u64 step;
	u32 flags;
	/* Carries the requested value into s_ctrl, and the fresh reading out of g_volatile_ctrl;
	   cur_val keeps the last accepted value. */
	s32 val;
	s32 cur_val;
};

/* A ninth creation sets the handler's error to -ERANGE. */
#define SHIM_MAX_CTRLS 8

struct v4l2_ctrl_handler {
	struct v4l2_ctrl *ctrls[SHIM_MAX_CTRLS];
	int nr_of_ctrls;
	int error;
};

struct v4l2_ctrl_config {
	const struct v4l2_ctrl_ops *ops;
	const void *type_ops;
	u32 id;
	const char *name;
	enum v4l2_ctrl_type type;
	s64 min;
	s64 max;
	u64 step;
	s64 def;
	u32 flags;
	const char *const *qmenu;
};

int v4l2_ctrl_handler_init(struct v4l2_ctrl_handler *hdl, unsigned int nr_of_controls_hint);
void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler *hdl);
int v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl);
struct v4l2_ctrl *v4l2_ctrl_new_std(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
				    u32 id, s64 min, s64 max, u64 step, s64 def);
struct v4l2_ctrl *v4l2_ctrl_new_custom(struct v4l2_ctrl_handler *hdl,
				       const struct v4l2_ctrl_config *cfg, void *priv);

#ifdef __cplusplus
}
#endif

#endif /* HOST_MEDIA_V4L2_CTRLS_H */
