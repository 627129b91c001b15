/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Differences between the kernel the camera runs (5.10) and newer kernels
 * the modules are also built against; one header for all modules.
 */
#ifndef DRIVERS_KCOMPAT_H
#define DRIVERS_KCOMPAT_H

#include <linux/version.h>

/* class_create() lost its owner argument in 6.4. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
#define smotor_class_create(name) class_create(name)
#else
#define smotor_class_create(name) class_create(THIS_MODULE, name)
#endif

/* i2c remove returns void from 6.1 on: "return LOCALDRV_REMOVE_RESULT;" ends it. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
#define LOCALDRV_REMOVE_TYPE void
#define LOCALDRV_REMOVE_RESULT
#else
#define LOCALDRV_REMOVE_TYPE int
#define LOCALDRV_REMOVE_RESULT 0
#endif

/* i2c probe lost its id argument in 6.3. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
#define LOCALDRV_PROBE_ARGS struct i2c_client *client
#define LOCALDRV_PROBE_ID(client) i2c_client_get_device_id(client)
#else
#define LOCALDRV_PROBE_ARGS struct i2c_client *client, const struct i2c_device_id *id
#define LOCALDRV_PROBE_ID(client) (id)
#endif

/* Pad operations take the sub-device state from 5.14 on. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
typedef struct v4l2_subdev_state localdrv_pad_state;
#else
typedef struct v4l2_subdev_pad_config localdrv_pad_state;
#endif

/* The asynchronous sensor registration was renamed in 5.13. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 13, 0)
#define localdrv_async_register_sensor(sd) v4l2_async_register_subdev_sensor(sd)
#else
#define localdrv_async_register_sensor(sd) v4l2_async_register_subdev_sensor_common(sd)
#endif

/* The asynchronous notifier calls were renamed in 5.16. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
#define kcompat_async_nf_init(nf) v4l2_async_nf_init(nf)
#define kcompat_async_nf_add_i2c(nf, adapter, address) \
	v4l2_async_nf_add_i2c(nf, adapter, address, struct v4l2_async_subdev)
#define kcompat_async_nf_register(v4l2_dev, nf) v4l2_async_nf_register(v4l2_dev, nf)
#define kcompat_async_nf_unregister(nf) v4l2_async_nf_unregister(nf)
#define kcompat_async_nf_cleanup(nf) v4l2_async_nf_cleanup(nf)
#else
#define kcompat_async_nf_init(nf) v4l2_async_notifier_init(nf)
#define kcompat_async_nf_add_i2c(nf, adapter, address) \
	v4l2_async_notifier_add_i2c_subdev(nf, adapter, address, sizeof(struct v4l2_async_subdev))
#define kcompat_async_nf_register(v4l2_dev, nf) v4l2_async_notifier_register(v4l2_dev, nf)
#define kcompat_async_nf_unregister(nf) v4l2_async_notifier_unregister(nf)
#define kcompat_async_nf_cleanup(nf) v4l2_async_notifier_cleanup(nf)
#endif

/* TRY formats live in the caller's sub-device state (its pad config before 5.14). */
#ifdef CONFIG_VIDEO_V4L2_SUBDEV_API
#define localdrv_try_format(sd, state, pad) v4l2_subdev_get_try_format(sd, state, pad)
#else
#define localdrv_try_format(sd, state, pad) ((struct v4l2_mbus_framefmt *)NULL)
#endif

/* The device behind a device-managed debugfs sequence file. */
#ifndef localdrv_seq_private
#define localdrv_seq_private(s) ((s)->private)
#endif

#endif /* DRIVERS_KCOMPAT_H */
