// SPDX-License-Identifier: GPL-2.0
/*
 * Sensor module service files: sysfs groups "hw_info", "settings" and
 * "debug_reg", the debugfs register print and dump, and (orbalcam) the
 * junction-temperature monitor.
 */
#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/sysfs.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/hwmon.h>

#include "localdrv.h"

/* ---- hw_info ----------------------------------------------------------- */

static ssize_t localdrv_sensor_type_get(struct device *dev, struct device_attribute *attr,
					char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	// The type is an index into the sensor's name table, derived by localdrv_fill_state() during
	// the probe. It is -1 when the size code lies outside the table of types, so without the lower
	// bound the lookup would read in front of the names.
	s32 type = priv->sensor_type;

	(void)attr;
	if (type < 0 || type >= (s32)priv->sensor->sensor_type_count)
		return sysfs_emit(buf, "wrong!!!\n");
	return sysfs_emit(buf, "%s\n", priv->sensor->sensor_type_names[type]);
}

static ssize_t localdrv_frame_sizes_get(struct device *dev, struct device_attribute *attr,
					char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	const struct localdrv_hw_info *hw = &priv->hw;

	(void)attr;
	// The position limits are worked out here: the last column is max_width - 1, so a sensor 1920
	// pixels wide shows 0 and 1919 for Top X. The position steps are asked from the manager on
	// each read, whereas the size limits come from the copy the probe left in priv->hw.
	return sysfs_emit(buf,
			  "[Frame sizes]\n"
			  "  Top X  [min, max, step]: %3u, %4u, %2u\n"
			  "  Top Y  [min, max, step]: %3u, %4u, %2u\n"
			  "  Width  [min, max, step]: %3u, %4u, %2u\n"
			  "  Height [min, max, step]: %3u, %4u, %2u\n",
			  0u, hw->max_width - 1, priv->sensor->ops->x_step(priv->mgr),
			  0u, hw->max_height - 1, priv->sensor->ops->y_step(priv->mgr),
			  hw->min_width, hw->max_width, hw->width_step,
			  hw->min_height, hw->max_height, hw->height_step);
}

/* Printed signed, so that a sensor below 0 degrees Celsius reads correctly. */
static ssize_t localdrv_temperature_get(struct device *dev, struct device_attribute *attr,
					char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	s32 temp = 0;
	int ret;

	(void)attr;
	// Held so that the measurement does not interleave with a setter, a register access or a
	// stream change that uses the same manager under this lock.
	mutex_lock(&priv->mutex);
	// The pointer needs no test, because localdrv_attr_visible() leaves this file out for a sensor
	// without read_temperature.
	ret = priv->sensor->ops->read_temperature(priv->mgr, &temp);
	mutex_unlock(&priv->mutex);
	// A failed measurement still counts as a successful read of the file, so whoever parses it
	// must expect text in place of a number.
	if (ret)
		return sysfs_emit(buf, "N/A\n");
	return sysfs_emit(buf, "%d\n", temp);
}

/* ---- settings ---------------------------------------------------------- */

/*
 * Shared body of the exposure and gain stores: parse, check the manager's
 * limits, set, and prepare a stream again where the setter left it idle.
 */
static ssize_t localdrv_store_limited(struct localdrv_priv *priv, const char *fn,
				      const char *setter, const char *buf, size_t count,
				      const struct localdrv_limits *limits,
				      int (*set)(void *mgr, u32 value))
{
	struct device *dev = priv->sd.dev;
	u32 min = limits->minimum(), max = limits->maximum();
	unsigned long long value;

	// Base 10 only: a trailing newline is accepted, while "0x20" or a minus sign is refused.
	if (kstrtoull(buf, 10, &value)) {
		dev_err(dev, "%s error: input format wrong (%s)", fn, buf);
		return -EINVAL;
	}
	mutex_lock(&priv->mutex);
	// The limits have 32 bits and the parsed value 64, so 4294967297 is refused by the maximum.
	// Cast to u32 before this test, it would become 1 and could pass.
	if (value < min || value > max) {
		mutex_unlock(&priv->mutex);
		dev_err(dev, "%s error: input value out of boundary (%u <= %llu <= %u)",
			fn, min, value, max);
		return -EINVAL;
	}
	// The manager's own error code is not passed on. The writer gets -EINVAL for bad syntax, a
	// value out of range and a failed setter alike, and the log messages tell them apart.
	if (set(priv->mgr, (u32)value)) {
		mutex_unlock(&priv->mutex);
		dev_err(dev, "%s error: %s() failed", fn, setter);
		return -EINVAL;
	}
	// Tested and done before the mutex is released; otherwise localdrv_s_stream() could stop the
	// stream in between, and prepare() would wake a sensor that should be idle. A sensor that is
	// not streaming is left idle.
	if (priv->sensor->setters_leave_idle && priv->streaming)
		priv->sensor->ops->prepare(priv->mgr);
	mutex_unlock(&priv->mutex);
	// Returning the full count tells the caller that the whole input was used; a smaller number
	// would make most programs write the rest again.
	return count;
}

static ssize_t localdrv_exposure_time_get(struct device *dev, struct device_attribute *attr,
					  char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	// Asks the manager, which both the store below and the V4L2 exposure control write to, and not
	// the control's cached value.
	return sysfs_emit(buf, "%d\n", (int)priv->sensor->ops->get_exposure_time(priv->mgr));
}

static ssize_t localdrv_exposure_time_set(struct device *dev, struct device_attribute *attr,
					  const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	// These are the limits that localdrv_create_controls() gives the V4L2 exposure control, so
	// both ways in accept the same range.
	return localdrv_store_limited(priv, __func__, "SetExposureTime", buf, count, &priv->sensor->exposure,
				      priv->sensor->ops->set_exposure_time);
}

static ssize_t localdrv_analogue_gain_get(struct device *dev, struct device_attribute *attr,
					  char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	return sysfs_emit(buf, "%d\n", (int)priv->sensor->ops->get_analog_gain(priv->mgr));
}

static ssize_t localdrv_analogue_gain_set(struct device *dev, struct device_attribute *attr,
					  const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	return localdrv_store_limited(priv, __func__, "SetAnalogGain", buf, count, &priv->sensor->analog_gain,
				      priv->sensor->ops->set_analog_gain);
}

static ssize_t localdrv_digital_gain_get(struct device *dev, struct device_attribute *attr,
					 char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	// Visibility of this file depends on set_digital_gain alone, so a sensor that supplies the
	// setter must supply the getter too.
	return sysfs_emit(buf, "%d\n", (int)priv->sensor->ops->get_digital_gain(priv->mgr));
}

static ssize_t localdrv_digital_gain_set(struct device *dev, struct device_attribute *attr,
					 const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	return localdrv_store_limited(priv, __func__, "SetDigitalGain", buf, count, &priv->sensor->digital_gain,
				      priv->sensor->ops->set_digital_gain);
}

static ssize_t localdrv_trigger_mode_get(struct device *dev, struct device_attribute *attr,
					 char *buf)
{
	// Reports the stored mode without asking the sensor. localdrv_change_trigger_mode() keeps it
	// current for changes from sysfs and from the V4L2 control.
	u32 mode = to_localdrv(dev)->trigger_mode;

	(void)attr;
	if (mode == LOCALDRV_TRIGGER_CONTINUOUS)
		return sysfs_emit(buf, "continuous\n");
	if (mode == LOCALDRV_TRIGGER_TRIGGERED)
		return sysfs_emit(buf, "triggered\n");
	return sysfs_emit(buf, "wrong!!!\n");
}

/* A leading part of "triggered" or "continuous" selects the mode. */
static ssize_t localdrv_trigger_mode_set(struct device *dev, struct device_attribute *attr,
					 const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	size_t len;
	u32 mode;
	int ret;

	(void)attr;
	// Without this test count - 1 would wrap to the largest size_t.
	if (count == 0)
		return -EINVAL;
	len = count - 1; /* drop the newline a shell adds */
	// Only the first len characters are compared. "cont" plus newline has count 5, so len is 4 and
	// continuous is chosen. "triggered" without a newline has len 8 and still matches.
	// "triggered2" plus newline fails, since the tenth character is compared with the end of the
	// literal.
	if (strncmp(buf, "triggered", len) == 0)
		mode = LOCALDRV_TRIGGER_TRIGGERED;
	else if (strncmp(buf, "continuous", len) == 0)
		mode = LOCALDRV_TRIGGER_CONTINUOUS;
	else
		return -EINVAL;

	// Takes priv->mutex itself, so the lock must not be held here. It also refuses continuous mode
	// for a sensor that does not offer it, and that error goes back to the writer.
	ret = localdrv_change_trigger_mode(priv, mode);
	return ret ? ret : (ssize_t)count;
}

static ssize_t localdrv_current_roi_get(struct device *dev, struct device_attribute *attr,
					char *buf)
{
	// The ROI is kept in sensor pixels before binning. With a width of 1920 and a horizontal
	// factor of 1 this file still shows 1920, while the V4L2 format reports 1920 >> 1 = 960.
	const struct localdrv_roi *roi = &to_localdrv(dev)->roi;

	(void)attr;
	return sysfs_emit(buf,
			  "[Current roi]\n"
			  "  Top X : %4u\n"
			  "  Top Y : %4u\n"
			  "  Width : %4u\n"
			  "  Height: %4u\n",
			  roi->x, roi->y, roi->width, roi->height);
}

static ssize_t localdrv_framerate_get(struct device *dev, struct device_attribute *attr,
				      char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	// In continuous mode the file reads as empty. The stored rate is kept and shows again once the
	// mode is triggered.
	if (priv->trigger_mode == LOCALDRV_TRIGGER_CONTINUOUS)
		return 0;
	return sysfs_emit(buf, "%d\n", (int)priv->framerate);
}

static ssize_t localdrv_framerate_set(struct device *dev, struct device_attribute *attr,
				      const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	unsigned long long value;

	(void)attr;
	if (kstrtoull(buf, 10, &value)) {
		dev_err(dev, "localdrv_framerate_set error: input format wrong (%s)", buf);
		return -EINVAL;
	}
	/* A value that does not fit the 32-bit rate would wrap, possibly to 0. */
	if (value == 0 || value > U32_MAX) {
		dev_err(dev, "localdrv_framerate_set error: input value not valid (%llu)", value);
		return -EINVAL;
	}
	mutex_lock(&priv->mutex);
	// Pairs with the READ_ONCE() in localdrv_g_frame_interval(), which reads the rate without the
	// mutex. The rate is only recorded here and not sent to the sensor.
	WRITE_ONCE(priv->framerate, (u32)value);
	mutex_unlock(&priv->mutex);
	return count;
}

static ssize_t localdrv_vfpn_disabled_get(struct device *dev, struct device_attribute *attr,
					  char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", to_localdrv(dev)->vfpn_disabled);
}

static ssize_t localdrv_vfpn_disabled_set(struct device *dev, struct device_attribute *attr,
					  const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	bool value;
	int ret;

	(void)attr;
	// Accepts the usual kernel spellings, such as 1 and 0, y and n, or on and off.
	ret = kstrtobool(buf, &value);
	if (ret) {
		dev_err(dev, "(%s) Invalid parameter: %s", __func__, buf);
		return ret;
	}
	mutex_lock(&priv->mutex);
	// The file speaks of "disabled" but the manager takes an enable flag, hence the inversion:
	// writing 1 calls enable_vfpn() with false, stores true and reads back as 1.
	priv->sensor->ops->enable_vfpn(priv->mgr, !value);
	priv->vfpn_disabled = value;
	mutex_unlock(&priv->mutex);
	return count;
}

static ssize_t localdrv_test_pattern_get(struct device *dev, struct device_attribute *attr,
					 char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", to_localdrv(dev)->test_pattern);
}

static ssize_t localdrv_test_pattern_set(struct device *dev, struct device_attribute *attr,
					 const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	bool value;
	int ret;

	(void)attr;
	ret = kstrtobool(buf, &value);
	if (ret) {
		dev_err(dev, "(%s) Invalid parameter: %s", __func__, buf);
		return ret;
	}
	mutex_lock(&priv->mutex);
	// The flag below is updated only after the manager has accepted the change, so a failed write
	// leaves the file showing the previous setting.
	if (priv->sensor->ops->set_test_pattern(priv->mgr, value)) {
		mutex_unlock(&priv->mutex);
		return -EINVAL;
	}
	priv->test_pattern = value;
	mutex_unlock(&priv->mutex);
	return count;
}

/* ---- debug_reg --------------------------------------------------------- */

/* Hex digits of the debug register address (and of the value it shows). */
static int localdrv_reg_digits(const struct localdrv_priv *priv)
{
	// One hex digit stands for four bits: 8-bit addresses give 2 digits, 16-bit addresses give 4.
	// The callers use it as a minimum width, so a longer number is still printed in full.
	return priv->sensor->register_address_bits / 4;
}

static ssize_t localdrv_dbg_reg_address_get(struct device *dev, struct device_attribute *attr,
					    char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);

	(void)attr;
	return sysfs_emit(buf, "0x%0*x\n", localdrv_reg_digits(priv), priv->dbg_reg_address);
}

static ssize_t localdrv_dbg_reg_address_set(struct device *dev, struct device_attribute *attr,
					    const char *buf, size_t count)
{
	// Only remembers the address. The transfer happens when dbg_reg_value is read or written, so
	// the address has to be written first.
	struct localdrv_priv *priv = to_localdrv(dev);
	unsigned int value;

	(void)attr;
	// Always read as hex, with or without the prefix: "10" and "0x10" both select register 0x10.
	// Surplus high bits are cut off below and not refused, so with 8-bit addresses 0x1234 becomes
	// 0x34.
	if (kstrtouint(buf, 16, &value)) {
		dev_err(dev, "localdrv_dbg_reg_address_set error: input format wrong (%s)", buf);
		return -EINVAL;
	}
	mutex_lock(&priv->mutex);
	/* The address keeps the bits the sensor's addresses have. */
	priv->dbg_reg_address = (u16)(value & GENMASK(priv->sensor->register_address_bits - 1, 0));
	mutex_unlock(&priv->mutex);
	return count;
}

/* Reading performs an I2C transfer; the file is therefore root-only. */
static ssize_t localdrv_dbg_reg_value_get(struct device *dev, struct device_attribute *attr,
					  char *buf)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	u16 addr;
	u16 value = 0;
	int ret;

	(void)attr;
	mutex_lock(&priv->mutex);
	// Copied under the lock, so the address printed after the unlock is the one that was read,
	// even if another process has written dbg_reg_address since.
	addr = priv->dbg_reg_address;
	ret = priv->sensor->ops->read_register(priv->mgr, addr, &value);
	mutex_unlock(&priv->mutex);
	if (ret) {
		dev_err(dev, "localdrv_dbg_reg_value_get error: ReadRegisterValue() failed");
		// Stands for whatever error the manager returned; the store below does the same.
		return -ENODEV;
	}
	return sysfs_emit(buf, "[reg@0x%04x] 0x%0*x (%u)\n", addr, localdrv_reg_digits(priv), value,
			  value);
}

static ssize_t localdrv_dbg_reg_value_set(struct device *dev, struct device_attribute *attr,
					  const char *buf, size_t count)
{
	struct localdrv_priv *priv = to_localdrv(dev);
	unsigned int value;
	int ret;

	(void)attr;
	// Decimal is tried first, then hex. "10" therefore writes ten, while "0x10" and "1f" fail as
	// decimal and write 16 and 31. A hex number made of decimal digits alone needs the 0x prefix,
	// unlike in dbg_reg_address.
	if (kstrtouint(buf, 10, &value) && kstrtouint(buf, 16, &value)) {
		dev_err(dev, "localdrv_dbg_reg_value_set error: input format wrong (%s)", buf);
		return -EINVAL;
	}
	// Covers the use of dbg_reg_address too, so the address cannot change between choosing the
	// register and writing it.
	mutex_lock(&priv->mutex);
	ret = priv->sensor->ops->write_register(priv->mgr, priv->dbg_reg_address, (u16)value);
	mutex_unlock(&priv->mutex);
	if (ret) {
		dev_err(dev, "localdrv_dbg_reg_value_set error: WriteRegisterValue() failed");
		return -ENODEV;
	}
	return count;
}

/* ---- groups ------------------------------------------------------------ */

static struct device_attribute dev_attr_sensor_type =
	__ATTR(sensor_type, 0444, localdrv_sensor_type_get, NULL);
static struct device_attribute dev_attr_frame_sizes =
	__ATTR(frame_sizes, 0444, localdrv_frame_sizes_get, NULL);
static struct device_attribute dev_attr_temperature =
	__ATTR(temperature, 0444, localdrv_temperature_get, NULL);

static struct device_attribute dev_attr_exposure_time =
	__ATTR(exposure_time, 0644, localdrv_exposure_time_get, localdrv_exposure_time_set);
static struct device_attribute dev_attr_analogue_gain =
	__ATTR(analogue_gain, 0644, localdrv_analogue_gain_get, localdrv_analogue_gain_set);
static struct device_attribute dev_attr_digital_gain =
	__ATTR(digital_gain, 0644, localdrv_digital_gain_get, localdrv_digital_gain_set);
static struct device_attribute dev_attr_trigger_mode =
	__ATTR(trigger_mode, 0644, localdrv_trigger_mode_get, localdrv_trigger_mode_set);
static struct device_attribute dev_attr_current_roi =
	__ATTR(current_roi, 0444, localdrv_current_roi_get, NULL);
static struct device_attribute dev_attr_framerate =
	__ATTR(framerate, 0644, localdrv_framerate_get, localdrv_framerate_set);
static struct device_attribute dev_attr_vfpn_disabled =
	__ATTR(vfpn_disabled, 0644, localdrv_vfpn_disabled_get, localdrv_vfpn_disabled_set);
static struct device_attribute dev_attr_test_pattern =
	__ATTR(test_pattern, 0644, localdrv_test_pattern_get, localdrv_test_pattern_set);

static struct device_attribute dev_attr_dbg_reg_address =
	__ATTR(dbg_reg_address, 0644, localdrv_dbg_reg_address_get, localdrv_dbg_reg_address_set);
static struct device_attribute dev_attr_dbg_reg_value =
	__ATTR(dbg_reg_value, 0600, localdrv_dbg_reg_value_get, localdrv_dbg_reg_value_set);

/* Files of the optional parts show only for a sensor that has the part. */
static umode_t localdrv_attr_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	// Runs while sysfs_create_group() adds the files, so priv->sensor must be set before
	// localdrv_create_sysfs() is called.
	const struct localdrv_sensor_ops *ops = to_localdrv(kobj_to_dev(kobj))->sensor->ops;

	(void)n;
	// Attributes are recognised by their address. Returning 0 keeps a file from being created, and
	// the handlers of these three files rely on that: they call the optional operation without
	// testing the pointer. A new optional attribute needs its own test here.
	if (attr == &dev_attr_temperature.attr && !ops->read_temperature)
		return 0;
	if (attr == &dev_attr_digital_gain.attr && !ops->set_digital_gain)
		return 0;
	if (attr == &dev_attr_vfpn_disabled.attr && !ops->enable_vfpn)
		return 0;
	// Files that stay keep the permissions given in their __ATTR() definition.
	return attr->mode;
}

static struct attribute *localdrv_hw_info_attrs[] = {
	&dev_attr_sensor_type.attr,
	&dev_attr_frame_sizes.attr,
	&dev_attr_temperature.attr,
	NULL,
};

static const struct attribute_group localdrv_hw_info_group = {
	.name = "hw_info",
	.attrs = localdrv_hw_info_attrs,
	.is_visible = localdrv_attr_visible,
};

static struct attribute *localdrv_settings_attrs[] = {
	&dev_attr_exposure_time.attr,
	&dev_attr_analogue_gain.attr,
	&dev_attr_digital_gain.attr,
	&dev_attr_trigger_mode.attr,
	&dev_attr_current_roi.attr,
	&dev_attr_framerate.attr,
	&dev_attr_vfpn_disabled.attr,
	&dev_attr_test_pattern.attr,
	NULL,
};

static const struct attribute_group localdrv_settings_group = {
	.name = "settings",
	.attrs = localdrv_settings_attrs,
	.is_visible = localdrv_attr_visible,
};

static struct attribute *localdrv_debug_reg_attrs[] = {
	&dev_attr_dbg_reg_address.attr,
	&dev_attr_dbg_reg_value.attr,
	NULL,
};

// Has no visibility callback, so both files are created for every sensor.
static const struct attribute_group localdrv_debug_reg_group = {
	.name = "debug_reg",
	.attrs = localdrv_debug_reg_attrs,
};

// Either all three groups exist afterwards or none does: a failure removes the groups made before
// it. The probe relies on this and does not call localdrv_remove_sysfs() when this function fails.
// Whatever sysfs reported, the caller gets -EINVAL.
int localdrv_create_sysfs(struct localdrv_priv *priv, struct device *dev)
{
	(void)priv;
	if (sysfs_create_group(&dev->kobj, &localdrv_hw_info_group)) {
		dev_err(dev, "Device create sysfs hw_info group failed\n");
		return -EINVAL;
	}
	if (sysfs_create_group(&dev->kobj, &localdrv_settings_group)) {
		dev_err(dev, "Device create sysfs settings group failed\n");
		sysfs_remove_group(&dev->kobj, &localdrv_hw_info_group);
		return -EINVAL;
	}
	if (sysfs_create_group(&dev->kobj, &localdrv_debug_reg_group)) {
		dev_err(dev, "Device create sysfs debug_reg group failed\n");
		sysfs_remove_group(&dev->kobj, &localdrv_settings_group);
		sysfs_remove_group(&dev->kobj, &localdrv_hw_info_group);
		return -EINVAL;
	}
	return 0;
}

// Expects that localdrv_create_sysfs() has succeeded, and takes the groups away in reverse order.
void localdrv_remove_sysfs(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &localdrv_debug_reg_group);
	sysfs_remove_group(&dev->kobj, &localdrv_settings_group);
	sysfs_remove_group(&dev->kobj, &localdrv_hw_info_group);
}

/* ---- debugfs ----------------------------------------------------------- */

static int debugfs_status_show(struct seq_file *s, void *data)
{
	// The seq_file carries the device given to debugfs_create_devm_seqfile(), and the private
	// state is found from that.
	struct localdrv_priv *priv = to_localdrv(localdrv_seq_private(s));

	(void)data;
	// Held for the whole print, so no setter that takes this lock can change registers halfway
	// through. In turn, a long print delays those setters and stream changes.
	mutex_lock(&priv->mutex);
	priv->sensor->ops->print_registers(priv->mgr, "Registers Print", s);
	mutex_unlock(&priv->mutex);
	return 0;
}

static int debugfs_dump_all_registers(struct seq_file *s, void *data)
{
	struct localdrv_priv *priv = to_localdrv(localdrv_seq_private(s));

	(void)data;
	mutex_lock(&priv->mutex);
	priv->sensor->ops->dump_registers(priv->mgr, "Registers Dump", s);
	mutex_unlock(&priv->mutex);
	return 0;
}

// Returns nothing, since debugfs is an aid only: the probe goes on without the directory when it
// cannot be made.
void localdrv_create_debugfs(struct localdrv_priv *priv, struct device *dev)
{
	struct dentry *dir = debugfs_create_dir(priv->sensor->name, NULL);

	// An error pointer means that debugfs is not built in or that the directory could not be
	// created.
	if (IS_ERR(dir)) {
		dev_info(dev, "Debugfs not enabled");
		return;
	}
	if (!dir) {
		dev_err(dev, "Failed to initialize debugfs");
		return;
	}
	// Stays NULL from the zeroed allocation when one of the returns above is taken;
	// debugfs_remove_recursive() accepts that, so removal needs no test.
	priv->debugfs_dir = dir;
	debugfs_create_devm_seqfile(dev, "status", dir, debugfs_status_show);
	debugfs_create_devm_seqfile(dev, "registers_dump", dir, debugfs_dump_all_registers);
}

void localdrv_remove_debugfs(struct localdrv_priv *priv)
{
	debugfs_remove_recursive(priv->debugfs_dir);
	// Makes a second call do nothing instead of removing a stale directory.
	priv->debugfs_dir = NULL;
}

/* ---- temperature monitor ----------------------------------------------- */

static umode_t localdrv_hwmon_is_visible(const void *data, enum hwmon_sensor_types type,
					 u32 attr, int channel)
{
	(void)data;
	(void)channel;
	// Temperature input is the one attribute offered, read-only; returning 0 for the rest keeps
	// their files from being created.
	if (type == hwmon_temp && attr == hwmon_temp_input)
		return 0444;
	return 0;
}

static int localdrv_hwmon_read(struct device *dev, enum hwmon_sensor_types type, u32 attr,
			       int channel, long *val)
{
	// This device is the hwmon device and not the I2C client. Its driver data is the priv pointer
	// given at registration, so to_localdrv() is not used here.
	struct localdrv_priv *priv = dev_get_drvdata(dev);
	s32 temp = 0;
	int ret;

	(void)channel;
	*val = 0;
	if (type != hwmon_temp)
		return -EINVAL;
	if (attr != hwmon_temp_input)
		return -EOPNOTSUPP;
	mutex_lock(&priv->mutex);
	ret = priv->sensor->ops->read_temperature(priv->mgr, &temp);
	mutex_unlock(&priv->mutex);
	// The manager's own code is replaced by -EIO, and the output keeps the 0 set at the start.
	if (ret)
		return -EIO;
	*val = temp;
	return 0;
}

// Describes one temperature channel with a single input attribute; the NULL entry ends the list.
static const struct hwmon_channel_info *localdrv_hwmon_info[] = {
	HWMON_CHANNEL_INFO(temp, HWMON_T_INPUT),
	NULL,
};

static const struct hwmon_ops localdrv_hwmon_ops = {
	.is_visible = localdrv_hwmon_is_visible,
	.read = localdrv_hwmon_read,
};

static const struct hwmon_chip_info localdrv_hwmon_chip_info = {
	.ops = &localdrv_hwmon_ops,
	.info = localdrv_hwmon_info,
};

int localdrv_register_hwmon(struct localdrv_priv *priv, struct i2c_client *client)
{
	struct device *hwmon;

	// Device-managed, so the hwmon device goes away when the driver is unbound and neither the
	// probe nor localdrv_remove() unregisters it. The probe calls this only for a sensor with
	// read_temperature, which localdrv_hwmon_read() calls without a test.
	hwmon = devm_hwmon_device_register_with_info(&client->dev, client->name, priv,
						     &localdrv_hwmon_chip_info, NULL);
	if (IS_ERR(hwmon))
		return PTR_ERR(hwmon);
	priv->hwmon_dev = hwmon;
	return 0;
}
