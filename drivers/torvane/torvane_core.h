/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Focus stepper motor: device descriptor, register map, field operations,
 * motion algorithms and the argument handling of the ioctls and sysfs files.
 * Plain C behind a narrow set of operations (register access, sleep, user
 * copies, self-test thread) so that it runs in the module and in host tests.
 */
#ifndef TORVANE_CORE_H
#define TORVANE_CORE_H

#include "torvane_port.h"
#include "smotor.h"

#ifdef __cplusplus
extern "C" {
#endif

enum smotor_register {
	StatusReg = 0,
	ControlReg,
	StepPeriodReg,
	EnablePulseHighReg,
	EnablePulseLowReg,
	EncoderStatusReg,
	SMOTOR_REGISTER_COUNT
};

#define SMOTOR_DIR_FORWARD 1u
#define SMOTOR_DIR_BACKWARD 0u
#define SMOTOR_RESET_STEP_PERIOD_US 5000u
#define SMOTOR_FOCUS_ERROR_BEFORE_WARNING 5
#define SMOTOR_MAX_STEP_FIELD 4095u    /* 12-bit step count of one move */
#define SMOTOR_MAX_TSTABLE_FIELD 2047u /* 11-bit t-stable */

struct deviceDescr;

/* What the logic needs of its environment. */
struct smotor_ops {
	/* Bus access in region 0: 0 done, negative error, positive warning. */
	int (*read)(struct deviceDescr *d, u32 offset, u32 *value);
	int (*write)(struct deviceDescr *d, u32 offset, u32 value);
	void (*sleep_range)(struct deviceDescr *d, unsigned long min_us, unsigned long max_us);
	/* Copies to and from the caller of an ioctl: 0 done, else failed. */
	unsigned long (*to_user)(struct deviceDescr *d, unsigned long uarg, const void *src, unsigned long n);
	unsigned long (*from_user)(struct deviceDescr *d, void *dst, unsigned long uarg, unsigned long n);
	/* Self-test thread: create and start one running the entry point; stop and forget it. */
	int (*start_test_thread)(struct deviceDescr *d);
	void (*stop_test_thread)(struct deviceDescr *d);
	/* The lock that serialises every register sequence. */
	void (*lock)(struct deviceDescr *d);
	void (*unlock)(struct deviceDescr *d);
	/* Frees the descriptor once its last user has let it go. */
	void (*release)(struct deviceDescr *d);
};

struct deviceDescr {
	char name[32];
	dev_t dev_no;
	struct zentrel_device *bus_device;
	struct cdev *cdev;
	struct device *class_device;
	struct mutex lock;
	u32 reg_offset[SMOTOR_REGISTER_COUNT];
	const char *drive_mode;
	u32 encoder_manager_enable;
	u32 max_enable_pulse_h_us;
	u32 max_enable_pulse_l_us;
	u32 max_num_steps;
	u32 max_step_period_us;
	u32 max_transition_counter;
	u32 max_tstable_us;
	u32 mechanical_number;
	u32 home_steps;
	s32 steps;
	u32 focus_error_detected;
	u32 encoder_working;
	u32 step_period;
	u32 last_direction;
	u32 test_running;
	u32 test_starts;
	u32 moves;
	s32 test_run;
	u32 created;
	atomic_t open_available;
	struct task_struct *test_thread;
	/* Serialises self-test starts; not held while registers are driven. */
	struct mutex test_lock;
	/* Set under the lock while the self-test thread holds it (see smotor_test_yield). */
	u32 test_holds_lock;
	/* The bus device is gone; open files only give their reference back. */
	u32 removed;
	/* The bus binding and every open file hold one reference each. */
	struct kref ref;
	const struct smotor_ops *ops;
	void *priv;
};

/* Log lines: "torvane:<file>:<line>: [smotor0] <operation> text". */
#define SM_LOG(lvl, d, fmt, ...) \
	SMOTOR_LOG(lvl, "%s:%s:%d: [%s] " fmt "\n", SMOTOR_MODNAME, SMOTOR_BASENAME(__FILE__), __LINE__, (d)->name, ##__VA_ARGS__)
#define SM_ERR(d, fmt, ...) SM_LOG(SMOTOR_LOG_ERR, d, fmt, ##__VA_ARGS__)
#define SM_DBG(d, fmt, ...) SM_LOG(SMOTOR_LOG_DBG, d, fmt, ##__VA_ARGS__)
#define SM_FERR(d, fmt, ...) SM_ERR(d, "<%s> " fmt, __func__, ##__VA_ARGS__)
#define SM_FDBG(d, fmt, ...) SM_DBG(d, "<%s> " fmt, __func__, ##__VA_ARGS__)
/* Lines that carry their text directly after the source position. */
#define SM_RAW(lvl, fmt, ...) \
	SMOTOR_LOG(lvl, "%s:%s:%d: " fmt "\n", SMOTOR_MODNAME, SMOTOR_BASENAME(__FILE__), __LINE__, ##__VA_ARGS__)

/* Descriptor set-up: register offsets, counters, limits. */
void smotor_init_descriptor(struct deviceDescr *d, int id, const struct smotor_ops *ops, void *priv);
/* Brings device-tree limits into the ranges of the register fields; logs each change. */
void smotor_check_limits(struct deviceDescr *d);

/* Field access. */
int fpga_register_read_field(struct deviceDescr *d, unsigned int reg, u32 mask, u32 shift, u32 *value);
int fpga_register_write_field(struct deviceDescr *d, unsigned int reg, u32 value, u32 mask, u32 shift, int check);
u32 fpga_get_current_encoder_value(struct deviceDescr *d);
u32 fpga_get_current_encoder_tc(struct deviceDescr *d);

/* Single fields. */
int _step_motor_drv_set_direction(struct deviceDescr *d, u32 direction);
int _step_motor_drv_set_step_period(struct deviceDescr *d, u32 period_us);
int _step_motor_drv_set_capture_pos(struct deviceDescr *d, u32 value);
int _step_motor_drv_set_capture_neg(struct deviceDescr *d, u32 value);
int _step_motor_drv_set_tstable(struct deviceDescr *d, u32 value);

/* Motion. */
u64 smotor_motion_timeout_us(u32 steps, u32 step_period);
int _step_motor_drv_move_private(struct deviceDescr *d, u32 steps);
int _step_motor_drv_move(struct deviceDescr *d, u32 steps);
int _step_motor_drv_reset(struct deviceDescr *d);
int _step_motor_drv_reset_tc(struct deviceDescr *d, int check);
int _step_motor_drv_homing(struct deviceDescr *d);
int _step_motor_drv_steploss_check(struct deviceDescr *d);
int _step_motor_drv_move_secure(struct deviceDescr *d, u32 steps);
int _step_motor_drv_move_secure_with_retry(struct deviceDescr *d, u32 steps);
void _step_motor_drv_diagnostic(struct deviceDescr *d, s32 start);
int _step_motor_drv_encoder_test(struct deviceDescr *d);
int _step_motor_drv_test(struct deviceDescr *d, s32 run);
/* Body of the self-test thread; takes the register lock itself. */
int _step_motor_drv_test_thread_entry_point(void *data);

/* Lifetime: the descriptor is freed through ops->release after the last put. */
void smotor_get(struct deviceDescr *d);
void smotor_put(struct deviceDescr *d);
/* The bus device goes away: later requests fail, the binding's reference is dropped. */
void smotor_detach(struct deviceDescr *d);

/* Character device: an open takes a reservation and a reference, a release gives both back. */
int smotor_open_reserve(struct deviceDescr *d);
void smotor_open_release(struct deviceDescr *d);
int smotor_fill_status(struct deviceDescr *d, struct smotor_status *st);
/* One request; the caller holds the register lock. */
long smotor_ioctl(struct deviceDescr *d, unsigned int cmd, unsigned long arg);

/* Sysfs text parsing. */
int smotor_parse_decimal(const char *buf, size_t count, u64 *value, int *negative);
int smotor_keyword_match(const char *buf, size_t count, const char *keyword);

/* Sysfs handlers; the caller holds the register lock (except for `test`). */
ssize_t sysfs_motor_status_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_direction_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_direction_set(struct deviceDescr *d, const char *buf, size_t count);
ssize_t sysfs_motor_step_period_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_step_period_set(struct deviceDescr *d, const char *buf, size_t count);
ssize_t sysfs_motor_steps_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_home_steps_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_phase_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_mechanical_number_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_encoder_working_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_focus_error_detected_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_focus_error_before_warning_get(struct deviceDescr *d, char *buf);
ssize_t sysfs_motor_test_set(struct deviceDescr *d, const char *buf, size_t count);
ssize_t sysfs_motor_reset(struct deviceDescr *d, const char *buf, size_t count);
ssize_t sysfs_motor_move(struct deviceDescr *d, const char *buf, size_t count);
ssize_t sysfs_motor_move_secure(struct deviceDescr *d, const char *buf, size_t count);
ssize_t sysfs_motor_homing(struct deviceDescr *d, const char *buf, size_t count);
ssize_t sysfs_motor_check_steps(struct deviceDescr *d, const char *buf, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* TORVANE_CORE_H */
