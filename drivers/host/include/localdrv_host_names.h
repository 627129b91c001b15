/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The host tests link lynvexcam's and orbalcam's framework into one program;
 * the framework's few external names get the module's prefix there.
 */
#ifndef LOCALDRV_HOST_NAMES_H
#define LOCALDRV_HOST_NAMES_H

/* Renames the framework's external names by macro, so that two builds of it can be linked
   together. LOCALDRV_HOST_PREFIX must be defined before the names are used, and this header must
   come before their declarations. */
#define LOCALDRV_HOST_CAT2(a, b) a##_##b
/* The extra step expands the prefix before ## joins it; pasting directly would yield the literal
   LOCALDRV_HOST_PREFIX_ name. */
#define LOCALDRV_HOST_CAT(a, b) LOCALDRV_HOST_CAT2(a, b)
#define LOCALDRV_HOST_NAME(n) LOCALDRV_HOST_CAT(LOCALDRV_HOST_PREFIX, n)

/* A macro is not expanded again inside itself, so prefix abc gives abc_localdrv_subdev_ops and
   stops there. */
#define localdrv_subdev_ops LOCALDRV_HOST_NAME(localdrv_subdev_ops)
#define localdrv_sd_media_ops LOCALDRV_HOST_NAME(localdrv_sd_media_ops)
#define localdrv_create_controls LOCALDRV_HOST_NAME(localdrv_create_controls)
#define localdrv_derive_sensor_type LOCALDRV_HOST_NAME(localdrv_derive_sensor_type)
#define localdrv_create_sysfs LOCALDRV_HOST_NAME(localdrv_create_sysfs)
#define localdrv_remove_sysfs LOCALDRV_HOST_NAME(localdrv_remove_sysfs)
#define localdrv_create_debugfs LOCALDRV_HOST_NAME(localdrv_create_debugfs)
#define localdrv_remove_debugfs LOCALDRV_HOST_NAME(localdrv_remove_debugfs)
#define localdrv_register_hwmon LOCALDRV_HOST_NAME(localdrv_register_hwmon)
#define localdrv_sensor LOCALDRV_HOST_NAME(localdrv_sensor)
#define localdrv_probe LOCALDRV_HOST_NAME(localdrv_probe)
#define localdrv_remove LOCALDRV_HOST_NAME(localdrv_remove)
#define localdrv_change_trigger_mode LOCALDRV_HOST_NAME(localdrv_change_trigger_mode)

#endif /* LOCALDRV_HOST_NAMES_H */
