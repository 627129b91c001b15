/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Host stand-in for the kernel interfaces that the sensor managers, the
 * sensor module framework and the motor module use: devices and
 * device-managed memory, I2C clients, mutexes, atomics and references,
 * printk, sysfs, debugfs, hwmon, GPIO lines, V4L2 sub-devices and controls.
 * It keeps what the framework registers so that the host tests can act as
 * the kernel (bind the driver, read and write attributes, set controls, call
 * pad ops). The basic types, struct i2c_msg and struct seq_file are in
 * shim_base.h; the <linux/...> and <media/...> headers of this folder lead
 * here. One source per kernel service implements it.
 */
#ifndef CAMCOMMON_SHIM_KERNEL_H
#define CAMCOMMON_SHIM_KERNEL_H

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <linux/types.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <linux/v4l2-controls.h>

#include "shim_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basics ------------------------------------------------------------ */

typedef unsigned short umode_t;
typedef unsigned int gfp_t;
#define GFP_KERNEL 0u
#define CONFIG_VIDEO_V4L2_SUBDEV_API 1
#define PAGE_SIZE 4096

#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)

#ifndef container_of
#define container_of(ptr, type, member) ((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define S32_MAX INT32_MAX
#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif

/* ---- atomics and references -------------------------------------------- */

typedef struct {
	int counter;
} atomic_t;

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_dec_and_test(atomic_t *v)
{
	return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_ACQ_REL) == 0;
}
/* Decrements only when the result stays >= 0; returns the would-be result. */
static inline int atomic_dec_if_positive(atomic_t *v)
{
	int old = __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);

	for (;;) {
		int dec = old - 1;

		if (dec < 0)
			return dec;
		if (__atomic_compare_exchange_n(&v->counter, &old, dec, 0, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return dec;
	}
}

struct kref {
	atomic_t refcount;
};

static inline void kref_init(struct kref *k) { atomic_set(&k->refcount, 1); }
static inline void kref_get(struct kref *k) { atomic_inc(&k->refcount); }
static inline int kref_put(struct kref *k, void (*release)(struct kref *k))
{
	if (!atomic_dec_and_test(&k->refcount))
		return 0;
	release(k);
	return 1;
}

/* ---- printk ------------------------------------------------------------ */

#define LOGLEVEL_ERR 3
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

/* Log lines without a device; a program that uses them provides the sink. */
__printf(2, 3) void host_printk(int level, const char *fmt, ...);
#define pr_err(...) host_printk(LOGLEVEL_ERR, __VA_ARGS__)
#define pr_info(...) host_printk(LOGLEVEL_INFO, __VA_ARGS__)
#define pr_debug(...) host_printk(LOGLEVEL_DEBUG, __VA_ARGS__)

static inline const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');

	return tail ? tail + 1 : path;
}

/* Kernel objects the motor module's descriptor holds but its logic never touches. */
struct cdev;
struct task_struct;
struct zentrel_device;

#define MAX_ERRNO 4095
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO; }

static inline unsigned long __fls(unsigned long word) { return 63 - __builtin_clzl(word); }
static inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }

int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtobool(const char *s, bool *res);
__printf(2, 3) int sysfs_emit(char *buf, const char *fmt, ...);

/* ---- devices, logging, device-managed resources ------------------------ */

struct kobject {
	const char *name;
};

struct shim_gpio_prop {
	const char *name;
	int gpio;
};

struct device_node {
	const char *name;
	struct shim_gpio_prop props[4];
};

struct device {
	struct kobject kobj;
	struct device *parent;
	struct device_node *of_node;
	void *driver_data;
	char name[48];
};

#define kobj_to_dev(k) container_of(k, struct device, kobj)

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline const char *dev_name(const struct device *dev) { return dev->name; }

__printf(3, 4) void shim_dev_log(const struct device *dev, const char *level, const char *fmt, ...);
#define dev_err(dev, ...) shim_dev_log(dev, "err", __VA_ARGS__)
#define dev_warn(dev, ...) shim_dev_log(dev, "warn", __VA_ARGS__)
#define dev_info(dev, ...) shim_dev_log(dev, "info", __VA_ARGS__)
#define dev_dbg(dev, ...) shim_dev_log(dev, "dbg", __VA_ARGS__)

void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, const void *p);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);

/* ---- mutex ------------------------------------------------------------- */

struct mutex {
	pthread_mutex_t lock;
	int held;
};

void mutex_init(struct mutex *m);
void mutex_destroy(struct mutex *m);
void mutex_lock(struct mutex *m);
void mutex_unlock(struct mutex *m);
static inline bool mutex_is_locked(struct mutex *m) { return READ_ONCE(m->held) != 0; }

/* ---- delays ------------------------------------------------------------ */

void usleep_range(unsigned long min, unsigned long max);
void msleep(unsigned int ms);

/* ---- I2C --------------------------------------------------------------- */

#define I2C_FUNC_I2C 0x00000001
#define I2C_FUNC_SMBUS_READ_WORD_DATA 0x00200000
#define I2C_FUNC_SMBUS_WRITE_WORD_DATA 0x00400000

struct i2c_adapter {
	struct device dev;
	u32 functionality;
	/* The simulated bus: answers num when every message went, else a negative error. */
	int (*xfer)(void *ctx, struct i2c_msg *msgs, int num);
	void *ctx;
};

struct i2c_client {
	unsigned short flags;
	unsigned short addr;
	char name[20];
	struct i2c_adapter *adapter;
	struct device dev;
};

struct i2c_device_id {
	char name[20];
	unsigned long driver_data;
};

struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

struct device_driver {
	const char *name;
	const struct of_device_id *of_match_table;
};

struct i2c_driver {
	struct device_driver driver;
	int (*probe)(struct i2c_client *client, const struct i2c_device_id *id);
	void (*remove)(struct i2c_client *client);
	const struct i2c_device_id *id_table;
};

static inline bool i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
	return (adap->functionality & func) == func;
}
static inline void *i2c_get_clientdata(const struct i2c_client *c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(struct i2c_client *c, void *d) { dev_set_drvdata(&c->dev, d); }
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);


/* ---- module ------------------------------------------------------------ */

#define MODULE_DEVICE_TABLE(type, name)
#define MODULE_DESCRIPTION(text) static const char shim_module_description[] __attribute__((unused)) = text
#define MODULE_LICENSE(text) static const char shim_module_license[] __attribute__((unused)) = text
/* The host build hands the driver to the tests through SHIM_MODULE_ENTRY(). */
#define module_i2c_driver(drv)                                                                 \
	struct i2c_driver *SHIM_MODULE_ENTRY(void);                                                \
	struct i2c_driver *SHIM_MODULE_ENTRY(void) { return &(drv); }

/* ---- sysfs ------------------------------------------------------------- */

struct attribute {
	const char *name;
	umode_t mode;
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

#define __ATTR(_name, _mode, _show, _store)                                                    \
	{ .attr = { .name = #_name, .mode = (_mode) }, .show = (_show), .store = (_store) }

struct attribute_group {
	const char *name;
	/* The mode a file gets, 0 to leave it out; NULL keeps every file's own mode. */
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
	struct attribute **attrs;
};

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);

/* ---- debugfs ----------------------------------------------------------- */

struct dentry {
	char name[32];
	struct dentry *parent;
	bool removed;
};

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
				 int (*read_fn)(struct seq_file *s, void *data));
void debugfs_remove_recursive(struct dentry *dentry);
/* The sequence file of shim_base.h has no private pointer; the shim keeps it aside. */
void *shim_seq_private(struct seq_file *s);
#define localdrv_seq_private(s) shim_seq_private(s)

/* ---- hwmon ------------------------------------------------------------- */

enum hwmon_sensor_types {
	hwmon_chip,
	hwmon_temp,
	hwmon_in,
	hwmon_curr,
	hwmon_power,
	hwmon_energy,
	hwmon_humidity,
	hwmon_fan,
	hwmon_pwm,
	hwmon_intrusion,
	hwmon_max,
};

enum hwmon_temp_attributes {
	hwmon_temp_enable,
	hwmon_temp_input,
	hwmon_temp_type,
};

#define HWMON_T_INPUT BIT(hwmon_temp_input)

struct hwmon_channel_info {
	enum hwmon_sensor_types type;
	const u32 *config;
};

#define HWMON_CHANNEL_INFO(stype, ...)                                                         \
	(&(struct hwmon_channel_info){ .type = hwmon_##stype,                                  \
				       .config = (const u32[]){ __VA_ARGS__, 0 } })

struct hwmon_ops {
	umode_t (*is_visible)(const void *drvdata, enum hwmon_sensor_types type, u32 attr,
			      int channel);
	int (*read)(struct device *dev, enum hwmon_sensor_types type, u32 attr, int channel,
		    long *val);
};

struct hwmon_chip_info {
	const struct hwmon_ops *ops;
	const struct hwmon_channel_info **info;
};

struct device *devm_hwmon_device_register_with_info(struct device *dev, const char *name,
						     void *drvdata,
						     const struct hwmon_chip_info *info,
						     const void *extra_groups);

/* ---- GPIO lines -------------------------------------------------------- */

#define GPIOF_DIR_OUT (0 << 0)
#define GPIOF_DIR_IN (1 << 0)
#define GPIOF_INIT_LOW (0 << 1)
#define GPIOF_INIT_HIGH (1 << 1)
#define GPIOF_IN (GPIOF_DIR_IN)
#define GPIOF_OUT_INIT_LOW (GPIOF_DIR_OUT | GPIOF_INIT_LOW)
#define GPIOF_OUT_INIT_HIGH (GPIOF_DIR_OUT | GPIOF_INIT_HIGH)
#define GPIOF_ACTIVE_LOW (1 << 2)

int of_get_named_gpio(const struct device_node *np, const char *propname, int index);
static inline bool gpio_is_valid(int number) { return number >= 0 && number < 512; }
int devm_gpio_request_one(struct device *dev, unsigned int gpio, unsigned long flags,
			  const char *label);
void gpio_set_value_cansleep(unsigned int gpio, int value);

/* ---- media entity ------------------------------------------------------ */

#define MEDIA_ENT_F_CAM_SENSOR 0x00020001
#define MEDIA_PAD_FL_SINK (1U << 0)
#define MEDIA_PAD_FL_SOURCE (1U << 1)

struct media_entity;

struct media_pad {
	struct media_entity *entity;
	u16 index;
	unsigned long flags;
};

struct media_entity_operations {
	int (*link_setup)(struct media_entity *entity, const struct media_pad *local,
			  const struct media_pad *remote, u32 flags);
};

struct media_entity {
	const char *name;
	u32 function;
	unsigned long flags;
	u16 num_pads;
	struct media_pad *pads;
	const struct media_entity_operations *ops;
};

int media_entity_pads_init(struct media_entity *entity, u16 num_pads, struct media_pad *pads);
static inline void media_entity_cleanup(struct media_entity *entity) { (void)entity; }

/* ---- V4L2 sub-device --------------------------------------------------- */

struct v4l2_subdev;
struct v4l2_ctrl_handler;

/* Per-pad formats of a TRY request, kept by the caller (a file handle). */
struct v4l2_subdev_pad_config {
	struct v4l2_mbus_framefmt try_fmt;
	struct v4l2_rect try_crop;
	struct v4l2_rect try_compose;
};

struct v4l2_subdev_state {
	struct v4l2_subdev_pad_config *pads;
};

struct v4l2_subdev_video_ops {
	int (*s_stream)(struct v4l2_subdev *sd, int enable);
	int (*g_frame_interval)(struct v4l2_subdev *sd, struct v4l2_subdev_frame_interval *fi);
};

struct v4l2_subdev_pad_ops {
	int (*enum_mbus_code)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			      struct v4l2_subdev_mbus_code_enum *code);
	int (*enum_frame_size)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			       struct v4l2_subdev_frame_size_enum *fse);
	int (*get_fmt)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt);
	int (*set_fmt)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt);
	int (*get_selection)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel);
	int (*set_selection)(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel);
};

struct v4l2_subdev_core_ops;
struct v4l2_subdev_sensor_ops;

struct v4l2_subdev_ops {
	const struct v4l2_subdev_core_ops *core;
	const struct v4l2_subdev_video_ops *video;
	const struct v4l2_subdev_pad_ops *pad;
	const struct v4l2_subdev_sensor_ops *sensor;
};

#define V4L2_SUBDEV_FL_IS_I2C (1U << 0)
#define V4L2_SUBDEV_FL_HAS_DEVNODE (1U << 2)
#define V4L2_SUBDEV_FL_HAS_EVENTS (1U << 3)
#define V4L2_SUBDEV_NAME_SIZE 32

struct v4l2_subdev {
	struct media_entity entity;
	u32 flags;
	const struct v4l2_subdev_ops *ops;
	struct v4l2_ctrl_handler *ctrl_handler;
	char name[V4L2_SUBDEV_NAME_SIZE];
	struct device *dev;
	bool async_registered;
};

#define media_entity_to_v4l2_subdev(ent) container_of(ent, struct v4l2_subdev, entity)

static inline struct v4l2_mbus_framefmt *
v4l2_subdev_get_try_format(struct v4l2_subdev *sd, struct v4l2_subdev_state *state, unsigned int pad)
{
	(void)sd;
	return state && state->pads ? &state->pads[pad].try_fmt : NULL;
}

void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client,
			  const struct v4l2_subdev_ops *ops);
int v4l2_async_register_subdev_sensor(struct v4l2_subdev *sd);
void v4l2_async_unregister_subdev(struct v4l2_subdev *sd);

/* ---- V4L2 controls ----------------------------------------------------- */

struct v4l2_ctrl;

struct v4l2_ctrl_ops {
	int (*g_volatile_ctrl)(struct v4l2_ctrl *ctrl);
	int (*try_ctrl)(struct v4l2_ctrl *ctrl);
	int (*s_ctrl)(struct v4l2_ctrl *ctrl);
};

struct v4l2_ctrl {
	struct v4l2_ctrl_handler *handler;
	const struct v4l2_ctrl_ops *ops;
	u32 id;
	const char *name;
	enum v4l2_ctrl_type type;
	s64 minimum;
	s64 maximum;
	s64 default_value;
	u64 step;
	u32 flags;
	s32 val;
	s32 cur_val;
};

#define SHIM_MAX_CTRLS 8

struct v4l2_ctrl_handler {
	struct v4l2_ctrl *ctrls[SHIM_MAX_CTRLS];
	int nr_of_ctrls;
	int error;
};

struct v4l2_ctrl_config {
	const struct v4l2_ctrl_ops *ops;
	const void *type_ops;
	u32 id;
	const char *name;
	enum v4l2_ctrl_type type;
	s64 min;
	s64 max;
	u64 step;
	s64 def;
	u32 flags;
	const char *const *qmenu;
};

int v4l2_ctrl_handler_init(struct v4l2_ctrl_handler *hdl, unsigned int nr_of_controls_hint);
void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler *hdl);
int v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl);
struct v4l2_ctrl *v4l2_ctrl_new_std(struct v4l2_ctrl_handler *hdl, const struct v4l2_ctrl_ops *ops,
				    u32 id, s64 min, s64 max, u64 step, s64 def);
struct v4l2_ctrl *v4l2_ctrl_new_custom(struct v4l2_ctrl_handler *hdl,
				       const struct v4l2_ctrl_config *cfg, void *priv);

#ifdef __cplusplus
}
#endif

#endif /* CAMCOMMON_SHIM_KERNEL_H */
