// SPDX-License-Identifier: GPL-2.0
/*
 * torvane: focus stepper motor driver on the FPGA bus. Binds to the motor
 * controller, offers it as "/dev/smotor0" and through the sysfs groups
 * "settings" and "actions". The motor logic lives in torvane_core.c; this file
 * is the kernel glue: bus binding, character device, sysfs, self-test thread.
 */
#include <linux/cdev.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/idr.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/property.h>
#include <linux/sched/task.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "zentrel.h"
#include "kcompat.h"
#include "torvane_core.h"

// Binds one motor controller to a character device and two sysfs groups, and supplies the kernel
// operations that the motor logic calls through smotor_kernel_ops. Probe reserves a minor, resets
// the motor, creates the device and only then publishes the descriptor in smotor_idr, where an
// open looks it up. Ioctls and the sysfs files other than test hold d->lock around the motor
// logic, while test_lock guards starting and stopping the self-test thread. Remove stops that
// thread, takes the files and the device away and gives up the binding's hold on the descriptor,
// which open files may still keep alive.
#define SMOTOR_NAME "smotor"

// For failures at a point where there is no usable descriptor to pass to SM_FERR().
#define MOD_ERR(fmt, ...) \
	pr_err("%s:%s:%d: [" SMOTOR_NAME "] <%s> " fmt "\n", KBUILD_MODNAME, kbasename(__FILE__), __LINE__, __func__, \
	       ##__VA_ARGS__)

static struct class *smotor_class;
static dev_t smotor_region;
// Maps minor numbers to descriptors. An entry may hold NULL while its minor is reserved, and
// idr_find() reports that like a missing entry.
static DEFINE_IDR(smotor_idr);
static DEFINE_MUTEX(smotor_idr_lock);

/* ---- Operations of the motor logic ----------------------------------- */

static int smotor_bus_read(struct deviceDescr *d, u32 offset, u32 *value)
{
	// Register offsets count from the start of region 0 of the bus device.
	return zentrel_read_u32_from_region(d->bus_device, 0, offset, value);
}

static int smotor_bus_write(struct deviceDescr *d, u32 offset, u32 value)
{
	return zentrel_write_u32_to_region(d->bus_device, 0, offset, value);
}

static void smotor_sleep_range(struct deviceDescr *d, unsigned long min_us, unsigned long max_us)
{
	// This sleeps, so the motor logic may call it with a mutex held but not under a spinlock.
	usleep_range(min_us, max_us);
}

static unsigned long smotor_to_user(struct deviceDescr *d, unsigned long uarg, const void *src, unsigned long n)
{
	// The result is the number of bytes left uncopied, so smotor_ioctl() takes anything but 0 as a
	// failure.
	return copy_to_user((void __user *)uarg, src, n);
}

static unsigned long smotor_from_user(struct deviceDescr *d, void *dst, unsigned long uarg, unsigned long n)
{
	return copy_from_user(dst, (const void __user *)uarg, n);
}

// Creates the self-test thread and records it for the stop operation. If creation fails,
// test_thread is left NULL, which the stop operation treats as nothing to do.
static int _step_motor_drv_start_test_thread(struct deviceDescr *d)
{
	struct task_struct *t;

	t = kthread_create_on_node(_step_motor_drv_test_thread_entry_point, d, NUMA_NO_NODE, "test_thread");
	if (IS_ERR(t)) {
		d->test_thread = NULL;
		return PTR_ERR(t);
	}
	// The extra reference keeps the task structure valid for kthread_stop() even if the test has
	// finished and its thread has exited by then.
	get_task_struct(t);
	d->test_thread = t;
	// The new thread does not run before this call, so test_thread is already set when the test
	// begins.
	wake_up_process(t);
	return 0;
}

// Asks the thread to stop and waits until it has exited. The caller must not hold d->lock: the
// test takes that lock itself, and waiting for it here would deadlock. A second call finds
// test_thread NULL and returns.
static void _step_motor_drv_stop_test_thread(struct deviceDescr *d)
{
	int ret;

	if (!d->test_thread)
		return;
	ret = kthread_stop(d->test_thread);
	// kthread_stop() passes on the result of the thread function, so a negative value can also
	// come from the test itself.
	if (ret < 0)
		SM_FERR(d, "kthread_stop() failed (%d)", ret);
	// Gives back the reference taken at the start, after which the task may vanish; hence the
	// pointer is cleared as well.
	put_task_struct(d->test_thread);
	d->test_thread = NULL;
}

// Lets the motor logic drop and retake d->lock in the middle of a self-test, as
// smotor_test_yield() does.
static void smotor_lock(struct deviceDescr *d)
{
	mutex_lock(&d->lock);
}

static void smotor_unlock(struct deviceDescr *d)
{
	mutex_unlock(&d->lock);
}

// Release operation of the descriptor. Probe also calls it directly while the descriptor is not
// yet initialised.
static void smotor_free(struct deviceDescr *d)
{
	mutex_destroy(&d->test_lock);
	mutex_destroy(&d->lock);
	kfree(d);
}

static const struct smotor_ops smotor_kernel_ops = {
	.read = smotor_bus_read,
	.write = smotor_bus_write,
	.sleep_range = smotor_sleep_range,
	.to_user = smotor_to_user,
	.from_user = smotor_from_user,
	.start_test_thread = _step_motor_drv_start_test_thread,
	.stop_test_thread = _step_motor_drv_stop_test_thread,
	.lock = smotor_lock,
	.unlock = smotor_unlock,
	.release = smotor_free,
};

/* ---- Character device ------------------------------------------------ */

/*
 * The descriptor is found by the minor number under the instance lock, so
 * that a remove running at the same time either comes first (the open fails)
 * or finds the reference the open took.
 */
static int deviceOpen(struct inode *inode, struct file *file)
{
	struct deviceDescr *d;
	int ret = -ENODEV;

	mutex_lock(&smotor_idr_lock);
	// NULL for an unused minor and also for one that probe has only reserved, so an open that
	// comes before the end of probe gets -ENODEV.
	d = idr_find(&smotor_idr, iminor(inode));
	if (d) {
		SM_FDBG(d, "Start");
		ret = smotor_open_reserve(d);
	}
	mutex_unlock(&smotor_idr_lock);
	if (ret < 0)
		return ret;
	// Set only after a successful reservation. From here on it is deviceRelease() that returns the
	// slot and the reference.
	file->private_data = d;
	SM_FDBG(d, "Done");
	return 0;
}

// Can run long after deviceRemove(), so it works on the descriptor alone and leaves the hardware
// untouched.
static int deviceRelease(struct inode *inode, struct file *file)
{
	struct deviceDescr *d = file->private_data;

	// This may drop the last reference and free the descriptor, so d must not be used afterwards.
	smotor_open_release(d);
	return 0;
}

static long deviceUnlockedIoctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct deviceDescr *d = file->private_data;
	long ret;

	/* One register sequence at a time across handles, sysfs and the self-test. */
	mutex_lock(&d->lock);
	// smotor_ioctl() tests d->removed under this lock, so a request that had to wait looks at the
	// flag only when its turn comes.
	ret = smotor_ioctl(d, cmd, arg);
	mutex_unlock(&d->lock);
	return ret;
}

// The owner entry keeps the module loaded while files are open, since their ioctl and release run
// its code.
static const struct file_operations _fileOperations_ = {
	.owner = THIS_MODULE,
	.open = deviceOpen,
	.release = deviceRelease,
	.unlocked_ioctl = deviceUnlockedIoctl,
};

/* ---- Sysfs ----------------------------------------------------------- */

#define SMOTOR_SHOW(attr, fn)                                                                  \
	static ssize_t attr##_show(struct device *dev, struct device_attribute *a, char *buf)  \
	{                                                                                      \
		struct deviceDescr *d = dev_get_drvdata(dev);                                  \
		ssize_t ret;                                                                   \
		mutex_lock(&d->lock);                                                          \
		ret = fn(d, buf);                                                              \
		mutex_unlock(&d->lock);                                                        \
		return ret;                                                                    \
	}

// Writing counterpart of SMOTOR_SHOW. The result of fn, a byte count or a negative error by sysfs
// convention, goes straight back to the writer. The lock is held until fn returns, so reads of the
// other files wait for a long action to end.
#define SMOTOR_STORE(attr, fn)                                                                 \
	static ssize_t attr##_store(struct device *dev, struct device_attribute *a,            \
				    const char *buf, size_t count)                             \
	{                                                                                      \
		struct deviceDescr *d = dev_get_drvdata(dev);                                  \
		ssize_t ret;                                                                   \
		mutex_lock(&d->lock);                                                          \
		ret = fn(d, buf, count);                                                       \
		mutex_unlock(&d->lock);                                                        \
		return ret;                                                                    \
	}

// The generated names must be those that the DEVICE_ATTR macros below look up, for example
// status_show for an RO file and move_store for a WO file.
SMOTOR_SHOW(status, sysfs_motor_status_get)
SMOTOR_SHOW(direction, sysfs_motor_direction_get)
SMOTOR_STORE(direction, sysfs_motor_direction_set)
SMOTOR_SHOW(step_period, sysfs_motor_step_period_get)
SMOTOR_STORE(step_period, sysfs_motor_step_period_set)
SMOTOR_SHOW(steps, sysfs_motor_steps_get)
SMOTOR_SHOW(home_steps, sysfs_motor_home_steps_get)
SMOTOR_SHOW(phase, sysfs_motor_phase_get)
SMOTOR_SHOW(mechanical_number, sysfs_motor_mechanical_number_get)
SMOTOR_SHOW(encoder_working, sysfs_motor_encoder_working_get)
SMOTOR_SHOW(focus_error_detected, sysfs_motor_focus_error_detected_get)
SMOTOR_SHOW(focus_error_before_warning, sysfs_motor_focus_error_before_warning_get)
SMOTOR_STORE(reset, sysfs_motor_reset)
SMOTOR_STORE(move, sysfs_motor_move)
SMOTOR_STORE(move_secure, sysfs_motor_move_secure)
SMOTOR_STORE(homing, sysfs_motor_homing)
SMOTOR_STORE(check_steps, sysfs_motor_check_steps)

/* The self-test thread takes the register lock itself; starts are serialised apart. */
static ssize_t test_store(struct device *dev, struct device_attribute *a, const char *buf, size_t count)
{
	struct deviceDescr *d = dev_get_drvdata(dev);
	ssize_t ret;

	// Keeps two writers, or a writer and deviceRemove(), from changing test_thread at the same
	// time.
	mutex_lock(&d->test_lock);
	ret = sysfs_motor_test_set(d, buf, count);
	mutex_unlock(&d->test_lock);
	return ret;
}

// RO files get mode 0444, RW files 0644 and WO files 0200, so writing is left to the owner.
static DEVICE_ATTR_RO(status);
static DEVICE_ATTR_RW(direction);
static DEVICE_ATTR_RW(step_period);
static DEVICE_ATTR_RO(steps);
static DEVICE_ATTR_RO(home_steps);
static DEVICE_ATTR_RO(phase);
static DEVICE_ATTR_RO(mechanical_number);
static DEVICE_ATTR_RO(encoder_working);
static DEVICE_ATTR_RO(focus_error_detected);
static DEVICE_ATTR_RO(focus_error_before_warning);
static DEVICE_ATTR_WO(test);
static DEVICE_ATTR_WO(reset);
static DEVICE_ATTR_WO(move);
static DEVICE_ATTR_WO(move_secure);
static DEVICE_ATTR_WO(homing);
static DEVICE_ATTR_WO(check_steps);

// The NULL at the end is what stops sysfs from reading on. The test file belongs to this group
// although it is write-only.
static struct attribute *settings_attrs[] = {
	&dev_attr_status.attr,
	&dev_attr_direction.attr,
	&dev_attr_step_period.attr,
	&dev_attr_steps.attr,
	&dev_attr_home_steps.attr,
	&dev_attr_phase.attr,
	&dev_attr_mechanical_number.attr,
	&dev_attr_encoder_working.attr,
	&dev_attr_focus_error_detected.attr,
	&dev_attr_focus_error_before_warning.attr,
	&dev_attr_test.attr,
	NULL,
};

static struct attribute *actions_attrs[] = {
	&dev_attr_reset.attr,
	&dev_attr_move.attr,
	&dev_attr_move_secure.attr,
	&dev_attr_homing.attr,
	&dev_attr_check_steps.attr,
	NULL,
};

// A named group becomes a subdirectory of the class device, so a file appears as settings/steps,
// for instance.
static const struct attribute_group settings_group = {
	.name = "settings",
	.attrs = settings_attrs,
};

static const struct attribute_group actions_group = {
	.name = "actions",
	.attrs = actions_attrs,
};

/* ---- Binding --------------------------------------------------------- */

static void smotor_parse_dt(struct deviceDescr *d)
{
	struct device *dev = &d->bus_device->dev;

	/* Device-tree properties (or the firmware node that stands for them); missing ones stay 0. */
	device_property_read_string(dev, "DRIVE_MODE", &d->drive_mode);
	// The results are not checked: a failed read leaves its target alone, and kzalloc() in probe
	// has supplied the 0.
	device_property_read_u32(dev, "ENCODER_MANAGER_ENABLE", &d->encoder_manager_enable);
	device_property_read_u32(dev, "MAX_ENABLE_PULSE_H_US", &d->max_enable_pulse_h_us);
	device_property_read_u32(dev, "MAX_ENABLE_PULSE_L_US", &d->max_enable_pulse_l_us);
	// Bounds a single hardware move. _step_motor_drv_move_private() cuts longer requests into
	// chunks of this size and refuses to move if it is 0.
	device_property_read_u32(dev, "MAX_NUM_STEPS", &d->max_num_steps);
	device_property_read_u32(dev, "MAX_STEP_PERIOD_US", &d->max_step_period_us);
	device_property_read_u32(dev, "MAX_TRANSITION_COUNTER", &d->max_transition_counter);
	device_property_read_u32(dev, "MAX_TSTABLE_US", &d->max_tstable_us);

	pr_info("%s:%s:%d: [%s] <deviceProbe> Parse DTB done\n", KBUILD_MODNAME, kbasename(__FILE__), __LINE__,
		d->name);
	SM_RAW(SMOTOR_LOG_DBG, " - Device name               : %s", d->name);
	// Without the property drive_mode is a NULL pointer, so an empty string is printed in its
	// place.
	SM_RAW(SMOTOR_LOG_DBG, " - Drive mode                : %s", d->drive_mode ? d->drive_mode : "");
	SM_RAW(SMOTOR_LOG_DBG, " - Encoder manager enable    : %u", d->encoder_manager_enable);
	SM_RAW(SMOTOR_LOG_DBG, " - Max enable pulse high [us]: %u", d->max_enable_pulse_h_us);
	SM_RAW(SMOTOR_LOG_DBG, " - Max enable pulse low [us] : %u", d->max_enable_pulse_l_us);
	SM_RAW(SMOTOR_LOG_DBG, " - Max number of steps       : %u", d->max_num_steps);
	SM_RAW(SMOTOR_LOG_DBG, " - Max steps period [us]     : %u", d->max_step_period_us);
	SM_RAW(SMOTOR_LOG_DBG, " - Max transition counter    : %u", d->max_transition_counter);
	SM_RAW(SMOTOR_LOG_DBG, " - Max t-stable [us]         : %u", d->max_tstable_us);
}

// Registers the character device, creates the class device, resets the motor and adds the sysfs
// groups, in that order. A failure undoes the steps before it, so the caller only has to give back
// the minor and the descriptor.
static int _step_motor_drv_create(struct deviceDescr *d)
{
	struct device *cd;
	int ret;

	/* A character device of its own: open files may outlive the descriptor's binding. */
	d->cdev = cdev_alloc();
	if (!d->cdev)
		return -ENOMEM;
	d->cdev->ops = &_fileOperations_;
	d->cdev->owner = THIS_MODULE;
	// The device number is live from here on, but opens fail until probe has filled in the idr
	// entry.
	ret = cdev_add(d->cdev, d->dev_no, 1);
	if (ret) {
		SM_FERR(d, "Error %d while trying to add device", ret);
		// The cdev was not added, so the reference from cdev_alloc() is dropped directly and not
		// through cdev_del().
		kobject_put(&d->cdev->kobj);
		d->cdev = NULL;
		return ret;
	}
	cd = device_create(smotor_class, &d->bus_device->dev, d->dev_no, d, "%s", d->name);
	if (IS_ERR(cd)) {
		ret = PTR_ERR(cd);
		SM_FERR(d, "Error %d while trying to create device {%d, %d}", ret, MAJOR(d->dev_no), MINOR(d->dev_no));
		cdev_del(d->cdev);
		d->cdev = NULL;
		return ret;
	}
	d->class_device = cd;

	mutex_lock(&d->lock);
	ret = _step_motor_drv_reset(d);
	mutex_unlock(&d->lock);
	if (ret) {
		SM_FERR(d, "Failed to reset motor registers");
		device_destroy(smotor_class, d->dev_no);
		cdev_del(d->cdev);
		d->cdev = NULL;
		d->class_device = NULL;
		return ret;
	}
	// A group that cannot be created is only logged, as the character device works without it.
	if (sysfs_create_group(&cd->kobj, &settings_group))
		SM_FERR(d, "Device create sysfs settings group failed");
	if (sysfs_create_group(&cd->kobj, &actions_group))
		SM_FERR(d, "Device create sysfs actions group failed");
	dev_set_drvdata(cd, d);
	// Tells deviceRemove() that there are groups and a device to take down.
	d->created = 1;
	return 0;
}

// Sets up one controller. Publishing the descriptor in the idr comes last, so that no open can
// reach a half-built one.
static int deviceProbe(struct zentrel_device *zdev)
{
	struct deviceDescr *deviceDescr;
	int id, ret;

	/* Not device-managed: open files keep it beyond the remove. */
	deviceDescr = kzalloc(sizeof(*deviceDescr), GFP_KERNEL);
	if (!deviceDescr)
		return -ENOMEM;
	mutex_init(&deviceDescr->lock);
	mutex_init(&deviceDescr->test_lock);

	/* Reserved empty; the descriptor is published once it is set up. */
	mutex_lock(&smotor_idr_lock);
	// The upper bound is exclusive, so 0 is the only id and a second controller gets -ENOSPC. The
	// range must match the single minor requested in initializeModule().
	id = idr_alloc(&smotor_idr, NULL, 0, 1, GFP_KERNEL);
	mutex_unlock(&smotor_idr_lock);
	if (id < 0) {
		MOD_ERR("idr_alloc() failed (%d)", id);
		// Freed directly because smotor_init_descriptor() has not run yet; the later failure path
		// uses smotor_put().
		smotor_free(deviceDescr);
		return -ENOSPC;
	}

	smotor_init_descriptor(deviceDescr, id, &smotor_kernel_ops, NULL);
	deviceDescr->dev_no = MKDEV(MAJOR(smotor_region), id);
	deviceDescr->bus_device = zdev;

	smotor_parse_dt(deviceDescr);
	smotor_check_limits(deviceDescr);

	mutex_lock(&deviceDescr->lock);
	// The result is ignored here because _step_motor_drv_create() resets the motor again and fails
	// the probe if that does not work.
	_step_motor_drv_reset(deviceDescr);
	mutex_unlock(&deviceDescr->lock);

	ret = _step_motor_drv_create(deviceDescr);
	if (ret) {
		SM_FERR(deviceDescr, "_step_motor_drv_create() failed (%d)", ret);
		mutex_lock(&smotor_idr_lock);
		idr_remove(&smotor_idr, id);
		mutex_unlock(&smotor_idr_lock);
		smotor_put(deviceDescr);
		return ret;
	}
	dev_set_drvdata(&zdev->dev, deviceDescr);
	// Two files may be open at once, and a third open gets -EBUSY until one of them is closed. The
	// count must be in place before the descriptor is published.
	atomic_set(&deviceDescr->open_available, 2);
	mutex_lock(&smotor_idr_lock);
	// Fills the entry reserved above, which needs no new slot. From now on deviceOpen() finds the
	// descriptor.
	idr_replace(&smotor_idr, deviceDescr, id);
	mutex_unlock(&smotor_idr_lock);
	return 0;
}

static int deviceRemove(struct zentrel_device *zdev)
{
	struct deviceDescr *d = dev_get_drvdata(&zdev->dev);

	// Nothing is bound, for example because an earlier remove has already cleared the pointer.
	if (!d)
		return -EADDRNOTAVAIL;

	mutex_lock(&d->test_lock);
	_step_motor_drv_stop_test_thread(d);
	mutex_unlock(&d->test_lock);
	if (d->created) {
		// Removing a group waits for callbacks that are still running in it. Neither lock may be
		// held here, because those callbacks take them and could then never finish.
		sysfs_remove_group(&d->class_device->kobj, &actions_group);
		sysfs_remove_group(&d->class_device->kobj, &settings_group);
		/* A test started while the files were still there ends here. */
		mutex_lock(&d->test_lock);
		_step_motor_drv_stop_test_thread(d);
		mutex_unlock(&d->test_lock);
		device_destroy(smotor_class, d->dev_no);
		cdev_del(d->cdev);
		d->cdev = NULL;
		d->created = 0;
	} else {
		SM_FDBG(d, "Device not created");
	}
	mutex_lock(&smotor_idr_lock);
	// Later opens find no descriptor. One that came first already holds its own reference.
	idr_remove(&smotor_idr, MINOR(d->dev_no));
	mutex_unlock(&smotor_idr_lock);
	dev_set_drvdata(&zdev->dev, NULL);
	/* Open files keep the descriptor until their release. */
	smotor_detach(d);
	return 0;
}

static const struct of_device_id smotor_of_match[] = {
	{ .compatible = "corvantis,qz-avalon_stepper_motor_driver-1.0" },
	{}
};
// Puts the match table into the module's aliases, so that it can be loaded automatically for a
// matching node.
MODULE_DEVICE_TABLE(of, smotor_of_match);

static struct zentrel_driver _zentrelDriver_ = {
	.owner = THIS_MODULE,
	.driver = {
		.name = SMOTOR_NAME,
		.of_match_table = smotor_of_match,
	},
	.probe = deviceProbe,
	.remove = deviceRemove,
};

// The class and the device numbers come first, because registering the driver can call
// deviceProbe() at once and that needs both. Each failure gives back what was obtained before it.
static int __init initializeModule(void)
{
	int ret;

	smotor_class = smotor_class_create(SMOTOR_NAME);
	if (IS_ERR(smotor_class)) {
		ret = PTR_ERR(smotor_class);
		MOD_ERR("class_create() failed (%d)", ret);
		return ret;
	}
	// The kernel picks the major number, and probe combines it with the id from the idr.
	ret = alloc_chrdev_region(&smotor_region, 0, 1, SMOTOR_NAME);
	if (ret) {
		MOD_ERR("alloc_chrdev_region() failed (%d)", ret);
		class_destroy(smotor_class);
		return ret;
	}
	ret = __zentrel_register_driver(THIS_MODULE, &_zentrelDriver_);
	if (ret) {
		MOD_ERR("zentrel_register_driver() failed (%d)", ret);
		unregister_chrdev_region(smotor_region, 1);
		class_destroy(smotor_class);
		return ret;
	}
	return 0;
}

// The driver goes first, because deviceRemove() still needs smotor_class to destroy its device.
static void __exit exitModule(void)
{
	zentrel_unregister_driver(&_zentrelDriver_);
	unregister_chrdev_region(smotor_region, 1);
	class_destroy(smotor_class);
}

module_init(initializeModule);
module_exit(exitModule);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stepper motor driver");
MODULE_INFO(qz_tag, "fpga");
MODULE_INFO(qz_tag, "avalon");
