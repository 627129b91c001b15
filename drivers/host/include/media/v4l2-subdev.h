/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: V4L2 sub-devices. */
#ifndef HOST_MEDIA_V4L2_SUBDEV_H
#define HOST_MEDIA_V4L2_SUBDEV_H

#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <linux/i2c.h>
#include <media/media-entity.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Describes a sub-device as a media entity joined to tables of driver callbacks, grouped by topic
   and reached through one ops structure. v4l2_i2c_subdev_init ties it to its I2C client, and
   registration afterwards only flips a flag. Pad callbacks also receive a state, whose array holds
   the TRY settings apart from the device's own. */
struct v4l2_subdev;
struct v4l2_ctrl_handler;

/* Per-pad formats of a TRY request, kept by the caller (a file handle). */
struct v4l2_subdev_pad_config {
	struct v4l2_mbus_framefmt try_fmt;
	struct v4l2_rect try_crop;
	struct v4l2_rect try_compose;
};

/* pads points to an array with one element per pad, indexed by pad number. */
struct v4l2_subdev_state {
	struct v4l2_subdev_pad_config *pads;
};

struct v4l2_subdev_video_ops {
	int (*s_stream)(struct v4l2_subdev *sd, int enable);
	int (*g_frame_interval)(struct v4l2_subdev *sd, struct v4l2_subdev_frame_interval *fi);
};

struct v4l2_subdev_pad_ops {
	int (*enum_mbus_code)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			      struct v4l2_subdev_mbus_code_enum *code);
	int (*enum_frame_size)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			       struct v4l2_subdev_frame_size_enum *fse);
	int (*get_fmt)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt);
	int (*set_fmt)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt);
	int (*get_selection)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel);
	int (*set_selection)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel);
};

struct v4l2_subdev_core_ops;
struct v4l2_subdev_sensor_ops;

struct v4l2_subdev_ops {
	const struct v4l2_subdev_core_ops *core;
	const struct v4l2_subdev_video_ops *video;
	const struct v4l2_subdev_pad_ops *pad;
	const struct v4l2_subdev_sensor_ops *sensor;
};

#define V4L2_SUBDEV_FL_IS_I2C (1U << 0)
#define V4L2_SUBDEV_FL_HAS_DEVNODE (1U << 2)
#define V4L2_SUBDEV_FL_HAS_EVENTS (1U << 3)
#define V4L2_SUBDEV_NAME_SIZE 32

struct v4l2_subdev {
	/* Embedded by value, so that media_entity_to_v4l2_subdev can compute the enclosing sub-device
	   from an entity pointer. */
	struct media_entity entity;
	u32 flags;
	const struct v4l2_subdev_ops *ops;
	struct v4l2_ctrl_handler *ctrl_handler;
	/* entity.name points into this array after initialisation, so the structure must not be copied
	   or moved from then on. */
	char name[V4L2_SUBDEV_NAME_SIZE];
	struct device *dev;
	bool async_registered;
};

#define media_entity_to_v4l2_subdev(ent) container_of(ent, struct v4l2_subdev, entity)

/* Answers NULL when there is no state or no pad array. The pad number is not checked here: the
   caller must keep it below the number of elements in the array. */
static inline struct v4l2_mbus_framefmt *
v4l2_subdev_get_try_format(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, unsigned int pad)
{
	(void)sd;
	return state && state->pads ? &state->pads[pad].try_fmt : NULL;
}

void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client,
			  const struct v4l2_subdev_ops *ops);
int v4l2_async_register_subdev_sensor(struct v4l2_subdev *sd);
void v4l2_async_unregister_subdev(struct v4l2_subdev *sd);

#ifdef __cplusplus
}
#endif

#endif /* HOST_MEDIA_V4L2_SUBDEV_H */
