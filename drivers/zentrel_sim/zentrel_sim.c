// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the FPGA bus module on machines without the FPGA: a "zentrel"
 * bus whose drivers bind by compatible string, and devices backed by a block
 * of simulated 32-bit registers in region 0. With motor=1 one motor
 * controller device is created, with the properties its driver reads, and
 * served by the rotor and encoder model of sim_motor.c on the real clock: a
 * move turns the rotor at once and signals its end after its step periods.
 */
#include <linux/device.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/version.h>

#include "zentrel.h"
#include "sim_motor.h"

// Registers a bus type that pairs drivers with devices by compatible string, and answers the
// drivers' 32-bit register accesses from memory. Loading registers the bus and, on request, adds
// the motor device; drivers that register through the exported functions are then matched and
// probed by the bus callbacks. An access is checked by sim_index and then served, under the
// device's lock, by the motor model or the plain array. Unloading takes the device away before the
// bus.
#define SIM_REGS 64
#define SIM_MOTOR_COMPATIBLE "corvantis,qz-avalon_stepper_motor_driver-1.0"

// Drivers get a pointer to the embedded zdev, and to_sim leads back from it to this structure. The
// device's reference count governs its lifetime: zentrel_sim_release frees it together with the
// model.
struct zentrel_sim_device {
	struct zentrel_device zdev;
	const char *compatible;
	struct mutex lock;
	u32 regs[SIM_REGS];
	struct sim_motor *motor; /* the motor controller model, or plain registers */
};

static bool motor;
module_param(motor, bool, 0444);
MODULE_PARM_DESC(motor, "Create one simulated motor controller device");

static struct zentrel_sim_device *motor_device;

#define to_sim(z) container_of(z, struct zentrel_sim_device, zdev)
#define to_zdrv(d) container_of(d, struct zentrel_driver, driver)
#define to_zdev(d) container_of(d, struct zentrel_device, dev)

static int zentrel_bus_match(struct device *dev, struct device_driver *drv)
{
	struct zentrel_sim_device *sd = to_sim(to_zdev(dev));
	const struct of_device_id *id;

	if (of_driver_match_device(dev, drv))
		return 1;
	// The motor device is given no device tree node, so its own string is compared with the table
	// too. An empty compatible ends the table; a driver without a table matches nothing here.
	for (id = drv->of_match_table; id && id->compatible[0]; id++)
		if (sd->compatible && !strcmp(id->compatible, sd->compatible))
			return 1;
	return 0;
}

static int zentrel_bus_probe(struct device *dev)
{
	struct zentrel_driver *zdrv = to_zdrv(dev->driver);

	// A driver without a probe callback still binds, as 0 means success.
	return zdrv->probe ? zdrv->probe(to_zdev(dev)) : 0;
}

/* The bus remove callback returns void since 5.15. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
static void zentrel_bus_remove(struct device *dev)
{
	struct zentrel_driver *zdrv = to_zdrv(dev->driver);

	if (zdrv->remove)
		zdrv->remove(to_zdev(dev));
}
#else
static int zentrel_bus_remove(struct device *dev)
{
	struct zentrel_driver *zdrv = to_zdrv(dev->driver);

	return zdrv->remove ? zdrv->remove(to_zdev(dev)) : 0;
}
#endif

static struct bus_type zentrel_bus = {
	.name = "zentrel",
	.match = zentrel_bus_match,
	.probe = zentrel_bus_probe,
	.remove = zentrel_bus_remove,
};

int __zentrel_register_driver(struct module *owner, struct zentrel_driver *drv)
{
	drv->owner = owner;
	drv->driver.owner = owner;
	// Must be set before driver_register, which can match and probe a waiting device before it
	// returns.
	drv->driver.bus = &zentrel_bus;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL_GPL(__zentrel_register_driver);

int zentrel_unregister_driver(struct zentrel_driver *drv)
{
	driver_unregister(&drv->driver);
	return 0;
}
EXPORT_SYMBOL_GPL(zentrel_unregister_driver);

static int sim_index(int region, u32 offset)
{
	// Offsets are in bytes and must be word-aligned: 0x14 gives index 5, 0xFC the last index 63,
	// and 0x100 is refused.
	if (region != 0 || (offset & 3) || offset / 4 >= SIM_REGS)
		return -EINVAL;
	return offset / 4;
}

int zentrel_read_u32_from_region(struct zentrel_device *zdev, int region, u32 offset, u32 *value)
{
	struct zentrel_sim_device *sd = to_sim(zdev);
	int i = sim_index(region, offset);

	int ret = 0;

	if (i < 0)
		return i;
	// A mutex may sleep, so callers must not be in atomic context.
	mutex_lock(&sd->lock);
	if (sd->motor) {
		sd->motor->now = ktime_to_us(ktime_get());
		// The model knows fewer registers than sim_index lets through: 0x18 passes the check above
		// but returns -EIO here, with *value left unwritten.
		ret = sim_motor_read(sd->motor, offset, value);
	} else {
		*value = sd->regs[i];
	}
	mutex_unlock(&sd->lock);
	return ret;
}
EXPORT_SYMBOL_GPL(zentrel_read_u32_from_region);

int zentrel_write_u32_to_region(struct zentrel_device *zdev, int region, u32 offset, u32 value)
{
	struct zentrel_sim_device *sd = to_sim(zdev);
	int i = sim_index(region, offset);

	int ret = 0;

	if (i < 0)
		return i;
	mutex_lock(&sd->lock);
	if (sd->motor) {
		// Refreshed under the lock, because a start computes its end time from now. The whole
		// move, up to 4095 steps, also runs under this lock.
		sd->motor->now = ktime_to_us(ktime_get());
		ret = sim_motor_write(sd->motor, offset, value);
	} else {
		sd->regs[i] = value;
	}
	mutex_unlock(&sd->lock);
	return ret;
}
EXPORT_SYMBOL_GPL(zentrel_write_u32_to_region);

static void zentrel_sim_release(struct device *dev)
{
	struct zentrel_sim_device *sd = to_sim(to_zdev(dev));

	// motor is NULL for a device with plain registers, which kfree accepts.
	kfree(sd->motor);
	kfree(sd);
}

static const struct property_entry sim_motor_props[] = {
	PROPERTY_ENTRY_STRING("DRIVE_MODE", "simulated"),
	PROPERTY_ENTRY_U32("ENCODER_MANAGER_ENABLE", 1),
	PROPERTY_ENTRY_U32("MAX_ENABLE_PULSE_H_US", 100),
	PROPERTY_ENTRY_U32("MAX_ENABLE_PULSE_L_US", 100),
	PROPERTY_ENTRY_U32("MAX_NUM_STEPS", 400),
	PROPERTY_ENTRY_U32("MAX_STEP_PERIOD_US", 20000),
	PROPERTY_ENTRY_U32("MAX_TRANSITION_COUNTER", 65535),
	PROPERTY_ENTRY_U32("MAX_TSTABLE_US", 2047),
	{}
};

static int zentrel_sim_add_motor(void)
{
	struct zentrel_sim_device *sd = kzalloc(sizeof(*sd), GFP_KERNEL);
	int ret;

	if (!sd)
		return -ENOMEM;
	sd->motor = kzalloc(sizeof(*sd->motor), GFP_KERNEL);
	if (!sd->motor) {
		// Plain kfree is right only up to device_initialize; after it the reference count owns the
		// memory.
		kfree(sd);
		return -ENOMEM;
	}
	sim_motor_init(sd->motor);
	mutex_init(&sd->lock);
	sd->compatible = SIM_MOTOR_COMPATIBLE;
	device_initialize(&sd->zdev.dev);
	sd->zdev.dev.bus = &zentrel_bus;
	sd->zdev.dev.release = zentrel_sim_release;
	dev_set_name(&sd->zdev.dev, "zentrel-motor0");
	// Attached before device_add, since a driver may probe during that call and read these
	// properties.
	ret = device_create_managed_software_node(&sd->zdev.dev, sim_motor_props, NULL);
	if (ret == 0) {
		motor_device = sd;
		ret = device_add(&sd->zdev.dev);
	}
	if (ret) {
		motor_device = NULL;
		// Drops the initial reference, so the release callback frees sd and the model; a kfree
		// here would free them twice.
		put_device(&sd->zdev.dev);
	}
	return ret;
}

static int __init zentrel_sim_init(void)
{
	int ret = bus_register(&zentrel_bus);

	if (ret)
		return ret;
	if (motor) {
		ret = zentrel_sim_add_motor();
		if (ret) {
			// The exit function does not run after a failed init, so the bus has to be taken down
			// here.
			bus_unregister(&zentrel_bus);
			return ret;
		}
	}
	return 0;
}

static void __exit zentrel_sim_exit(void)
{
	// NULL unless the motor was requested. Unregistering unbinds the driver, whose remove callback
	// still needs the bus, and drops the reference held since device_initialize.
	if (motor_device)
		device_unregister(&motor_device->zdev.dev);
	bus_unregister(&zentrel_bus);
}

module_init(zentrel_sim_init);
module_exit(zentrel_sim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("FPGA bus stand-in with simulated registers");
