// SPDX-License-Identifier: GPL-2.0
/*
 * Focus stepper motor logic: field access on the six controller registers,
 * chunked moves, reset, homing, step-loss check, encoder-verified moves, the
 * self-test, and the argument handling of the ioctls and sysfs files.
 */
#include "torvane_core.h"

/* Register fields. */
#define ST_PARAM_ERROR_MASK 0x80000000u
#define ST_PARAM_ERROR_SHIFT 31
#define ST_BUSY_MASK 0x40000000u
#define ST_BUSY_SHIFT 30
#define ST_PHASE_MASK 0x1E000000u
#define ST_PHASE_SHIFT 25
#define ST_IRQ_MASK 0x01000000u
#define ST_IRQ_SHIFT 24

#define CR_RESET_MASK 0x80000000u
#define CR_RESET_SHIFT 31
#define CR_START_MASK 0x40000000u
#define CR_START_SHIFT 30
#define CR_DIRECTION_MASK 0x20000000u
#define CR_DIRECTION_SHIFT 29
#define CR_RESET_DONE_MASK 0x10000000u
#define CR_RESET_DONE_SHIFT 28
#define CR_IRQ_CLEAR_MASK 0x04000000u
#define CR_IRQ_CLEAR_SHIFT 26
#define CR_TC_RESET_MASK 0x02000000u
#define CR_TC_RESET_SHIFT 25
#define CR_CAPTURE_POS_MASK 0x01000000u
#define CR_CAPTURE_POS_SHIFT 24
#define CR_CAPTURE_NEG_MASK 0x00800000u
#define CR_CAPTURE_NEG_SHIFT 23
#define CR_TSTABLE_MASK 0x007FF000u
#define CR_TSTABLE_SHIFT 12
#define CR_STEPS_MASK 0x00000FFFu
#define CR_STEPS_SHIFT 0

#define SP_PERIOD_MASK 0xFFFFF000u
#define SP_PERIOD_SHIFT 12
#define EP_MASK 0xFFFF0000u
#define EP_SHIFT 16
#define EP_HIGH_AFTER_RESET 17u
#define EP_LOW_AFTER_RESET 8u

#define ENC_LEVEL_MASK 0x80000000u
#define ENC_LEVEL_SHIFT 31
#define ENC_TC_MASK 0x0000FFFFu
#define ENC_TC_SHIFT 0

/* Motion constants. */
#define EOM_POLL_US 500u
#define EOM_POLL_MAX_US 1000u
#define HOMING_CHUNK 10u
#define HOMING_TRAVEL_LIMIT 270u
#define HOMING_SILENT_CHUNKS 5u
#define HOMING_SAMPLES 6u
#define HOMING_WINDOW 20u
#define HOMING_PHASE_STEPS_MAX 16u
#define STEPLOSS_SEARCH_MAX 31
#define ENCODER_PERIOD 20
#define DIAGNOSTIC_SPAN 20
#define SECURE_TRIES 3u
#define SELFTEST_ENCODER_MOVE 190u
#define SELFTEST_RUN_EVERY 50
#define SELFTEST_WAIT_POLLS 20001u
#define TEST_YIELD_US 100u
#define TEST_YIELD_MAX_US 200u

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

/* ---- Field access ---------------------------------------------------- */

static int fpga_register_read(struct deviceDescr *d, unsigned int reg, u32 *value)
{
	*value = 0;
	return d->ops->read(d, d->reg_offset[reg], value);
}

static int fpga_register_write(struct deviceDescr *d, unsigned int reg, u32 value)
{
	return d->ops->write(d, d->reg_offset[reg], value);
}

int fpga_register_read_field(struct deviceDescr *d, unsigned int reg, u32 mask, u32 shift, u32 *value)
{
	u32 raw = 0;
	int ret = fpga_register_read(d, reg, &raw);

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
	u32 field = (value << shift) & mask;
	int ret = fpga_register_read(d, reg, &raw);

	if (ret != 0) {
		SM_FERR(d, "fpga_register_read() failed");
		if (ret < 0)
			return ret;
	}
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
		if ((raw & mask) != field) {
			SM_FERR(d, "Check failed: 0x%08X != 0x%08X", raw & mask, field);
			return -EACCES;
		}
	}
	return 0;
}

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

static u32 fpga_get_current_irq_status(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, StatusReg, ST_IRQ_MASK, ST_IRQ_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed!");
		return 0;
	}
	return v;
}

static void fpga_clear_irq_status(struct deviceDescr *d)
{
	if (fpga_register_write_field(d, ControlReg, 1, CR_IRQ_CLEAR_MASK, CR_IRQ_CLEAR_SHIFT, 0) < 0)
		SM_FERR(d, "fpga_register_write_field(ControlReg) failed");
}

static u32 fpga_get_current_status_wrong_parameters(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, StatusReg, ST_PARAM_ERROR_MASK, ST_PARAM_ERROR_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed!");
		return 0;
	}
	return v;
}

static int fpga_get_current_status_drive(struct deviceDescr *d, u32 *phase)
{
	int ret = fpga_register_read_field(d, StatusReg, ST_PHASE_MASK, ST_PHASE_SHIFT, phase);

	if (ret < 0)
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed!");
	return ret;
}

/* Direction bit; an unreadable register counts as backward. */
static u32 fpga_get_current_direction(struct deviceDescr *d)
{
	u32 v = 0;

	if (fpga_register_read_field(d, ControlReg, CR_DIRECTION_MASK, CR_DIRECTION_SHIFT, &v) < 0) {
		SM_FERR(d, "fpga_register_read_field(ControlReg) failed!");
		return SMOTOR_DIR_BACKWARD;
	}
	return v;
}

/* ---- Single fields --------------------------------------------------- */

int _step_motor_drv_set_direction(struct deviceDescr *d, u32 direction)
{
	u32 v = direction & 0xFFu;
	int ret;

	SM_FDBG(d, "Start: set direction to %u", v);
	if (v > 1) {
		SM_FERR(d, "Input parameter not valid!");
		return -EINVAL;
	}
	ret = fpga_register_write_field(d, ControlReg, v, CR_DIRECTION_MASK, CR_DIRECTION_SHIFT, 1);
	if (ret < 0)
		return ret;
	SM_FDBG(d, "Done");
	return 0;
}

int _step_motor_drv_set_step_period(struct deviceDescr *d, u32 period_us)
{
	int ret;

	SM_FDBG(d, "Start: set step period to %u", period_us);
	if (period_us < 1 || period_us > d->max_step_period_us) {
		SM_FERR(d, "Input parameter not valid!");
		return -EINVAL;
	}
	ret = fpga_register_write_field(d, StepPeriodReg, period_us, SP_PERIOD_MASK, SP_PERIOD_SHIFT, 1);
	if (ret < 0)
		return ret;
	d->step_period = period_us;
	SM_FDBG(d, "Done");
	return 0;
}

static int set_flag_field(struct deviceDescr *d, u32 value, u32 mask, u32 shift)
{
	u32 v = value & 0xFFu;

	if (v > 1)
		return -EINVAL;
	return fpga_register_write_field(d, ControlReg, v, mask, shift, 1);
}

int _step_motor_drv_set_capture_pos(struct deviceDescr *d, u32 value)
{
	int ret;

	SM_FDBG(d, "Start: set capture pos to %u", value & 0xFFu);
	ret = set_flag_field(d, value, CR_CAPTURE_POS_MASK, CR_CAPTURE_POS_SHIFT);
	if (ret == -EINVAL)
		SM_FERR(d, "Input parameter not valid!");
	if (ret < 0)
		return ret;
	SM_FDBG(d, "Done");
	return 0;
}

int _step_motor_drv_set_capture_neg(struct deviceDescr *d, u32 value)
{
	int ret;

	SM_FDBG(d, "Start: set capture neg to %u", value & 0xFFu);
	ret = set_flag_field(d, value, CR_CAPTURE_NEG_MASK, CR_CAPTURE_NEG_SHIFT);
	if (ret == -EINVAL)
		SM_FERR(d, "Input parameter not valid!");
	if (ret < 0)
		return ret;
	SM_FDBG(d, "Done");
	return 0;
}

int _step_motor_drv_set_tstable(struct deviceDescr *d, u32 value)
{
	int ret;

	SM_FDBG(d, "Start: set tstable to %u", value);
	if (value > d->max_tstable_us) {
		SM_FERR(d, "Input parameter not valid!");
		return -EINVAL;
	}
	ret = fpga_register_write_field(d, ControlReg, value, CR_TSTABLE_MASK, CR_TSTABLE_SHIFT, 1);
	if (ret < 0)
		return ret;
	SM_FDBG(d, "Done");
	return 0;
}

/* ---- Motion ---------------------------------------------------------- */

/* Ten times the nominal travel time; 64 bits so large requests cannot wrap. */
u64 smotor_motion_timeout_us(u32 steps, u32 step_period)
{
	return 10ull * (u64)steps * (u64)step_period;
}

static int _step_motor_drv_wait_end_of_motion(struct deviceDescr *d, u32 steps)
{
	u64 limit = smotor_motion_timeout_us(steps, d->step_period);
	u64 t = 0;

	for (;;) {
		if (fpga_get_current_irq_status(d))
			return 0;
		d->ops->sleep_range(d, EOM_POLL_US, EOM_POLL_MAX_US);
		t += EOM_POLL_US;
		if (t > limit) {
			SM_FERR(d, "Waited too much (steps:%u, stepT:%u, t:%llu)...exiting.", steps, d->step_period,
				(unsigned long long)t);
			return -ETIMEDOUT;
		}
	}
}

/*
 * The self-test holds the lock for its sequence but lets other callers (a
 * status request, above all) in between two hardware moves, so that none of
 * them waits for the whole test. Every move keeps its registers to itself.
 */
static void smotor_test_yield(struct deviceDescr *d)
{
	if (!d->test_holds_lock)
		return;
	d->test_holds_lock = 0;
	d->ops->unlock(d);
	d->ops->sleep_range(d, TEST_YIELD_US, TEST_YIELD_MAX_US);
	d->ops->lock(d);
	d->test_holds_lock = 1;
}

int _step_motor_drv_move_private(struct deviceDescr *d, u32 steps)
{
	u32 chunk;
	int ret;

	if (steps == 0)
		return 0;
	chunk = steps < d->max_num_steps ? steps : d->max_num_steps;
	if (chunk == 0)
		return -EINVAL;
	ret = fpga_register_write_field(d, ControlReg, chunk, CR_STEPS_MASK, CR_STEPS_SHIFT, 1);
	if (ret >= 0)
		ret = fpga_register_write_field(d, ControlReg, 1, CR_START_MASK, CR_START_SHIFT, 0);
	if (ret < 0) {
		SM_FERR(d, "fpga_register_write_field(ControlReg) failed");
		return ret;
	}
	/* A chunk whose wait timed out still counts as driven. */
	if (_step_motor_drv_wait_end_of_motion(d, steps) < 0)
		SM_FERR(d, "_step_motor_drv_wait_end_of_motion() failed");
	fpga_clear_irq_status(d);
	d->moves += chunk;
	smotor_test_yield(d);
	return (int)chunk;
}

int _step_motor_drv_move(struct deviceDescr *d, u32 steps)
{
	u32 done = 0;
	u32 dir = 0;
	int ret;

	SM_FDBG(d, "Start: move %u steps", steps);
	if (fpga_get_current_status_wrong_parameters(d)) {
		SM_FERR(d, "Something wrong in parameters!");
		return -EINVAL;
	}
	fpga_clear_irq_status(d);
	do {
		int r = _step_motor_drv_move_private(d, steps - done);

		if (r < 0) {
			SM_FERR(d, "_step_motor_drv_move_private() failed");
			return r;
		}
		SM_FDBG(d, "Moved %u (%d/%u)", done, r, steps);
		done += (u32)r;
	} while (done < steps);

	ret = fpga_register_read_field(d, ControlReg, CR_DIRECTION_MASK, CR_DIRECTION_SHIFT, &dir);
	if (ret < 0) {
		SM_FERR(d, "fpga_register_read_field(ControlReg) failed!");
		return ret;
	}
	/* Position arithmetic wraps like the 32-bit counter it models. */
	if (dir)
		d->steps = (s32)((u32)d->steps + steps);
	else
		d->steps = (s32)((u32)d->steps - steps);
	SM_FDBG(d, "Done");
	return 0;
}

int _step_motor_drv_reset_tc(struct deviceDescr *d, int check)
{
	u32 tc = 0;
	int ret = fpga_register_write_field(d, ControlReg, 1, CR_TC_RESET_MASK, CR_TC_RESET_SHIFT, 0);

	if (ret < 0) {
		SM_FERR(d, "fpga_register_write_field(ControlReg) failed");
		return ret;
	}
	if (check && d->encoder_working) {
		ret = fpga_register_read_field(d, EncoderStatusReg, ENC_TC_MASK, ENC_TC_SHIFT, &tc);
		if (ret < 0) {
			SM_FERR(d, "fpga_register_read_field(EncoderStatusReg) failed!");
			return ret;
		}
		if (tc != 0) {
			SM_FERR(d, "TC not reset");
			return -EINVAL;
		}
	}
	return 0;
}

int _step_motor_drv_reset(struct deviceDescr *d)
{
	u32 busy = 0;
	int ret;

	SM_FDBG(d, "Start");
	d->steps = 0;
	d->focus_error_detected = 0;
	d->step_period = 0;
	if (READ_ONCE(d->test_starts) == 0)
		d->encoder_working = 1;

	ret = fpga_register_write_field(d, ControlReg, 1, CR_RESET_MASK, CR_RESET_SHIFT, 1);
	if (ret >= 0)
		ret = fpga_register_write_field(d, ControlReg, 0, CR_RESET_MASK, CR_RESET_SHIFT, 1);
	if (ret < 0) {
		SM_FERR(d, "fpga_register_write_field(ControlReg) failed");
		return ret;
	}
	fpga_clear_irq_status(d);

	ret = fpga_register_write(d, ControlReg, 1);
	if (ret != 0) {
		SM_FERR(d, "fpga_register_write(ControlReg) failed");
		if (ret < 0)
			return ret;
	}
	ret = fpga_register_write(d, StepPeriodReg, 0);
	if (ret != 0) {
		SM_FERR(d, "fpga_register_write(StepPeriodReg) failed");
		if (ret < 0)
			return ret;
	}
	ret = _step_motor_drv_reset_tc(d, 0);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_reset_tc() failed");
		return ret;
	}
	ret = fpga_register_write_field(d, ControlReg, 1, CR_CAPTURE_POS_MASK, CR_CAPTURE_POS_SHIFT, 1);
	if (ret >= 0)
		ret = fpga_register_write_field(d, ControlReg, 1, CR_CAPTURE_NEG_MASK, CR_CAPTURE_NEG_SHIFT, 1);
	if (ret >= 0)
		ret = fpga_register_write_field(d, ControlReg, 1, CR_RESET_DONE_MASK, CR_RESET_DONE_SHIFT, 0);
	if (ret < 0) {
		SM_FERR(d, "ret = fpga_register_write_field(ControlReg) failed");
		return ret;
	}
	ret = fpga_register_write_field(d, EnablePulseHighReg, EP_HIGH_AFTER_RESET, EP_MASK, EP_SHIFT, 1);
	if (ret < 0) {
		SM_FERR(d, "fpga_register_write_field(EnablePulseHighReg) failed");
		return ret;
	}
	ret = fpga_register_write_field(d, EnablePulseLowReg, EP_LOW_AFTER_RESET, EP_MASK, EP_SHIFT, 1);
	if (ret < 0) {
		SM_FERR(d, "fpga_register_write_field(EnablePulseLowReg) failed");
		return ret;
	}
	ret = _step_motor_drv_set_step_period(d, SMOTOR_RESET_STEP_PERIOD_US);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_set_step_period() failed");
		return ret;
	}
	ret = fpga_register_read_field(d, StatusReg, ST_BUSY_MASK, ST_BUSY_SHIFT, &busy);
	if (ret < 0) {
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed");
		return ret;
	}
	if (busy) {
		SM_FERR(d, "Motor is busy");
		return -EACCES;
	}
	SM_FDBG(d, "Done");
	return 0;
}

struct encoder_sample {
	u32 level;
	u32 tc;
};

static void take_sample(struct deviceDescr *d, struct encoder_sample *s)
{
	s->level = fpga_get_current_encoder_value(d);
	s->tc = fpga_get_current_encoder_tc(d);
}

static void log_sample(u32 index, const struct encoder_sample *s)
{
	SM_RAW(SMOTOR_LOG_ERR, "%u:{%u,%u}", index, s->level, s->tc);
}

int _step_motor_drv_homing(struct deviceDescr *d)
{
	struct encoder_sample samples[HOMING_SAMPLES];
	struct encoder_sample s;
	u32 total = 0, silent = 0, phase = 0, i, k;

	SM_FDBG(d, "Start");
	if (d->encoder_working)
		_step_motor_drv_reset_tc(d, 0);

	/* Approach the mechanical stop until the encoder falls silent. */
	for (;;) {
		_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
		_step_motor_drv_move_private(d, HOMING_CHUNK);
		total += HOMING_CHUNK;
		SM_FDBG(d, "Moving back %u (total: %u)", HOMING_CHUNK, total);
		if (d->encoder_working) {
			if (fpga_get_current_encoder_tc(d) == 0)
				silent++;
			else
				silent = 0;
		}
		if (total > HOMING_TRAVEL_LIMIT) {
			SM_FERR(d, "Detect probable encoder problem while going back during homing (%u steps back).",
				total);
			break;
		}
		if (silent == HOMING_SILENT_CHUNKS)
			break;
		if (d->encoder_working)
			_step_motor_drv_reset_tc(d, 0);
	}

	/* Phase search; the phase has 16 values, so more steps mean a stuck register. */
	_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
	for (i = 0; i < HOMING_PHASE_STEPS_MAX; i++) {
		if (fpga_get_current_status_drive(d, &phase) < 0 || phase == 0)
			break;
		_step_motor_drv_move_private(d, 1);
	}
	if (i == HOMING_PHASE_STEPS_MAX)
		SM_FERR(d, "Phase 0 not reached");

	_step_motor_drv_reset_tc(d, 0);
	_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
	for (i = 0; i < HOMING_SAMPLES; i++) {
		_step_motor_drv_move_private(d, 1);
		take_sample(d, &samples[i]);
	}
	d->home_steps = HOMING_SAMPLES;

	if (!d->encoder_working) {
		SM_FERR(d, "Executed homing without encoder!");
		d->steps = 0;
		return 0;
	}
	if (samples[HOMING_SAMPLES - 1].tc != 0 && samples[HOMING_SAMPLES - 1].level == 0) {
		_step_motor_drv_reset_tc(d, 0);
		d->steps = 0;
		SM_FDBG(d, "Done");
		return 0;
	}

	SM_FERR(d, "Homing failed:");
	for (i = 0; i < HOMING_SAMPLES; i++)
		log_sample(i + 1, &samples[i]);
	for (i = HOMING_SAMPLES + 1; i <= HOMING_WINDOW; i++) {
		_step_motor_drv_move_private(d, 1);
		take_sample(d, &s);
		log_sample(i, &s);
	}

	SM_FERR(d, "Try to compensate mechanical tolerance");
	_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
	_step_motor_drv_move_private(d, HOMING_WINDOW);
	_step_motor_drv_reset_tc(d, 0);

	SM_FERR(d, "Homing recovery:");
	_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
	for (k = 1; k <= HOMING_WINDOW; k++) {
		_step_motor_drv_move_private(d, 1);
		take_sample(d, &s);
		log_sample(k, &s);
		if (k % 4 == 2 && s.level == 0 && s.tc != 0) {
			SM_FERR(d, "Home found in step %d", (int)k);
			d->home_steps = k;
			_step_motor_drv_reset_tc(d, 0);
			d->steps = 0;
			return 0;
		}
	}

	SM_FERR(d, "Definetely failed to find home position. Disable encoder and work without it.");
	_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
	_step_motor_drv_move_private(d, HOMING_WINDOW);
	_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
	_step_motor_drv_move_private(d, HOMING_SAMPLES);
	_step_motor_drv_reset_tc(d, 0);
	d->encoder_working = 0;
	d->home_steps = HOMING_SAMPLES;
	d->steps = 0;
	return -EACCES;
}

int _step_motor_drv_steploss_check(struct deviceDescr *d)
{
	u32 level;
	int i, ret;

	SM_FDBG(d, "Start");
	if (!d->encoder_working) {
		SM_FERR(d, "Encoder is not working!");
		return -EACCES;
	}
	level = fpga_get_current_encoder_value(d);
	if (level == 1) {
		SM_FERR(d, "Current encoder value %d is wrong!", (int)level);
		return -EACCES;
	}
	if (d->steps != 0) {
		SM_FERR(d, "Current motor position must be 0 (%d)!", d->steps);
		return -EINVAL;
	}
	for (i = 0; i <= STEPLOSS_SEARCH_MAX; i++) {
		_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
		_step_motor_drv_move_private(d, (u32)i);
		_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
		_step_motor_drv_move_private(d, (u32)i);
		if (fpga_get_current_encoder_value(d) == 1) {
			SM_FDBG(d, "Misalignment step is %d", i);
			d->mechanical_number = (u32)i;
			break;
		}
	}
	ret = _step_motor_drv_homing(d);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_homing() failed!");
		return ret;
	}
	SM_FDBG(d, "Done");
	return 0;
}

void _step_motor_drv_diagnostic(struct deviceDescr *d, s32 start)
{
	u32 saved = fpga_get_current_direction(d);
	s32 i;

	_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
	for (i = start + 1; i <= start + DIAGNOSTIC_SPAN; i++) {
		_step_motor_drv_move_private(d, 1);
		SM_RAW(SMOTOR_LOG_ERR, "D: {%03d, %u, %04u}", i, fpga_get_current_encoder_value(d),
		       fpga_get_current_encoder_tc(d));
	}
	_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
	for (i = start + DIAGNOSTIC_SPAN - 1; i >= start; i--) {
		_step_motor_drv_move_private(d, 1);
		SM_RAW(SMOTOR_LOG_ERR, "D: {%03d, %u, %04u}", i, fpga_get_current_encoder_value(d),
		       fpga_get_current_encoder_tc(d));
	}
	_step_motor_drv_set_direction(d, saved);
}

/* Outcome of checking one step against the encoder pattern. */
enum pattern_result { PATTERN_OK, PATTERN_WRONG, PATTERN_ERROR };

static enum pattern_result check_pattern(struct deviceDescr *d, int forward, s32 pos, u32 level, u32 tc, int *err)
{
	s32 p = pos % ENCODER_PERIOD;

	if (p < 0)
		return PATTERN_OK;
	switch (p) {
	case 0:
		return level == 0 ? PATTERN_OK : PATTERN_WRONG;
	case 3: case 4: case 5: case 6: case 7:
	case 13: case 14: case 15: case 16: case 17:
		return (level == 1 && tc == 0) ? PATTERN_OK : PATTERN_WRONG;
	case 2: case 12:
		if (forward) {
			if (d->last_direction == SMOTOR_DIR_FORWARD && tc == 0)
				return PATTERN_WRONG;
			return _step_motor_drv_reset_tc(d, 1) < 0 ? PATTERN_WRONG : PATTERN_OK;
		}
		*err = _step_motor_drv_reset_tc(d, 1);
		if (*err < 0) {
			SM_ERR(d, "<_step_motor_drv_move_secure> Error while resetting TC (backward,step:%d)", pos);
			return PATTERN_ERROR;
		}
		return PATTERN_OK;
	case 8: case 18:
		if (!forward) {
			if (d->last_direction == SMOTOR_DIR_BACKWARD && tc == 0)
				return PATTERN_WRONG;
			return _step_motor_drv_reset_tc(d, 1) < 0 ? PATTERN_WRONG : PATTERN_OK;
		}
		*err = _step_motor_drv_reset_tc(d, 1);
		if (*err < 0) {
			SM_ERR(d, "<_step_motor_drv_move_secure> Error while resetting TC (forward, step:%d)", pos);
			return PATTERN_ERROR;
		}
		return PATTERN_OK;
	default:
		return PATTERN_OK;
	}
}

int _step_motor_drv_move_secure(struct deviceDescr *d, u32 steps)
{
	u32 dir = fpga_get_current_direction(d);
	s32 sign = dir ? 1 : -1;
	s64 target64 = (s64)d->steps + (s64)sign * (s64)steps;
	s32 target;
	int count = 0;

	SM_FDBG(d, "initial direction: %u and step_to_reach: %lld", dir, (long long)target64);
	if (target64 < 0) {
		SM_FDBG(d, "Avoiding go back more than mechanical stop (new steps = %d)", d->steps);
		target64 = 0;
	}
	if (target64 > S32_MAX)
		target64 = S32_MAX;
	target = (s32)target64;
	SM_FDBG(d, "Moving to step %u", (u32)target);
	if (d->steps == target) {
		SM_FDBG(d, "In right position!");
		return 0;
	}
	if (fpga_get_current_status_wrong_parameters(d)) {
		SM_FERR(d, "Something wrong in parameters!");
		return -EINVAL;
	}
	fpga_clear_irq_status(d);

	while (d->steps != target) {
		struct encoder_sample s;
		enum pattern_result pr;
		s32 pos;
		int err = 0;

		if (_step_motor_drv_move_private(d, 1) != 1) {
			SM_FERR(d, "Failed driving motor");
			return -EACCES;
		}
		pos = d->steps + sign;
		SM_FDBG(d, "Position: %d, initial_direction: %d", pos, (int)dir);
		take_sample(d, &s);
		pr = check_pattern(d, dir != 0, pos, s.level, s.tc, &err);
		if (pr == PATTERN_ERROR)
			return err;
		if (pr == PATTERN_WRONG) {
			s32 p = pos % ENCODER_PERIOD;

			if (dir)
				SM_FERR(d, "Wrong motor state (forward, step:%d, ecv:%u, tc:%u)", pos, s.level, s.tc);
			else if (p == 0 || p == 8 || p == 18)
				SM_FERR(d, "Wrong motor state (backward, step:%d, ecv:%u, tc:%u)", pos, s.level, s.tc);
			else
				SM_FERR(d, "Wrong motor state (backward,step:%d,ecv:%u,tc:%u)", pos, s.level, s.tc);
			_step_motor_drv_diagnostic(d, pos);
			d->focus_error_detected++;
			return count;
		}
		SM_FDBG(d, "current_steps_from_homing: %d, result: %d, initial_direction: %u ", d->steps, 1, dir);
		d->last_direction = dir;
		d->steps = pos;
		count++;
		SM_FDBG(d, "Current %d - Done %d", d->steps, count);
	}
	return count;
}

int _step_motor_drv_move_secure_with_retry(struct deviceDescr *d, u32 steps)
{
	u32 dir;
	s64 target;
	u32 n = steps;
	u32 attempt;

	if (steps == 0) {
		SM_FDBG(d, "Done: no need to move (steps=%u, nRetries=%u)", steps, SECURE_TRIES);
		return 0;
	}
	dir = fpga_get_current_direction(d);
	target = (s64)d->steps + (dir ? (s64)steps : -(s64)steps);
	if (target < 0) {
		SM_FDBG(d, "Avoiding go back more than mechanical stop (new steps = %d)", d->steps);
		target = 0;
	}
	if (target > S32_MAX)
		target = S32_MAX;

	for (attempt = 0; attempt < SECURE_TRIES; attempt++) {
		int r = _step_motor_drv_move_secure(d, n);

		if (r >= 0 && (u32)r == n) {
			if (fpga_get_current_direction(d) == SMOTOR_DIR_FORWARD)
				return 0;
			/* Always settle on the target coming from the forward side. */
			SM_FDBG(d, "Correction (reach from forward) made");
			_step_motor_drv_move_private(d, 1);
			_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
			_step_motor_drv_move_private(d, 1);
			_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
			return 0;
		}
		SM_FERR(d, "_step_motor_drv_move_secure() failed step %d (%u retries)!", (int)attempt, SECURE_TRIES);
		_step_motor_drv_homing(d);
		_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
		n = (u32)target;
	}
	SM_FERR(d, "Failed while try to move motor using encoder!");
	d->encoder_working = 0;
	return -EACCES;
}

/* ---- Self-test ------------------------------------------------------- */

int _step_motor_drv_encoder_test(struct deviceDescr *d)
{
	int ret;

	_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
	if (_step_motor_drv_move_secure(d, SELFTEST_ENCODER_MOVE) != (int)SELFTEST_ENCODER_MOVE) {
		SM_FERR(d, "_step_motor_drv_move_secure() failed!");
		return -EACCES;
	}
	ret = _step_motor_drv_homing(d);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_homing() failed!");
		return ret;
	}
	return 0;
}

int _step_motor_drv_test_thread_entry_point(void *data)
{
	struct deviceDescr *d = data;
	int ret;

	WRITE_ONCE(d->test_running, 1u);
	d->ops->lock(d);
	if (!d->encoder_working) {
		d->ops->unlock(d);
		WRITE_ONCE(d->test_running, 0u);
		SM_FERR(d, "Motor test failed");
		return 0;
	}
	d->test_holds_lock = 1;
	_step_motor_drv_reset(d);
	_step_motor_drv_set_step_period(d, SMOTOR_RESET_STEP_PERIOD_US);
	ret = _step_motor_drv_homing(d);
	if (ret == 0 && (d->test_run == -1 || d->test_run % SELFTEST_RUN_EVERY == 0))
		ret = _step_motor_drv_encoder_test(d);
	if (ret < 0)
		d->encoder_working = 0;
	d->test_holds_lock = 0;
	d->ops->unlock(d);
	WRITE_ONCE(d->test_running, 0u);
	if (ret < 0)
		SM_FERR(d, "Motor test failed");
	return 0;
}

int _step_motor_drv_test(struct deviceDescr *d, s32 run)
{
	u32 polls = 0;
	int ret;

	/* Wait for a running test before touching what it reads. */
	while (READ_ONCE(d->test_running) && polls < SELFTEST_WAIT_POLLS) {
		d->ops->sleep_range(d, EOM_POLL_US, EOM_POLL_US);
		polls++;
	}
	if (READ_ONCE(d->test_running)) {
		SM_FERR(d, "Waited too much... exiting.");
		return -EACCES;
	}
	d->test_run = run;
	WRITE_ONCE(d->test_starts, d->test_starts + 1);
	d->ops->stop_test_thread(d);
	ret = d->ops->start_test_thread(d);
	if (ret < 0) {
		SM_ERR(d, "<_step_motor_drv_start_test_thread> Error in kthread_create");
		return ret;
	}
	return 0;
}

/* ---- Character device ------------------------------------------------ */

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

int smotor_open_reserve(struct deviceDescr *d)
{
	int left = atomic_dec_if_positive(&d->open_available);

	if (left < 0) {
		SM_ERR(d, "<deviceOpen> Failed device reservation (atomic_dec_and_test)!");
		return -EBUSY;
	}
	if (left == 0)
		SM_DBG(d, "<deviceOpen> No more instance available!");
	smotor_get(d);
	return 0;
}

void smotor_open_release(struct deviceDescr *d)
{
	atomic_inc(&d->open_available);
	smotor_put(d);
}

int smotor_fill_status(struct deviceDescr *d, struct smotor_status *st)
{
	u32 s = 0;
	int ret;

	memset(st, 0, sizeof(*st));
	ret = fpga_register_read(d, StatusReg, &s);
	if (ret != 0)
		return ret;
	st->wrong_parameters = (s >> 31) & 1u;
	st->busy = (s >> 30) & 1u;
	st->status_bit29 = (s >> 29) & 1u;
	st->phase = (s >> 25) & 0xFu;
	st->status_low = s & 0xFFFFu;
	st->status_bit29_copy = (s >> 29) & 1u;
	st->status_high = s >> 12;
	st->steps = d->steps;
	st->home_steps = d->home_steps;
	st->mechanical_number = d->mechanical_number;
	st->focus_error_detected = (u16)d->focus_error_detected;
	st->irq_status = (s >> 24) & 1u;
	st->status_bit23 = (s >> 23) & 1u;
	st->status_bits12_22 = (s >> 12) & 0x7FFu;
	st->encoder_value = (u8)fpga_get_current_encoder_value(d);
	st->encoder_tc = (u8)fpga_get_current_encoder_tc(d);
	st->encoder_working = d->encoder_working ? 1 : 0;
	if (READ_ONCE(d->test_starts) == 0)
		st->test_state = 0;
	else
		st->test_state = READ_ONCE(d->test_running) ? 1 : 2;
	return 0;
}

#define IOCTL_ERR(d, fmt, ...) SM_ERR(d, "<deviceUnlockedIoctl> " fmt, ##__VA_ARGS__)

long smotor_ioctl(struct deviceDescr *d, unsigned int cmd, unsigned long arg)
{
	const char *fail;
	u32 value = 0;
	int ret;

	if (d->removed) {
		IOCTL_ERR(d, "Device removed!");
		return -ENODEV;
	}
	switch (cmd) {
	case SMOTOR_IOCTL_GET_STATUS: {
		struct smotor_status st;

		if (smotor_fill_status(d, &st) != 0) {
			IOCTL_ERR(d, "fpga_register_read(StatusReg) failed!");
			return -EIO;
		}
		if (d->ops->to_user(d, arg, &st, sizeof(st))) {
			IOCTL_ERR(d, "copy_to_user() error!");
			return -EACCES;
		}
		return 0;
	}
	case SMOTOR_IOCTL_GET_MOVES_AND_RESET:
		value = d->moves;
		if (d->ops->to_user(d, arg, &value, sizeof(value))) {
			IOCTL_ERR(d, "copy_to_user() error!");
			return -EACCES;
		}
		d->moves = 0;
		return 0;
	case SMOTOR_IOCTL_SET_DIRECTION:
	case SMOTOR_IOCTL_SET_STEP_PERIOD:
	case SMOTOR_IOCTL_SET_MOVE:
	case SMOTOR_IOCTL_SET_MOVE_SECURE:
	case SMOTOR_IOCTL_SET_RESET:
	case SMOTOR_IOCTL_SET_HOMING:
	case SMOTOR_IOCTL_SET_RESET_TC:
	case SMOTOR_IOCTL_SET_CAPTURE_POS:
	case SMOTOR_IOCTL_SET_CAPTURE_NEG:
	case SMOTOR_IOCTL_SET_TSTABLE:
	case SMOTOR_IOCTL_SET_RESET_STEPS:
	case SMOTOR_IOCTL_SET_MECH_CHECK:
		break;
	default:
		IOCTL_ERR(d, "Command unknown (cmd:%d)!", (int)cmd);
		return -ENOIOCTLCMD;
	}

	if (d->ops->from_user(d, &value, arg, sizeof(value))) {
		IOCTL_ERR(d, "copy_from_user() error!");
		return -EACCES;
	}

	switch (cmd) {
	case SMOTOR_IOCTL_SET_DIRECTION:
		fail = "Failed while setting direction!";
		ret = _step_motor_drv_set_direction(d, value);
		break;
	case SMOTOR_IOCTL_SET_STEP_PERIOD:
		fail = "Failed while setting step period!";
		ret = _step_motor_drv_set_step_period(d, value);
		break;
	case SMOTOR_IOCTL_SET_MOVE:
		fail = "Failed while run motor!";
		ret = _step_motor_drv_move(d, value);
		break;
	case SMOTOR_IOCTL_SET_MOVE_SECURE:
		fail = "_step_motor_drv_move_secure_with_retry() failed!";
		ret = _step_motor_drv_move_secure_with_retry(d, value);
		break;
	case SMOTOR_IOCTL_SET_RESET:
		fail = "Failed while reset motor!";
		ret = value == 1 ? _step_motor_drv_reset(d) : -EINVAL;
		break;
	case SMOTOR_IOCTL_SET_HOMING:
		fail = "Failed while homing motor!";
		ret = value == 1 ? _step_motor_drv_homing(d) : -EINVAL;
		break;
	case SMOTOR_IOCTL_SET_RESET_TC:
		fail = "Failed while reset transition counter!";
		ret = value == 1 ? _step_motor_drv_reset_tc(d, 1) : -EINVAL;
		break;
	case SMOTOR_IOCTL_SET_CAPTURE_POS:
		fail = "Failed while setting capture pos!";
		ret = _step_motor_drv_set_capture_pos(d, value);
		break;
	case SMOTOR_IOCTL_SET_CAPTURE_NEG:
		fail = "Failed while setting capture neg!";
		ret = _step_motor_drv_set_capture_neg(d, value);
		break;
	case SMOTOR_IOCTL_SET_TSTABLE:
		fail = "Failed while setting TStable!";
		ret = _step_motor_drv_set_tstable(d, value);
		break;
	case SMOTOR_IOCTL_SET_RESET_STEPS:
		fail = "Failed while reset motor!";
		ret = -EINVAL;
		if (value == 1) {
			d->steps = 0;
			ret = 0;
		}
		break;
	default: /* SMOTOR_IOCTL_SET_MECH_CHECK */
		fail = "Failed while executing step loss test!";
		ret = value == 1 ? _step_motor_drv_steploss_check(d) : -EINVAL;
		break;
	}
	if (ret < 0) {
		IOCTL_ERR(d, "%s", fail);
		return -EIO;
	}
	return 0;
}

/* ---- Sysfs ----------------------------------------------------------- */

/*
 * Decimal text as the kernel's number parsers take it: optional sign, digits,
 * one optional trailing newline; nothing else, and no overflow of 64 bits.
 */
int smotor_parse_decimal(const char *buf, size_t count, u64 *value, int *negative)
{
	size_t i = 0;
	u64 v = 0;
	int neg = 0;

	if (count > 0 && buf[count - 1] == '\n')
		count--;
	if (i < count && (buf[i] == '+' || buf[i] == '-')) {
		neg = buf[i] == '-';
		i++;
	}
	if (i == count)
		return -EINVAL;
	for (; i < count; i++) {
		u32 digit;

		if (buf[i] < '0' || buf[i] > '9')
			return -EINVAL;
		digit = (u32)(buf[i] - '0');
		if (v > (~0ull - digit) / 10)
			return -ERANGE;
		v = v * 10 + digit;
	}
	*value = v;
	if (negative)
		*negative = neg;
	else if (neg)
		return -EINVAL;
	return 0;
}

/* The written text without its last character, compared over at most the keyword's length. */
int smotor_keyword_match(const char *buf, size_t count, const char *keyword)
{
	size_t n;

	if (count == 0)
		return 0;
	n = count - 1;
	if (n > strlen(keyword))
		return 0;
	return strncmp(buf, keyword, n) == 0;
}

ssize_t sysfs_motor_status_get(struct deviceDescr *d, char *buf)
{
	u32 v = 0;
	int ret = fpga_register_read(d, StatusReg, &v);

	if (ret < 0) {
		SM_FERR(d, "fpga_register_read(StatusReg) failed");
		return ret;
	}
	return snprintf(buf, PAGE_SIZE, "0x%08X\n", v);
}

ssize_t sysfs_motor_direction_get(struct deviceDescr *d, char *buf)
{
	u32 v = 0;
	int ret = fpga_register_read_field(d, ControlReg, CR_DIRECTION_MASK, CR_DIRECTION_SHIFT, &v);

	if (ret < 0) {
		SM_FERR(d, "fpga_register_read_field(ControlReg) failed");
		return ret;
	}
	return snprintf(buf, PAGE_SIZE, "%s\n", v ? "forward" : "backward");
}

ssize_t sysfs_motor_direction_set(struct deviceDescr *d, const char *buf, size_t count)
{
	u32 dir;
	int ret;

	if (smotor_keyword_match(buf, count, "forward")) {
		dir = SMOTOR_DIR_FORWARD;
	} else if (smotor_keyword_match(buf, count, "backward")) {
		dir = SMOTOR_DIR_BACKWARD;
	} else {
		SM_FERR(d, "Input parameter not valid!");
		return -EINVAL;
	}
	ret = _step_motor_drv_set_direction(d, dir);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_set_direction() failed");
		return ret;
	}
	return (ssize_t)count;
}

ssize_t sysfs_motor_step_period_get(struct deviceDescr *d, char *buf)
{
	u32 v = 0;
	int ret = fpga_register_read_field(d, StepPeriodReg, SP_PERIOD_MASK, SP_PERIOD_SHIFT, &v);

	if (ret < 0) {
		SM_FERR(d, "fpga_register_read_field(StepPeriodReg) failed");
		return ret;
	}
	return snprintf(buf, PAGE_SIZE, "%u\n", v);
}

ssize_t sysfs_motor_step_period_set(struct deviceDescr *d, const char *buf, size_t count)
{
	u64 v;
	int ret;

	if (smotor_parse_decimal(buf, count, &v, NULL) < 0) {
		SM_FERR(d, "Input parameter not valid!");
		return -EINVAL;
	}
	ret = _step_motor_drv_set_step_period(d, (u32)v);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_set_step_period() failed");
		return ret;
	}
	return (ssize_t)count;
}

ssize_t sysfs_motor_steps_get(struct deviceDescr *d, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", d->steps);
}

ssize_t sysfs_motor_home_steps_get(struct deviceDescr *d, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", d->home_steps);
}

ssize_t sysfs_motor_phase_get(struct deviceDescr *d, char *buf)
{
	u32 v = 0;
	int ret = fpga_register_read_field(d, StatusReg, ST_PHASE_MASK, ST_PHASE_SHIFT, &v);

	if (ret < 0) {
		SM_FERR(d, "fpga_register_read_field(StatusReg) failed");
		return ret;
	}
	return snprintf(buf, PAGE_SIZE, "%u\n", v);
}

ssize_t sysfs_motor_mechanical_number_get(struct deviceDescr *d, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", d->mechanical_number);
}

ssize_t sysfs_motor_encoder_working_get(struct deviceDescr *d, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", d->encoder_working);
}

ssize_t sysfs_motor_focus_error_detected_get(struct deviceDescr *d, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", d->focus_error_detected);
}

ssize_t sysfs_motor_focus_error_before_warning_get(struct deviceDescr *d, char *buf)
{
	(void)d;
	return snprintf(buf, PAGE_SIZE, "%d\n", SMOTOR_FOCUS_ERROR_BEFORE_WARNING);
}

ssize_t sysfs_motor_test_set(struct deviceDescr *d, const char *buf, size_t count)
{
	s32 run;
	u64 v;
	int neg = 0;
	int ret;

	if (smotor_keyword_match(buf, count, "on")) {
		run = -1;
	} else {
		if (smotor_parse_decimal(buf, count, &v, &neg) < 0 || v > (u64)S32_MAX) {
			SM_FERR(d, "Input parameter not valid!");
			return -EINVAL;
		}
		if (neg && v != 0) {
			SM_FERR(d, "Parameter must be positive");
			return -EINVAL;
		}
		run = (s32)v;
	}
	ret = _step_motor_drv_test(d, run);
	if (ret < 0) {
		SM_FERR(d, "Failed motor test!");
		return ret;
	}
	return (ssize_t)count;
}

/* Stores that take "1" and run one operation. */
static ssize_t store_one(struct deviceDescr *d, const char *fn, const char *fail, const char *buf, size_t count,
			 int (*op)(struct deviceDescr *d))
{
	u64 v;
	int ret;

	if (smotor_parse_decimal(buf, count, &v, NULL) < 0 || v != 1) {
		SM_ERR(d, "<%s> Input parameter not valid!", fn);
		return -EINVAL;
	}
	ret = op(d);
	if (ret < 0) {
		SM_ERR(d, "<%s> %s", fn, fail);
		return ret;
	}
	return (ssize_t)count;
}

ssize_t sysfs_motor_reset(struct deviceDescr *d, const char *buf, size_t count)
{
	return store_one(d, __func__, "_step_motor_drv_reset() failed", buf, count, _step_motor_drv_reset);
}

ssize_t sysfs_motor_homing(struct deviceDescr *d, const char *buf, size_t count)
{
	return store_one(d, __func__, "_step_motor_drv_homing() failed", buf, count, _step_motor_drv_homing);
}

ssize_t sysfs_motor_check_steps(struct deviceDescr *d, const char *buf, size_t count)
{
	return store_one(d, __func__, "_step_motor_drv_steploss_check() failed", buf, count,
			 _step_motor_drv_steploss_check);
}

ssize_t sysfs_motor_move(struct deviceDescr *d, const char *buf, size_t count)
{
	u64 v;
	int ret;

	if (smotor_parse_decimal(buf, count, &v, NULL) < 0) {
		SM_FERR(d, "Input parameter not valid!");
		return -EINVAL;
	}
	ret = _step_motor_drv_move(d, (u32)v);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_move() failed");
		return ret;
	}
	return (ssize_t)count;
}

ssize_t sysfs_motor_move_secure(struct deviceDescr *d, const char *buf, size_t count)
{
	u64 v;

	if (smotor_parse_decimal(buf, count, &v, NULL) < 0) {
		SM_FERR(d, "Input parameter not valid!");
		return -EINVAL;
	}
	if (_step_motor_drv_move_secure_with_retry(d, (u32)v) < 0) {
		SM_FERR(d, "_step_motor_drv_move_secure_with_retry() failed!");
		return -EACCES;
	}
	return (ssize_t)count;
}
