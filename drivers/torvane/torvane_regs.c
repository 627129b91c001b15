// SPDX-License-Identifier: GPL-2.0
/*
 * Focus stepper motor logic: field access on the six controller registers and the single-field operations.
 */
#include "torvane_internal.h"

// Moves whole registers and masked fields between the motor logic and the controller through the
// read and write callbacks in d->ops. A field read shifts the masked bits down to bit 0; a field
// write is a read-modify-write with an optional read-back. The getters built on this mostly turn a
// failed read into a fallback value, while the setters take a row of smotor_setters, check the
// argument against it and write with the read-back on. No lock is taken here, so callers must keep
// field writes to one register from overlapping.
int fpga_register_read(struct deviceDescr *d, unsigned int reg, u32 *value)
{
	*value = 0;
	return d->ops->read(d, d->reg_offset[reg], value);
}

int fpga_register_write(struct deviceDescr *d, unsigned int reg, u32 value)
{
	return d->ops->write(d, d->reg_offset[reg], value);
}

int fpga_register_read_field(struct deviceDescr *d, unsigned int reg, u32 mask, u32 shift, u32 *value)
{
	u32 raw = 0;
	int ret = fpga_register_read(d, reg, &raw);

	// A positive result is only logged and the value read is still used; a negative one ends the
	// call with *value set to 0.
	if (ret != 0) {
		SM_ERR(d, "<fpga_register_read> failed (%d)", ret);
		if (ret < 0) {
			SM_FERR(d, "fpga_register_read() failed!");
			*value = 0;
			return ret;
		}
	}
	*value = (raw & mask) >> shift;
	return 0;
}

int fpga_register_write_field(struct deviceDescr *d, unsigned int reg, u32 value, u32 mask, u32 shift, int check)
{
	u32 raw = 0;
	// Bits that do not fit the field are dropped without an error, so range checks belong to the
	// caller: with mask 0xF0 and shift 4, 0x12 becomes 0x20.
	u32 field = (value << shift) & mask;
	int ret = fpga_register_read(d, reg, &raw);

	if (ret != 0) {
		SM_FERR(d, "fpga_register_read() failed");
		if (ret < 0)
			return ret;
	}
	// Clearing just the field keeps its neighbours: with mask 0xF0, raw 0xABCD and field 0x20 give
	// 0xAB2D.
	raw = (raw & ~mask) | field;
	ret = fpga_register_write(d, reg, raw);
	if (ret != 0) {
		SM_FERR(d, "fpga_register_write() failed");
		if (ret < 0)
			return ret;
	}
	if (check) {
		ret = fpga_register_read(d, reg, &raw);
		if (ret != 0) {
			SM_FERR(d, "fpga_register_read() for check failed");
			if (ret < 0)
				return ret;
		}
		// Only the masked bits are compared, so a change elsewhere in the register does not fail
		// the check. On a mismatch the write has already gone out.
		if ((raw & mask) != field) {
			SM_FERR(d, "Check failed: 0x%08X != 0x%08X", raw & mask, field);
			return -EACCES;
		}
	}
	return 0;
}

// A failed read gives 0, which a caller cannot tell from a real 0 except by the log.
u32 fpga_get_current_encoder_value(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, EncoderStatusReg, ENC_LEVEL_MASK, ENC_LEVEL_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(EncoderStatusReg) failed!");
		return 0;
	}
	return v;
}

u32 fpga_get_current_encoder_tc(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, EncoderStatusReg, ENC_TC_MASK, ENC_TC_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(EncoderStatusReg) failed!");
		return 0;
	}
	return v;
}

u32 fpga_get_current_irq_status(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, StatusReg, ST_IRQ_MASK, ST_IRQ_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed!");
		return 0;
	}
	return v;
}

void fpga_clear_irq_status(struct deviceDescr *d)
{
	// Written without the read-back, so the bit need not read back as 1.
	if (fpga_register_write_field(d, ControlReg, 1, CR_IRQ_CLEAR_MASK, CR_IRQ_CLEAR_SHIFT, 0) < 0)
		SM_FERR(d, "fpga_register_write_field(ControlReg) failed");
}

u32 fpga_get_current_status_wrong_parameters(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, StatusReg, ST_PARAM_ERROR_MASK, ST_PARAM_ERROR_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed!");
		return 0;
	}
	return v;
}

// Hands the error to the caller, unlike the getters above; *phase is 0 in that case because the
// field read clears it.
int fpga_get_current_status_drive(struct deviceDescr *d, u32 *phase)
{
	int ret = fpga_register_read_field(d, StatusReg, ST_PHASE_MASK, ST_PHASE_SHIFT, phase);

	if (ret < 0)
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed!");
	return ret;
}

/* Direction bit; an unreadable register counts as backward. */
u32 fpga_get_current_direction(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, ControlReg, CR_DIRECTION_MASK, CR_DIRECTION_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(ControlReg) failed!");
		return SMOTOR_DIR_BACKWARD;
	}
	return v;
}

/* ---- Single fields --------------------------------------------------- */

/*
 * The single-field operations: one ControlReg or StepPeriodReg field written
 * with its read-back check after a range check of the argument.
 */
struct smotor_field_setter {
	const char *operation; /* the operation's name in its log lines */
	const char *what;      /* "set <what> to %u" */
	unsigned int reg;
	u32 mask;
	u32 shift;
	bool low_byte; /* only the low 8 bits of the argument count */
	u32 min;
	u32 (*limit)(const struct deviceDescr *d); /* the largest value taken */
};

// Limits are functions because the period and tstable bounds come from the device descriptor, not
// from constants.
static u32 smotor_flag_max(const struct deviceDescr *d)
{
	(void)d;
	return 1;
}

static u32 smotor_step_period_max(const struct deviceDescr *d)
{
	return d->max_step_period_us;
}

static u32 smotor_tstable_max(const struct deviceDescr *d)
{
	return d->max_tstable_us;
}

// These values index smotor_setters, so each new one needs its own row; a gap would leave a NULL
// limit to be called.
enum { SET_DIRECTION, SET_STEP_PERIOD, SET_CAPTURE_POS, SET_CAPTURE_NEG, SET_TSTABLE };

static const struct smotor_field_setter smotor_setters[] = {
	[SET_DIRECTION] = { "_step_motor_drv_set_direction", "direction", ControlReg,
			    CR_DIRECTION_MASK, CR_DIRECTION_SHIFT, true, 0, smotor_flag_max },
	[SET_STEP_PERIOD] = { "_step_motor_drv_set_step_period", "step period", StepPeriodReg,
			      SP_PERIOD_MASK, SP_PERIOD_SHIFT, false, 1, smotor_step_period_max },
	[SET_CAPTURE_POS] = { "_step_motor_drv_set_capture_pos", "capture pos", ControlReg,
			      CR_CAPTURE_POS_MASK, CR_CAPTURE_POS_SHIFT, true, 0, smotor_flag_max },
	[SET_CAPTURE_NEG] = { "_step_motor_drv_set_capture_neg", "capture neg", ControlReg,
			      CR_CAPTURE_NEG_MASK, CR_CAPTURE_NEG_SHIFT, true, 0, smotor_flag_max },
	[SET_TSTABLE] = { "_step_motor_drv_set_tstable", "tstable", ControlReg, CR_TSTABLE_MASK,
			  CR_TSTABLE_SHIFT, false, 0, smotor_tstable_max },
};

static int smotor_set_field(struct deviceDescr *d, const struct smotor_field_setter *f, u32 value)
{
	// For a low_byte row 0x101 counts as 1 and 0x100 as 0; other rows test the full number, so
	// 0x101 is a step period of 257.
	u32 v = f->low_byte ? value & 0xFFu : value;
	int ret;

	SM_DBG(d, "<%s> Start: set %s to %u", f->operation, f->what, v);
	// Both bounds are inclusive, and a refused value never reaches the register.
	if (v < f->min || v > f->limit(d)) {
		SM_ERR(d, "<%s> Input parameter not valid!", f->operation);
		return -EINVAL;
	}
	ret = fpga_register_write_field(d, f->reg, v, f->mask, f->shift, 1);
	if (ret < 0)
		return ret;
	SM_DBG(d, "<%s> Done", f->operation);
	return 0;
}

int _step_motor_drv_set_direction(struct deviceDescr *d, u32 direction)
{
	return smotor_set_field(d, &smotor_setters[SET_DIRECTION], direction);
}

int _step_motor_drv_set_step_period(struct deviceDescr *d, u32 period_us)
{
	int ret = smotor_set_field(d, &smotor_setters[SET_STEP_PERIOD], period_us);

	// The cached period changes only after the register write has been verified, so a refused
	// value leaves the old one in place.
	if (ret == 0)
		d->step_period = period_us;
	return ret;
}

int _step_motor_drv_set_capture_pos(struct deviceDescr *d, u32 value)
{
	return smotor_set_field(d, &smotor_setters[SET_CAPTURE_POS], value);
}

int _step_motor_drv_set_capture_neg(struct deviceDescr *d, u32 value)
{
	return smotor_set_field(d, &smotor_setters[SET_CAPTURE_NEG], value);
}

int _step_motor_drv_set_tstable(struct deviceDescr *d, u32 value)
{
	return smotor_set_field(d, &smotor_setters[SET_TSTABLE], value);
}
