// SPDX-License-Identifier: GPL-2.0
/*
 * Focus stepper motor logic: open reservations, the status record and the ioctl requests.
 */
#include "torvane_internal.h"

// Hands out open slots, builds the status record and carries out the ioctl requests for the motor.
// An open takes one slot from open_available and a reference on the descriptor, and the release
// gives both back. Requests expect the caller to hold d->lock, because they run whole register
// sequences and change plain fields such as steps and moves. The two get requests answer straight
// away, while set requests first fetch one 32-bit value from the user and then pass it to the
// motion functions.
int smotor_open_reserve(struct deviceDescr *d)
{
	int left = atomic_dec_if_positive(&d->open_available);

	// The atomic helper returns the old count minus one and stores nothing if that is negative.
	// With two slots, successive opens see 1, 0 and -1, so the refused one has nothing to give
	// back.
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

// Cuts the register fields out of a single read of StatusReg, so that they describe the same
// moment. If that read fails, the record stays zeroed and the error is returned.
int smotor_fill_status(struct deviceDescr *d, struct smotor_status *st)
{
	u32 s = 0;
	int ret;

	// The ioctl copies the whole structure to user space, so padding must not carry old stack
	// contents.
	memset(st, 0, sizeof(*st));
	ret = fpga_register_read(d, StatusReg, &s);
	if (ret != 0)
		return ret;
	st->wrong_parameters = (s >> 31) & 1u;
	st->busy = (s >> 30) & 1u;
	st->status_bit29 = (s >> 29) & 1u;
	// With s = 0x06000000, bits 25 and 26 are set and the phase is 3.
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
	// 0 means that no self-test was started, 1 that one is running and 2 that the last one has
	// ended.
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
	// The first switch answers the get requests and turns unknown commands away before a value is
	// fetched from the user.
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
		// Cleared only after the copy worked, so a failed request loses no moves.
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
		// Trigger requests act on exactly 1. A value of 0 or 2 gives -EINVAL here, which reaches
		// the user as -EIO.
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
	// Only commands listed in the first switch get here. A new set command needs a case in both
	// switches, or it would start the step-loss check.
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

