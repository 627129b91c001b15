// SPDX-License-Identifier: GPL-2.0
/*
 * Focus stepper motor logic: the text handling of the sysfs files.
 */
#include "torvane_internal.h"

/*
 * Decimal text as the kernel's number parsers take it: optional sign, digits,
 * one optional trailing newline; nothing else, and no overflow of 64 bits.
 */
int smotor_parse_decimal(const char *buf, size_t count, u64 *value, int *negative)
{
	size_t i = 0;
	u64 v = 0;
	int neg = 0;

	// Only one newline is removed: "5\n" parses as 5, while "5\n\n" fails in the digit loop.
	if (count > 0 && buf[count - 1] == '\n')
		count--;
	if (i < count && (buf[i] == '+' || buf[i] == '-')) {
		neg = buf[i] == '-';
		i++;
	}
	// Catches empty text, a lone newline and a sign without digits.
	if (i == count)
		return -EINVAL;
	for (; i < count; i++) {
		u32 digit;

		if (buf[i] < '0' || buf[i] > '9')
			return -EINVAL;
		digit = (u32)(buf[i] - '0');
		// Tests for overflow before multiplying, as the product itself would wrap. With v at
		// 1844674407370955161, digit 5 still fits and gives the largest u64; digit 6 lowers the
		// limit to 1844674407370955160 and is refused.
		if (v > (~0ull - digit) / 10)
			return -ERANGE;
		v = v * 10 + digit;
	}
	*value = v;
	// A caller that passes NULL for negative has any minus sign refused, even "-0"; one that
	// passes a pointer gets the magnitude and must judge the sign itself.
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
	// A shell's echo ends the text with a newline, which is the character dropped here. Since only
	// n characters are compared, the start of a keyword is enough: "f\n" gives n = 1 and matches
	// "forward".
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
	// Gives 11 characters: "0x", eight digits and the newline.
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
	// Reporting the full count tells the writer that all its text was taken; a smaller number
	// would invite it to write the rest again.
	return (ssize_t)count;
}

// Shows the register field rather than the cached d->step_period, so it can fail where the getters
// that print descriptor members cannot.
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
	// Printed as signed, unlike home_steps, and taken from the descriptor without a register
	// access.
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
		// The self-test thread takes -1 as a request for the encoder move whatever the run number.
		run = -1;
	} else {
		// The upper bound keeps the later cast to s32 from going negative, so no number can pass
		// for the -1 of "on".
		if (smotor_parse_decimal(buf, count, &v, &neg) < 0 || v > (u64)S32_MAX) {
			SM_FERR(d, "Input parameter not valid!");
			return -EINVAL;
		}
		// The parser returns "-4" as 4 with neg set, so the sign is refused here; "-0" passes as
		// run 0.
		if (neg && v != 0) {
			SM_FERR(d, "Parameter must be positive");
			return -EINVAL;
		}
		run = (s32)v;
	}
	// Success means the thread was started, not that the motor passed; a failed test shows later
	// as encoder_working 0.
	ret = _step_motor_drv_test(d, run);
	if (ret < 0) {
		SM_FERR(d, "Failed motor test!");
		return ret;
	}
	return (ssize_t)count;
}

/* Stores that take "1" and run one operation. */
static ssize_t smotor_store_one(struct deviceDescr *d, const char *fn, const char *fail, const char *buf, size_t count,
			 int (*op)(struct deviceDescr *d))
{
	u64 v;
	int ret;

	// The value is compared, not the text, so "+1" and "01" also count as 1. Anything else is
	// refused before op runs.
	if (smotor_parse_decimal(buf, count, &v, NULL) < 0 || v != 1) {
		SM_ERR(d, "<%s> Input parameter not valid!", fn);
		return -EINVAL;
	}
	ret = op(d);
	// Only a negative result is a failure; a positive one from op is dropped and the writer still
	// gets its count.
	if (ret < 0) {
		SM_ERR(d, "<%s> %s", fn, fail);
		return ret;
	}
	return (ssize_t)count;
}

ssize_t sysfs_motor_reset(struct deviceDescr *d, const char *buf, size_t count)
{
	// __func__ is expanded here rather than in the helper, so the log line names this store.
	return smotor_store_one(d, __func__, "_step_motor_drv_reset() failed", buf, count, _step_motor_drv_reset);
}

ssize_t sysfs_motor_homing(struct deviceDescr *d, const char *buf, size_t count)
{
	return smotor_store_one(d, __func__, "_step_motor_drv_homing() failed", buf, count, _step_motor_drv_homing);
}

ssize_t sysfs_motor_check_steps(struct deviceDescr *d, const char *buf, size_t count)
{
	return smotor_store_one(d, __func__, "_step_motor_drv_steploss_check() failed", buf, count,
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
	// A result of 0 or more is success and is not passed on, because the writer expects the number
	// of bytes taken.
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
	// Every failure becomes -EACCES here, whereas sysfs_motor_move passes the original error on.
	if (_step_motor_drv_move_secure_with_retry(d, (u32)v) < 0) {
		SM_FERR(d, "_step_motor_drv_move_secure_with_retry() failed!");
		return -EACCES;
	}
	return (ssize_t)count;
}

