// SPDX-License-Identifier: GPL-2.0
/*
 * Focus stepper motor logic: the self-test thread and its start.
 */
#include "torvane_internal.h"

// Runs the motor self-test in a thread. _step_motor_drv_test() waits a bounded time for a running
// test, stores the run number and starts the thread; the entry point then resets and homes the
// motor under the driver lock and, on some runs, adds the encoder move. test_running marks the
// thread as busy, and a negative result clears encoder_working, which makes a later run end early
// while it stays clear.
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
	// Run -1 forces the encoder move; otherwise only multiples of SELFTEST_RUN_EVERY get it, 0
	// included.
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
	// Stored before the start because the thread reads it.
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

