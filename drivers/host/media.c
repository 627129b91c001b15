// SPDX-License-Identifier: GPL-2.0
/* Host stand-in: media entities and V4L2 sub-devices. */
#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>

#include "shim_internal.h"


// Links pads to their entity, fills in sub-devices and records their registration. An injected
// fault makes pad set-up or registration fail before anything is changed.
int media_entity_pads_init(struct media_entity *entity, u16 num_pads, struct media_pad *pads)
{
	if (shim_faults.pads_init)
		return -EINVAL;
	entity->num_pads = num_pads;
	entity->pads = pads;
	for (u16 i = 0; i < num_pads; i++) {
		pads[i].entity = entity;
		pads[i].index = i;
	}
	return 0;
}

void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client,
			  const struct v4l2_subdev_ops *ops)
{
	sd->ops = ops;
	// Added with OR, so flags set earlier survive; the structure must hold defined flags
	// beforehand.
	sd->flags |= V4L2_SUBDEV_FL_IS_I2C;
	sd->dev = &client->dev;
	sd->entity.name = sd->name;
	// The bus number is fixed at 0: address 0x10 ends the name in "0-0010".
	snprintf(sd->name, sizeof(sd->name), "%s %d-%04x", client->name, 0, client->addr);
	i2c_set_clientdata(client, sd);
}

int v4l2_async_register_subdev_sensor(struct v4l2_subdev *sd)
{
	if (shim_faults.async_register)
		return -ENOMEM;
	sd->async_registered = true;
	return 0;
}

void v4l2_async_unregister_subdev(struct v4l2_subdev *sd) { sd->async_registered = false; }
