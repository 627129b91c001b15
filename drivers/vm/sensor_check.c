// SPDX-License-Identifier: GPL-2.0
/*
 * Image sensors in the check VM: the test-only I2C adapter "i2c-sensor-sim"
 * serves a simulated Vararo (0x10) and AR013x (0x20); lynvexcam and orbalcam
 * bind to them. Their sysfs, debugfs and hwmon files, the AR013x power
 * lines, the V4L2 sub-device nodes (format, selection, frame sizes, frame
 * interval, controls), and clean unbinding, rebinding and unloading.
 */
#include <dirent.h>
#include <sys/ioctl.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include "check.h"

#define CID_SENSOR_TYPE 0x00982900
#define CID_TRIGGER_MODE 0x00982901
#define MBUS_Y8 0x2001

struct sensor {
	const char *name;    /* driver, I2C id, debugfs directory */
	const char *address; /* the client's address part of its device name */
	const char *type_text;
	unsigned int width, height;
	int exposure_default;
	char dev[64];        /* /sys/bus/i2c/devices/<bus>-<address> */
	char node[32];       /* /dev/v4l-subdevN */
};

static struct sensor vararo = { .name = "vararo", .address = "0010", .type_text = "VARARO_GRAY_2MP\n",
				.width = 1920, .height = 1080, .exposure_default = 100 };
static struct sensor ar013x = { .name = "ar013x", .address = "0020", .type_text = "AR0134_GRAY_1_2MP\n",
				.width = 1280, .height = 960, .exposure_default = 500 };

static int bus_nr = -1;

static const char *file_of(const struct sensor *s, const char *rel)
{
	static char path[192];

	snprintf(path, sizeof(path), "%s/%s", s->dev, rel);
	return path;
}

#define ATTR(s, rel) READ(file_of(s, rel))
#define STORE(s, rel, text) write_text(file_of(s, rel), text)

/* The adapter's bus number, from its name in sysfs. */
static void find_bus(void)
{
	char path[128];
	int i;

	for (i = 0; i < 64 && bus_nr < 0; i++) {
		snprintf(path, sizeof(path), "/sys/bus/i2c/devices/i2c-%d/name", i);
		if (!strcmp(READ(path), "i2c-sensor-sim\n"))
			bus_nr = i;
	}
	CHECK(bus_nr >= 0);
	snprintf(vararo.dev, sizeof(vararo.dev), "/sys/bus/i2c/devices/%d-%s", bus_nr, vararo.address);
	snprintf(ar013x.dev, sizeof(ar013x.dev), "/sys/bus/i2c/devices/%d-%s", bus_nr, ar013x.address);
}

/* The sub-device node whose entity carries the sensor's name; "" when none. */
static const char *find_node(struct sensor *s)
{
	char path[128], want[32];
	int i;

	s->node[0] = '\0';
	snprintf(want, sizeof(want), "%s\n", s->name);
	for (i = 0; i < 16; i++) {
		snprintf(path, sizeof(path), "/sys/class/video4linux/v4l-subdev%d/name", i);
		if (!strcmp(READ(path), want))
			snprintf(s->node, sizeof(s->node), "/dev/v4l-subdev%d", i);
	}
	return s->node;
}

static int xioctl(int fd, unsigned long req, void *arg)
{
	return SYSRES(ioctl(fd, req, arg));
}

static int get_ctrl(int fd, unsigned int id, int *value)
{
	struct v4l2_control c = { .id = id };
	int ret = xioctl(fd, VIDIOC_G_CTRL, &c);

	*value = c.value;
	return ret;
}

static int set_ctrl(int fd, unsigned int id, int value)
{
	struct v4l2_control c = { .id = id, .value = value };

	return xioctl(fd, VIDIOC_S_CTRL, &c);
}

static int get_fmt(int fd, unsigned int which, struct v4l2_mbus_framefmt *f)
{
	struct v4l2_subdev_format fmt = { .which = which, .pad = 0 };
	int ret = xioctl(fd, VIDIOC_SUBDEV_G_FMT, &fmt);

	*f = fmt.format;
	return ret;
}

static int set_fmt(int fd, unsigned int which, unsigned int w, unsigned int h)
{
	struct v4l2_subdev_format fmt = { .which = which, .pad = 0 };

	fmt.format.width = w;
	fmt.format.height = h;
	fmt.format.code = MBUS_Y8;
	return xioctl(fd, VIDIOC_SUBDEV_S_FMT, &fmt);
}

static int get_sel(int fd, unsigned int target, struct v4l2_rect *r)
{
	struct v4l2_subdev_selection sel = { .which = V4L2_SUBDEV_FORMAT_ACTIVE, .target = target };
	int ret = xioctl(fd, VIDIOC_SUBDEV_G_SELECTION, &sel);

	*r = sel.r;
	return ret;
}

static int set_sel(int fd, int x, int y, unsigned int w, unsigned int h)
{
	struct v4l2_subdev_selection sel = { .which = V4L2_SUBDEV_FORMAT_ACTIVE,
					     .target = V4L2_SEL_TGT_CROP };

	sel.r.left = x;
	sel.r.top = y;
	sel.r.width = w;
	sel.r.height = h;
	return xioctl(fd, VIDIOC_SUBDEV_S_SELECTION, &sel);
}

static void check_rect(const struct v4l2_rect *r, int x, int y, unsigned int w, unsigned int h)
{
	if (r->left != x || r->top != y || r->width != w || r->height != h)
		check_fail(__FILE__, __LINE__, "rectangle %d,%d %ux%u, expected %d,%d %ux%u", r->left, r->top,
			   r->width, r->height, x, y, w, h);
}

/* What both sensors answer alike after the probe. */
static int check_common_node(struct sensor *s)
{
	struct v4l2_subdev_mbus_code_enum code = { .which = V4L2_SUBDEV_FORMAT_ACTIVE };
	struct v4l2_subdev_frame_size_enum size = { .which = V4L2_SUBDEV_FORMAT_ACTIVE, .code = MBUS_Y8 };
	struct v4l2_subdev_frame_interval fi = { .pad = 0 };
	struct v4l2_mbus_framefmt f;
	struct v4l2_rect r;
	int fd, v;

	CHECK(find_node(s)[0] != '\0');
	fd = open(s->node, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return -1;

	CHECK_EQ(0, get_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, &f));
	CHECK_EQ(s->width, f.width);
	CHECK_EQ(s->height, f.height);
	CHECK_EQ(MBUS_Y8, f.code);
	CHECK_EQ(V4L2_COLORSPACE_RAW, f.colorspace);

	CHECK_EQ(0, xioctl(fd, VIDIOC_SUBDEV_ENUM_MBUS_CODE, &code));
	CHECK_EQ(MBUS_Y8, code.code);
	code.index = 1;
	CHECK_EQ(-EINVAL, xioctl(fd, VIDIOC_SUBDEV_ENUM_MBUS_CODE, &code));
	CHECK_EQ(0, xioctl(fd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &size));
	CHECK_EQ(s->width, size.max_width);
	CHECK_EQ(s->height, size.max_height);
	size.code = 0x2002;
	CHECK_EQ(-EINVAL, xioctl(fd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &size));

	CHECK_EQ(0, get_sel(fd, V4L2_SEL_TGT_CROP, &r));
	check_rect(&r, 0, 0, s->width, s->height);
	CHECK_EQ(0, get_sel(fd, V4L2_SEL_TGT_CROP_BOUNDS, &r));
	check_rect(&r, 0, 0, s->width, s->height);
	CHECK_EQ(-EINVAL, get_sel(fd, 0x100, &r));
	/* Unchanged, and beyond the sensor: the ROI stays. */
	CHECK_EQ(0, set_sel(fd, 0, 0, s->width, s->height));
	CHECK_EQ(-EINVAL, set_sel(fd, 8, 0, s->width, s->height));
	CHECK_EQ(0, get_sel(fd, V4L2_SEL_TGT_CROP, &r));
	check_rect(&r, 0, 0, s->width, s->height);

	/* 25 frames per second, as written to "framerate" before. */
	CHECK_EQ(0, xioctl(fd, VIDIOC_SUBDEV_G_FRAME_INTERVAL, &fi));
	CHECK(fi.interval.numerator == 1 && fi.interval.denominator == 25);

	CHECK_EQ(0, get_ctrl(fd, V4L2_CID_EXPOSURE, &v));
	CHECK_EQ(s->exposure_default, v);
	CHECK_EQ(0, get_ctrl(fd, CID_TRIGGER_MODE, &v));
	CHECK_EQ(1, v);
	CHECK_EQ(0, get_ctrl(fd, CID_SENSOR_TYPE, &v));
	CHECK_EQ(0, v);
	CHECK_EQ(0, set_ctrl(fd, V4L2_CID_EXPOSURE, 2000));
	CHECK_STR("2000\n", ATTR(s, "settings/exposure_time"));
	/* The control framework limits the value to the control's range first. */
	CHECK_EQ(0, set_ctrl(fd, CID_TRIGGER_MODE, 2));
	CHECK_EQ(0, get_ctrl(fd, CID_TRIGGER_MODE, &v));
	CHECK_EQ(1, v);
	return fd;
}

/* Service files that both sensors offer alike. */
static void check_common_files(struct sensor *s)
{
	char path[128];

	CHECK_STR(s->type_text, ATTR(s, "hw_info/sensor_type"));
	CHECK(strstr(ATTR(s, "hw_info/frame_sizes"), "[Frame sizes]\n") == text_buf);
	CHECK(strstr(ATTR(s, "settings/current_roi"), "[Current roi]\n") == text_buf);
	CHECK_EQ(-EINVAL, STORE(s, "settings/exposure_time", "1000001\n"));
	CHECK_EQ(-EINVAL, STORE(s, "settings/analogue_gain", "abc\n"));
	CHECK_EQ(5, STORE(s, "settings/exposure_time", "1500\n"));
	CHECK_STR("1500\n", ATTR(s, "settings/exposure_time"));
	CHECK_EQ(-EINVAL, STORE(s, "settings/framerate", "0\n"));
	CHECK_EQ(3, STORE(s, "settings/framerate", "25\n"));
	CHECK_STR("25\n", ATTR(s, "settings/framerate"));
	CHECK_EQ(1, STORE(s, "settings/trigger_mode", "\n"));
	CHECK_STR("triggered\n", ATTR(s, "settings/trigger_mode"));
	CHECK_EQ(2, STORE(s, "settings/test_pattern", "1\n"));
	CHECK_STR("1\n", ATTR(s, "settings/test_pattern"));
	CHECK_EQ(2, STORE(s, "settings/test_pattern", "0\n"));
	CHECK_EQ(-EINVAL, STORE(s, "debug_reg/dbg_reg_value", "zz\n"));

	snprintf(path, sizeof(path), "/sys/kernel/debug/%s/status", s->name);
	CHECK(strstr(READ(path), "Registers Print") != NULL);
	snprintf(path, sizeof(path), "/sys/kernel/debug/%s/registers_dump", s->name);
	CHECK(strstr(READ(path), "Registers Dump") != NULL);
}

static void check_vararo(void)
{
	struct v4l2_mbus_framefmt f;
	struct v4l2_rect r;
	int fd, v;

	check_common_files(&vararo);
	CHECK_EQ(2, STORE(&vararo, "settings/analogue_gain", "2\n"));
	CHECK_STR("20\n", ATTR(&vararo, "settings/analogue_gain"));
	CHECK_EQ(4, STORE(&vararo, "settings/digital_gain", "512\n"));
	CHECK_STR("512\n", ATTR(&vararo, "settings/digital_gain"));
	CHECK_EQ(2, STORE(&vararo, "settings/vfpn_disabled", "y\n"));
	CHECK_STR("1\n", ATTR(&vararo, "settings/vfpn_disabled"));
	CHECK_EQ(11, STORE(&vararo, "settings/trigger_mode", "continuous\n"));
	CHECK_STR("", ATTR(&vararo, "settings/framerate"));
	CHECK_EQ(10, STORE(&vararo, "settings/trigger_mode", "triggered\n"));
	/* The chip identification register; an address wider than 8 bits is cut. */
	CHECK_EQ(5, STORE(&vararo, "debug_reg/dbg_reg_address", "0x7f\n"));
	CHECK_STR("[reg@0x007f] 0x5111 (20753)\n", ATTR(&vararo, "debug_reg/dbg_reg_value"));
	CHECK_EQ(6, STORE(&vararo, "debug_reg/dbg_reg_address", "0x1ff\n"));
	CHECK_STR("0xff\n", ATTR(&vararo, "debug_reg/dbg_reg_address"));

	fd = check_common_node(&vararo);
	if (fd < 0)
		return;
	CHECK_EQ(0, get_ctrl(fd, V4L2_CID_DIGITAL_GAIN, &v));
	CHECK_EQ(0, set_ctrl(fd, V4L2_CID_DIGITAL_GAIN, 1024));
	CHECK_EQ(0, set_ctrl(fd, CID_TRIGGER_MODE, 0));
	CHECK_STR("continuous\n", ATTR(&vararo, "settings/trigger_mode"));
	CHECK_EQ(0, set_ctrl(fd, CID_TRIGGER_MODE, 1));

	/* A ROI on the steps; x off the step is refused. */
	CHECK_EQ(0, set_sel(fd, 16, 8, 512, 256));
	CHECK_EQ(0, get_sel(fd, V4L2_SEL_TGT_CROP, &r));
	check_rect(&r, 16, 8, 512, 256);
	CHECK_EQ(-EINVAL, set_sel(fd, 4, 0, 512, 256));
	CHECK_STR("[Current roi]\n  Top X :   16\n  Top Y :    8\n  Width :  512\n  Height:  256\n",
		  ATTR(&vararo, "settings/current_roi"));
	/* The format sets the ROI's size at its origin; a TRY format stays with the file. */
	CHECK_EQ(0, set_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, 1024, 512));
	CHECK_EQ(0, get_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, &f));
	CHECK(f.width == 1024 && f.height == 512);
	CHECK_EQ(0, set_fmt(fd, V4L2_SUBDEV_FORMAT_TRY, 512, 256));
	CHECK_EQ(0, get_fmt(fd, V4L2_SUBDEV_FORMAT_TRY, &f));
	CHECK(f.width == 512 && f.height == 256);
	CHECK_EQ(0, get_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, &f));
	CHECK(f.width == 1024 && f.height == 512);
	CHECK_EQ(0, set_sel(fd, 0, 0, vararo.width, vararo.height));
	close(fd);
}

/* A line of the GPIO debugfs listing, cut as the kernel cuts labels (20 characters). */
static int gpio_line(const char *label, const char *state)
{
	static char listing[8192];
	char *line = strstr(read_text("/sys/kernel/debug/gpio", listing, sizeof(listing)), label);
	char *end = line ? strchr(line, '\n') : NULL;

	if (!line)
		return 0;
	if (end)
		*end = '\0';
	return strstr(line, state) != NULL;
}

static void check_ar013x(void)
{
	struct v4l2_subdev_frame_size_enum size = { .which = V4L2_SUBDEV_FORMAT_ACTIVE, .code = MBUS_Y8 };
	struct v4l2_mbus_framefmt f;
	char hwmon[320] = "", path[320];
	struct dirent *e;
	DIR *dir;
	long t1, t2;
	int fd;

	/* Powered up through the adapter's lines: reset released (high), output enabled (low). */
	CHECK(gpio_line("ar013x_sens_reset_gp", "out hi"));
	CHECK(gpio_line("ar013x_sens_out_en_g", "out lo"));
	CHECK(gpio_line("ar013x_sens_led_on_g", " in "));

	check_common_files(&ar013x);
	CHECK_EQ(-EINVAL, STORE(&ar013x, "settings/trigger_mode", "continuous\n"));
	CHECK_EQ(7, STORE(&ar013x, "debug_reg/dbg_reg_address", "0x3000\n"));
	CHECK_STR("[reg@0x3000] 0x2406 (9222)\n", ATTR(&ar013x, "debug_reg/dbg_reg_value"));
	CHECK_EQ(5, STORE(&ar013x, "debug_reg/dbg_reg_address", "0x12\n"));
	CHECK_EQ(7, STORE(&ar013x, "debug_reg/dbg_reg_value", "0x1234\n"));
	CHECK_STR("[reg@0x0012] 0x1234 (4660)\n", ATTR(&ar013x, "debug_reg/dbg_reg_value"));

	/* The junction temperature, in the sysfs file and the hwmon channel alike. */
	t1 = strtol(ATTR(&ar013x, "hw_info/temperature"), NULL, 10);
	dir = opendir("/sys/class/hwmon");
	while (dir && (e = readdir(dir))) {
		snprintf(path, sizeof(path), "/sys/class/hwmon/%s/name", e->d_name);
		if (!strcmp(READ(path), "ar013x\n"))
			snprintf(hwmon, sizeof(hwmon), "/sys/class/hwmon/%s/temp1_input", e->d_name);
	}
	if (dir)
		closedir(dir);
	CHECK(hwmon[0] != '\0');
	t2 = strtol(READ(hwmon), NULL, 10);
	CHECK(t1 > -100000 && t1 < 200000);
	CHECK_EQ(t1, t2);

	fd = check_common_node(&ar013x);
	if (fd < 0)
		return;
	CHECK_EQ(0, xioctl(fd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &size));
	/* Triggered only: the control's range makes 0 a 1. */
	CHECK_EQ(0, set_ctrl(fd, CID_TRIGGER_MODE, 0));
	CHECK_STR("triggered\n", ATTR(&ar013x, "settings/trigger_mode"));
	/* Binning: half the width selects horizontal factor 1; vertical alone is refused. */
	CHECK_EQ(0, set_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, 640, 960));
	CHECK_EQ(0, get_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, &f));
	CHECK(f.width == 640 && f.height == 960);
	CHECK_EQ(-EINVAL, set_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, 1280, 480));
	CHECK_EQ(0, set_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, 1280, 960));
	CHECK_EQ(0, get_fmt(fd, V4L2_SUBDEV_FORMAT_ACTIVE, &f));
	CHECK(f.width == 1280 && f.height == 960);
	close(fd);
}

/* Unbinds the sensor's device from its driver: files and node go. */
static void unbind(struct sensor *s)
{
	char drv[128], dir[64];
	const char *name = strrchr(s->dev, '/') + 1;

	snprintf(drv, sizeof(drv), "/sys/bus/i2c/drivers/%s/unbind", s->name);
	snprintf(dir, sizeof(dir), "/sys/kernel/debug/%s", s->name);
	CHECK_EQ((long)strlen(name), write_text(drv, name));
	CHECK(!exists(file_of(s, "hw_info")));
	CHECK(!exists(dir));
	CHECK(find_node(s)[0] == '\0');
}

/* Unbind and bind again through sysfs: files, node and lines come back. */
static void check_rebind(struct sensor *s)
{
	char drv[128], dir[64];
	const char *name = strrchr(s->dev, '/') + 1;

	unbind(s);
	snprintf(dir, sizeof(dir), "/sys/kernel/debug/%s", s->name);
	snprintf(drv, sizeof(drv), "/sys/bus/i2c/drivers/%s/bind", s->name);
	CHECK_EQ((long)strlen(name), write_text(drv, name));
	CHECK(exists(file_of(s, "hw_info/sensor_type")));
	CHECK(exists(dir));
	CHECK(find_node(s)[0] != '\0');
}

static void load(void)
{
	CHECK_RUN("modprobe i2c_sensor_sim");
	CHECK_RUN("modprobe lynvexcam");
	CHECK_RUN("modprobe orbalcam");
	find_bus();
	CHECK(exists(file_of(&vararo, "hw_info/sensor_type")));
	CHECK(exists(file_of(&ar013x, "hw_info/sensor_type")));
}

/*
 * A bound sub-device holds its module, as under a capture driver, and the
 * AR013x holds the adapter's GPIO chip: the sensors are unbound first.
 */
static void unload(void)
{
	unbind(&ar013x);
	CHECK(!gpio_line("ar013x_sens_reset_gp", "out"));
	unbind(&vararo);
	CHECK_RUN("rmmod orbalcam");
	CHECK_RUN("rmmod lynvexcam");
	CHECK_RUN("rmmod i2c_sensor_sim");
	CHECK(!exists("/sys/bus/i2c/drivers/vararo") && !exists("/sys/bus/i2c/drivers/ar013x"));
}

int main(void)
{
	check_deadline(150);
	load();
	check_vararo();
	check_ar013x();
	check_rebind(&vararo);
	check_rebind(&ar013x);
	unload();
	/* Loaded again, in the other order: the sensors bind as the drivers come. */
	CHECK_RUN("modprobe orbalcam");
	CHECK_RUN("modprobe lynvexcam");
	CHECK_RUN("modprobe i2c_sensor_sim");
	bus_nr = -1;
	find_bus();
	CHECK_STR(vararo.type_text, ATTR(&vararo, "hw_info/sensor_type"));
	CHECK(find_node(&ar013x)[0] != '\0');
	unload();

	printf("sensor_check: %d failed checks\n", check_failures);
	return check_failures ? 1 : 0;
}
