// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only I2C adapter "i2c-sensor-sim" for machines without a camera: it
 * serves the register files of a simulated Vararo (address 0x10) and AR013x
 * (address 0x20) with raw I2C transfers, the way the sensor managers use
 * them, and advertises SMBus word data too (the I2C core emulates it), which
 * the sensor probe requires. It instantiates both sensors, supplies the
 * AR013x power lines from a GPIO chip of its own through a GPIO lookup table,
 * and stands in for a capture driver: once the sensors' sub-devices have
 * registered, it gives them their /dev/v4l-subdev* nodes.
 */
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <media/v4l2-async.h>
#include <media/v4l2-device.h>

#include "kcompat.h"
#include "sensor_regfile.h"

#define SIM_NAME "i2c-sensor-sim"
#define VARARO_ADDR 0x10
#define AR013X_ADDR 0x20

struct sim_sensor {
	const char *type;
	u16 addr;
	unsigned int address_bytes;
	struct sensor_regfile rf;
	u16 *regs;
	u8 *read_only;
	struct i2c_client *client;
};

static struct sim_sensor sensors[] = {
	{ .type = "vararo", .addr = VARARO_ADDR, .address_bytes = 1 },
	{ .type = "ar013x", .addr = AR013X_ADDR, .address_bytes = 2 },
};

/* One transfer at a time over both register files. */
static DEFINE_MUTEX(sim_lock);

static int sim_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int ret = -ENXIO;
	size_t i;

	if (num < 1)
		return -EINVAL;
	mutex_lock(&sim_lock);
	for (i = 0; i < ARRAY_SIZE(sensors); i++)
		if (msgs[0].addr == sensors[i].addr)
			ret = sensor_regfile_transfer(&sensors[i].rf, msgs, num);
	mutex_unlock(&sim_lock);
	return ret;
}

static u32 sim_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_WORD_DATA;
}

static const struct i2c_algorithm sim_algo = {
	.master_xfer = sim_xfer,
	.functionality = sim_functionality,
};

static struct i2c_adapter sim_adapter = {
	.owner = THIS_MODULE,
	.name = SIM_NAME,
	.algo = &sim_algo,
};

/* ---- The AR013x power lines: reset, output enable, LED-on ----------------- */

#define SIM_GPIO_LINES 3
static unsigned long sim_gpio_levels;
static unsigned long sim_gpio_outputs;

static int sim_gpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return test_bit(offset, &sim_gpio_outputs) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int sim_gpio_get(struct gpio_chip *gc, unsigned int offset)
{
	return test_bit(offset, &sim_gpio_levels);
}

static void sim_gpio_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	assign_bit(offset, &sim_gpio_levels, value);
}

static int sim_gpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	clear_bit(offset, &sim_gpio_outputs);
	return 0;
}

static int sim_gpio_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	assign_bit(offset, &sim_gpio_levels, value);
	set_bit(offset, &sim_gpio_outputs);
	return 0;
}

static struct gpio_chip sim_gpio_chip = {
	.label = SIM_NAME,
	.owner = THIS_MODULE,
	.base = -1,
	.ngpio = SIM_GPIO_LINES,
	.can_sleep = true,
	.get_direction = sim_gpio_get_direction,
	.get = sim_gpio_get,
	.set = sim_gpio_set,
	.direction_input = sim_gpio_direction_input,
	.direction_output = sim_gpio_direction_output,
};

/* The AR013x client's lines by function name; its device name is set at load. */
static char sim_ar013x_dev_name[16];
static struct gpiod_lookup_table sim_gpio_lookup = {
	.table = {
		GPIO_LOOKUP(SIM_NAME, 0, "sens-reset", GPIO_ACTIVE_LOW),
		GPIO_LOOKUP(SIM_NAME, 1, "sens-out-en", GPIO_ACTIVE_LOW),
		GPIO_LOOKUP(SIM_NAME, 2, "sens-led-on", GPIO_ACTIVE_HIGH),
		{},
	},
};

/* ---- The capture driver's part: sub-device nodes ----------------------- */

static struct v4l2_device sim_v4l2;
static struct v4l2_async_notifier sim_notifier;

static int sim_notify_complete(struct v4l2_async_notifier *notifier)
{
	return v4l2_device_register_subdev_nodes(notifier->v4l2_dev);
}

static const struct v4l2_async_notifier_operations sim_notify_ops = {
	.complete = sim_notify_complete,
};

static int sim_register_notifier(void)
{
	struct v4l2_async_subdev *asd;
	size_t i;
	int ret;

	strscpy(sim_v4l2.name, SIM_NAME, sizeof(sim_v4l2.name));
	ret = v4l2_device_register(NULL, &sim_v4l2);
	if (ret)
		return ret;
	kcompat_async_nf_init(&sim_notifier);
	sim_notifier.ops = &sim_notify_ops;
	for (i = 0; i < ARRAY_SIZE(sensors); i++) {
		asd = kcompat_async_nf_add_i2c(&sim_notifier, i2c_adapter_id(&sim_adapter),
					       sensors[i].addr);
		if (IS_ERR(asd)) {
			ret = PTR_ERR(asd);
			goto cleanup;
		}
	}
	ret = kcompat_async_nf_register(&sim_v4l2, &sim_notifier);
	if (!ret)
		return 0;
cleanup:
	kcompat_async_nf_cleanup(&sim_notifier);
	v4l2_device_unregister(&sim_v4l2);
	return ret;
}

static void sim_unregister_notifier(void)
{
	kcompat_async_nf_unregister(&sim_notifier);
	kcompat_async_nf_cleanup(&sim_notifier);
	v4l2_device_unregister(&sim_v4l2);
}

/* ---- Register files ----------------------------------------------------- */

/* The identities the host tests use: a 2 MP grey Vararo and an AR0134. */
static void sim_preset(void)
{
	struct sensor_regfile *v = &sensors[0].rf, *a = &sensors[1].rf;

	v->timing_ram = true;
	v->regs[0x7F] = 0x5111;
	v->regs[0xFE] = 0x20;
	v->regs[0xFF] = 0x20;
	a->regs[0x3000] = 0x2406;
	a->regs[0x300E] = 0x1200;
	a->read_only[0x3000] = 1;
	a->read_only[0x300E] = 1;
}

static void sim_free_regfiles(void)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(sensors); i++) {
		vfree(sensors[i].regs);
		vfree(sensors[i].read_only);
		sensors[i].regs = NULL;
		sensors[i].read_only = NULL;
	}
}

static int sim_alloc_regfiles(void)
{
	size_t i, n;

	for (i = 0; i < ARRAY_SIZE(sensors); i++) {
		n = sensor_regfile_size(sensors[i].address_bytes);
		sensors[i].regs = vzalloc(n * sizeof(u16));
		sensors[i].read_only = vzalloc(n);
		if (!sensors[i].regs || !sensors[i].read_only) {
			sim_free_regfiles();
			return -ENOMEM;
		}
		sensor_regfile_init(&sensors[i].rf, sensors[i].address_bytes, sensors[i].addr,
				    sensors[i].regs, sensors[i].read_only);
	}
	sim_preset();
	return 0;
}

static void sim_remove_clients(void)
{
	size_t i;

	for (i = ARRAY_SIZE(sensors); i-- > 0;) {
		i2c_unregister_device(sensors[i].client);
		sensors[i].client = NULL;
	}
}

static int __init sim_init(void)
{
	struct i2c_board_info info = {};
	size_t i;
	int ret;

	ret = sim_alloc_regfiles();
	if (ret)
		return ret;
	ret = i2c_add_adapter(&sim_adapter);
	if (ret)
		goto free_regfiles;
	ret = gpiochip_add_data(&sim_gpio_chip, NULL);
	if (ret)
		goto del_adapter;
	snprintf(sim_ar013x_dev_name, sizeof(sim_ar013x_dev_name), "%d-%04x",
		 i2c_adapter_id(&sim_adapter), AR013X_ADDR);
	sim_gpio_lookup.dev_id = sim_ar013x_dev_name;
	gpiod_add_lookup_table(&sim_gpio_lookup);
	ret = sim_register_notifier();
	if (ret)
		goto remove_lookup;
	for (i = 0; i < ARRAY_SIZE(sensors); i++) {
		strscpy(info.type, sensors[i].type, sizeof(info.type));
		info.addr = sensors[i].addr;
		sensors[i].client = i2c_new_client_device(&sim_adapter, &info);
		if (IS_ERR(sensors[i].client)) {
			ret = PTR_ERR(sensors[i].client);
			sensors[i].client = NULL;
			goto remove_clients;
		}
	}
	pr_info(SIM_NAME ": adapter i2c-%d with vararo@0x%02x and ar013x@0x%02x\n",
		i2c_adapter_id(&sim_adapter), VARARO_ADDR, AR013X_ADDR);
	return 0;

remove_clients:
	sim_remove_clients();
	sim_unregister_notifier();
remove_lookup:
	gpiod_remove_lookup_table(&sim_gpio_lookup);
	gpiochip_remove(&sim_gpio_chip);
del_adapter:
	i2c_del_adapter(&sim_adapter);
free_regfiles:
	sim_free_regfiles();
	return ret;
}

static void __exit sim_exit(void)
{
	sim_remove_clients();
	sim_unregister_notifier();
	gpiod_remove_lookup_table(&sim_gpio_lookup);
	gpiochip_remove(&sim_gpio_chip);
	i2c_del_adapter(&sim_adapter);
	sim_free_regfiles();
}

module_init(sim_init);
module_exit(sim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only I2C adapter serving simulated image sensors");
