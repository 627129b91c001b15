// SPDX-License-Identifier: GPL-2.0
/*
 * Focus stepper motor logic: the device descriptor, its limits and its
 * lifetime. The motor logic is split by concern: torvane_regs.c (register
 * fields), torvane_motion.c, torvane_selftest.c, torvane_ioctl.c and
 * torvane_sysfs.c (argument handling).
 */
#include "torvane_internal.h"

static const u32 smotor_default_offsets[SMOTOR_REGISTER_COUNT] = { 0x00, 0x04, 0x08, 0x0C, 0x10, 0x14 };

void smotor_init_descriptor(struct deviceDescr *d, int id, const struct smotor_ops *ops, void *priv)
{
	snprintf(d->name, sizeof(d->name), "smotor%d", id);
	memcpy(d->reg_offset, smotor_default_offsets, sizeof(d->reg_offset));
	d->ops = ops;
	d->priv = priv;
	d->encoder_working = 1;
	d->last_direction = SMOTOR_DIR_FORWARD;
	atomic_set(&d->open_available, 0);
	kref_init(&d->ref);
}

void smotor_check_limits(struct deviceDescr *d)
{
	/* A zero step limit would make a chunked move drive nothing forever. */
	if (d->max_num_steps == 0 || d->max_num_steps > SMOTOR_MAX_STEP_FIELD) {
		u32 v = d->max_num_steps == 0 ? 1u : SMOTOR_MAX_STEP_FIELD;

		SM_FERR(d, "MAX_NUM_STEPS %u out of range, using %u", d->max_num_steps, v);
		d->max_num_steps = v;
	}
	if (d->max_tstable_us > SMOTOR_MAX_TSTABLE_FIELD) {
		SM_FERR(d, "MAX_TSTABLE_US %u out of range, using %u", d->max_tstable_us, SMOTOR_MAX_TSTABLE_FIELD);
		d->max_tstable_us = SMOTOR_MAX_TSTABLE_FIELD;
	}
}


static void smotor_release(struct kref *ref)
{
	struct deviceDescr *d = container_of(ref, struct deviceDescr, ref);

	d->ops->release(d);
}

void smotor_get(struct deviceDescr *d)
{
	kref_get(&d->ref);
}

void smotor_put(struct deviceDescr *d)
{
	kref_put(&d->ref, smotor_release);
}

void smotor_detach(struct deviceDescr *d)
{
	d->ops->lock(d);
	d->removed = 1;
	d->ops->unlock(d);
	smotor_put(d);
}

