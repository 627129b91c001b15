/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the character device, held by the motor module but not used by its logic. */
#ifndef HOST_LINUX_CDEV_H
#define HOST_LINUX_CDEV_H

#ifdef __cplusplus
extern "C" {
#endif

struct cdev;

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_CDEV_H */
