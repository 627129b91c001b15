// SPDX-License-Identifier: GPL-2.0
/*
 * Focus stepper motor logic: chunked moves, reset, homing, step-loss check, encoder-verified moves and their diagnostic.
 */
#include "torvane_internal.h"

/* Ten times the nominal travel time; 64 bits so large requests cannot wrap. */
u64 smotor_motion_timeout_us(u32 steps, u32 step_period)
{
	return 10ull * (u64)steps * (u64)step_period;
}

// Polls the irq status until the move has ended. The sum t counts only the minimum sleep of each
// round, so the real wait can be longer than the limit. With 10 steps at a period of 1000 us the
// limit is 10 * 10 * 1000 = 100000 us.
static int _step_motor_drv_wait_end_of_motion(struct deviceDescr *d, u32 steps)
{
	u64 limit = smotor_motion_timeout_us(steps, d->step_period);
	u64 t = 0;

	for (;;) {
		// Tested before the first sleep, so a move that is already over costs no delay. An irq
		// status left from an earlier move would end the wait too soon, which is why callers clear
		// it.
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
	// Ordinary callers have this flag at 0 and keep the lock for their whole sequence.
	if (!d->test_holds_lock)
		return;
	// Must be cleared before the lock is given up. Another caller moving the motor in the gap
	// would otherwise see the flag and release the lock in the middle of its own sequence.
	d->test_holds_lock = 0;
	d->ops->unlock(d);
	d->ops->sleep_range(d, TEST_YIELD_US, TEST_YIELD_MAX_US);
	d->ops->lock(d);
	d->test_holds_lock = 1;
}

// Drives one chunk and returns its size, 0 for an empty request or a negative error. With
// max_num_steps at 100, a request for 250 steps takes three calls from _step_motor_drv_move(),
// which return 100, 100 and 50. The position d->steps is left to the callers.
int _step_motor_drv_move_private(struct deviceDescr *d, u32 steps)
{
	u32 chunk;
	int ret;

	if (steps == 0)
		return 0;
	chunk = steps < d->max_num_steps ? steps : d->max_num_steps;
	// Reached when max_num_steps is 0. Returning 0 instead would keep the loop in
	// _step_motor_drv_move() running forever.
	if (chunk == 0)
		return -EINVAL;
	// The step count has to be in the register before the start bit sets the motor off.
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
	// Clearing the status and counting the chunk come before the yield, so whoever gets the lock
	// next finds the move closed.
	fpga_clear_irq_status(d);
	// Adds up driven steps whatever their direction, unlike the signed position in d->steps.
	d->moves += chunk;
	smotor_test_yield(d);
	return (int)chunk;
}

// Moves by the given number of steps in the current direction without checking the encoder. Unlike
// the secure move it does not stop at 0: from position 5, 8 steps backward lead to -3.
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
	// A stale irq status would make the first chunk look finished at once.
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

	// Direction is kept in the register and not in the descriptor, so it is read back to decide
	// the sign of the position change.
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

// Zeroes the encoder's transition counter. With check set and a working encoder the counter is
// read back, and -EINVAL is returned if it is not 0. Reset and homing skip that test.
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

// Brings registers and descriptor to a known state and succeeds only if the motor is idle
// afterwards. The position becomes 0 wherever the motor stands, so homing is needed to tie it to
// the mechanics.
int _step_motor_drv_reset(struct deviceDescr *d)
{
	u32 busy = 0;
	int ret;

	SM_FDBG(d, "Start");
	d->steps = 0;
	d->focus_error_detected = 0;
	d->step_period = 0;
	// Once a self-test has been started, a reset no longer turns a disabled encoder back on.
	if (READ_ONCE(d->test_starts) == 0)
		d->encoder_working = 1;

	// The reset bit is raised and then lowered, which makes a pulse.
	ret = fpga_register_write_field(d, ControlReg, 1, CR_RESET_MASK, CR_RESET_SHIFT, 1);
	if (ret >= 0)
		ret = fpga_register_write_field(d, ControlReg, 0, CR_RESET_MASK, CR_RESET_SHIFT, 1);
	if (ret < 0) {
		SM_FERR(d, "fpga_register_write_field(ControlReg) failed");
		return ret;
	}
	fpga_clear_irq_status(d);

	// Writes the whole register, so the capture fields set further down have to come after it.
	ret = fpga_register_write(d, ControlReg, 1);
	if (ret != 0) {
		// A positive result is only logged, while a negative one ends the reset.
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
	// Replaces the 0 written to StepPeriodReg above with a usable period.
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

// Encoder reading after a step: the signal level and the transitions counted since the last
// counter reset.
struct smotor_encoder_sample {
	u32 level;
	u32 tc;
};

static void smotor_take_sample(struct deviceDescr *d, struct smotor_encoder_sample *s)
{
	s->level = fpga_get_current_encoder_value(d);
	s->tc = fpga_get_current_encoder_tc(d);
}

static void smotor_log_sample(u32 index, const struct smotor_encoder_sample *s)
{
	SM_RAW(SMOTOR_LOG_ERR, "%u:{%u,%u}", index, s->level, s->tc);
}

// Finds the zero position in three stages: back to the mechanical stop, further back to phase 0,
// then HOMING_SAMPLES steps forward, where the encoder must show home. If it does not, a wider
// window is searched. When that fails too, the encoder is switched off and -EACCES returned, yet
// the position is still set to 0 at the default place.
int _step_motor_drv_homing(struct deviceDescr *d)
{
	struct smotor_encoder_sample samples[HOMING_SAMPLES];
	struct smotor_encoder_sample s;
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
		// Without a working encoder silent stays 0, so the approach ends only at the travel limit.
		if (d->encoder_working) {
			// The counter is reset before each chunk, so 0 means that this chunk caused no
			// transition. Only consecutive silent chunks count, and one transition starts the
			// count again.
			if (fpga_get_current_encoder_tc(d) == 0)
				silent++;
			else
				silent = 0;
		}
		// Not treated as a failure here; the phase search goes on from wherever the motor stands.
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
	// Each step is recorded so that the whole run can be logged if the last sample is not the home
	// pattern.
	for (i = 0; i < HOMING_SAMPLES; i++) {
		_step_motor_drv_move_private(d, 1);
		smotor_take_sample(d, &samples[i]);
	}
	d->home_steps = HOMING_SAMPLES;

	if (!d->encoder_working) {
		SM_FERR(d, "Executed homing without encoder!");
		d->steps = 0;
		return 0;
	}
	// Home needs a low level together with at least one transition. A low level alone could also
	// come from an encoder that never changed.
	if (samples[HOMING_SAMPLES - 1].tc != 0 && samples[HOMING_SAMPLES - 1].level == 0) {
		_step_motor_drv_reset_tc(d, 0);
		d->steps = 0;
		SM_FDBG(d, "Done");
		return 0;
	}

	SM_FERR(d, "Homing failed:");
	for (i = 0; i < HOMING_SAMPLES; i++)
		smotor_log_sample(i + 1, &samples[i]);
	// Carries on from the samples already taken, so the motor ends exactly HOMING_WINDOW steps
	// from the phase search's end point.
	for (i = HOMING_SAMPLES + 1; i <= HOMING_WINDOW; i++) {
		_step_motor_drv_move_private(d, 1);
		smotor_take_sample(d, &s);
		smotor_log_sample(i, &s);
	}

	SM_FERR(d, "Try to compensate mechanical tolerance");
	_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
	// Goes back over the whole window, so the second search starts where the first one did.
	_step_motor_drv_move_private(d, HOMING_WINDOW);
	_step_motor_drv_reset_tc(d, 0);

	SM_FERR(d, "Homing recovery:");
	_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
	for (k = 1; k <= HOMING_WINDOW; k++) {
		_step_motor_drv_move_private(d, 1);
		smotor_take_sample(d, &s);
		smotor_log_sample(k, &s);
		// Accepts only every fourth step, that is 2, 6, 10 and so on. At k = 6 the remainder is 2,
		// and a low level after a transition makes it home.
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
	// Return to the start of the window and go forward to the place where a normal homing would
	// have ended.
	_step_motor_drv_move_private(d, HOMING_WINDOW);
	_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
	_step_motor_drv_move_private(d, HOMING_SAMPLES);
	_step_motor_drv_reset_tc(d, 0);
	// Later moves can still use the position, but _step_motor_drv_steploss_check() refuses to run
	// until a reset turns the encoder on again.
	d->encoder_working = 0;
	d->home_steps = HOMING_SAMPLES;
	d->steps = 0;
	return -EACCES;
}

// Measures how far the motor can go back and forth before it misses its starting point. It needs a
// working encoder, a level other than 1 and position 0, and it homes the motor at the end whether
// or not a misalignment was found.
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
	// Round i goes i steps back and i steps forward, so the motor should be where it was, with the
	// level still low. If the level reads 1 after round 3, mechanical_number becomes 3. Round 0
	// does not move and just reads the level.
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
	// The search may have shifted the motor while d->steps stayed at 0, so the zero position has
	// to be found anew.
	ret = _step_motor_drv_homing(d);
	if (ret < 0) {
		SM_FERR(d, "_step_motor_drv_homing() failed!");
		return ret;
	}
	SM_FDBG(d, "Done");
	return 0;
}

// Logs the encoder around a suspicious position by stepping forward over DIAGNOSTIC_SPAN and back
// again. The net movement is zero, and d->steps is not changed. With start at 10 and a span of 5,
// the log shows 11 to 15 and then 14 down to 10.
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
	// The secure move that called this relies on the direction it started with.
	_step_motor_drv_set_direction(d, saved);
}

/* Outcome of checking one step against the encoder pattern. */
enum smotor_pattern_result { PATTERN_OK, PATTERN_WRONG, PATTERN_ERROR };

// Compares one step with the repeating encoder pattern. A wrong pattern lets the caller log a
// diagnostic and try again, whereas PATTERN_ERROR passes the failed counter reset on through err.
static enum smotor_pattern_result smotor_check_pattern(struct deviceDescr *d, int forward, s32 pos, u32 level, u32 tc, int *err)
{
	// The C remainder keeps the sign, so a negative position can give a negative p, which is not
	// checked.
	s32 p = pos % ENCODER_PERIOD;

	if (p < 0)
		return PATTERN_OK;
	switch (p) {
	case 0:
		return level == 0 ? PATTERN_OK : PATTERN_WRONG;
	// Inside the high part of the pattern the level must be 1 and the counter still 0, as it was
	// reset at the edge before.
	case 3: case 4: case 5: case 6: case 7:
	case 13: case 14: case 15: case 16: case 17:
		return (level == 1 && tc == 0) ? PATTERN_OK : PATTERN_WRONG;
	// Edge where forward travel enters a high part. Going forward, the counter must have seen a
	// transition, and it is then zeroed for the positions that follow. Going backward, the edge is
	// being left and the counter is only reset.
	case 2: case 12:
		if (forward) {
			// Just after a turn no transition need have been counted yet, so a 0 is accepted if
			// the last good step went the other way.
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
	// Mirror image of 2 and 12: here backward travel enters the high part and forward travel
	// leaves it.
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
	// Positions next to an edge or between the high parts, such as 1 or 9, are not tested.
	default:
		return PATTERN_OK;
	}
}

// Moves one step at a time and checks each against the encoder. It returns the number of good
// steps, which is smaller than requested after a mismatch, or a negative error. The sum is formed
// in 64 bits, so no step count can overflow it before the target is limited.
int _step_motor_drv_move_secure(struct deviceDescr *d, u32 steps)
{
	u32 dir = fpga_get_current_direction(d);
	s32 sign = dir ? 1 : -1;
	s64 target64 = (s64)d->steps + (s64)sign * (s64)steps;
	s32 target;
	int count = 0;

	SM_FDBG(d, "initial direction: %u and step_to_reach: %lld", dir, (long long)target64);
	// Position 0 is the lower end. From 30, going back 50 gives -20, which becomes 0.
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
		struct smotor_encoder_sample s;
		enum smotor_pattern_result pr;
		s32 pos;
		int err = 0;

		if (_step_motor_drv_move_private(d, 1) != 1) {
			SM_FERR(d, "Failed driving motor");
			return -EACCES;
		}
		// Only a proposed position. d->steps takes it over once the pattern fits, so after a
		// mismatch it still holds the last confirmed one.
		pos = d->steps + sign;
		SM_FDBG(d, "Position: %d, initial_direction: %d", pos, (int)dir);
		smotor_take_sample(d, &s);
		pr = smotor_check_pattern(d, dir != 0, pos, s.level, s.tc, &err);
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
			// Runs before the return because it needs the motor where the mismatch occurred, and
			// it brings the motor back there.
			_step_motor_drv_diagnostic(d, pos);
			d->focus_error_detected++;
			return count;
		}
		SM_FDBG(d, "current_steps_from_homing: %d, result: %d, initial_direction: %u ", d->steps, 1, dir);
		// Updated only after a good step, so the check of the first step after a turn still sees
		// the old direction.
		d->last_direction = dir;
		d->steps = pos;
		count++;
		SM_FDBG(d, "Current %d - Done %d", d->steps, count);
	}
	return count;
}

// Repeats a secure move after homing until it completes or SECURE_TRIES attempts are used up. The
// absolute target is worked out once, because homing sets d->steps to 0. From 100, going back 30
// gives target 70: the first try makes 30 steps back, and a retry makes 70 steps forward from
// home.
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

		// A short count means that a step did not match the pattern, so it is handled like a
		// negative result.
		if (r >= 0 && (u32)r == n) {
			if (fpga_get_current_direction(d) == SMOTOR_DIR_FORWARD)
				return 0;
			/* Always settle on the target coming from the forward side. */
			SM_FDBG(d, "Correction (reach from forward) made");
			// One step further back and one forward again leave the motor on the target, so
			// d->steps needs no change. The backward direction is then restored.
			_step_motor_drv_move_private(d, 1);
			_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
			_step_motor_drv_move_private(d, 1);
			_step_motor_drv_set_direction(d, SMOTOR_DIR_BACKWARD);
			return 0;
		}
		SM_FERR(d, "_step_motor_drv_move_secure() failed step %d (%u retries)!", (int)attempt, SECURE_TRIES);
		_step_motor_drv_homing(d);
		_step_motor_drv_set_direction(d, SMOTOR_DIR_FORWARD);
		// After homing the position is 0 and the direction forward, so the target itself is the
		// number of steps to go.
		n = (u32)target;
	}
	SM_FERR(d, "Failed while try to move motor using encoder!");
	// Marks the encoder as unusable. The next homing then skips its encoder checks, and the
	// step-loss check is refused.
	d->encoder_working = 0;
	return -EACCES;
}

