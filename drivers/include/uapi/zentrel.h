/* SPDX-License-Identifier: GPL-2.0 */
/*
 * FPGA bus (zentrel): the register-access record and requests of its device
 * node, shared by the bus module and user space (the register tool).
 */
#ifndef UAPI_ZENTREL_H
#define UAPI_ZENTREL_H

#include <linux/types.h>
#include <linux/ioctl.h>

/* One register access through the bus device node: 8 bytes, little-endian. */
struct zentrel_reg_access {
	__u32 address;
	__u32 value;
};

#define ZENTREL_IOCTL_TYPE 0xB6
#define ZENTREL_IOCTL_READ _IOWR(ZENTREL_IOCTL_TYPE, 1, struct zentrel_reg_access)
#define ZENTREL_IOCTL_WRITE _IOW(ZENTREL_IOCTL_TYPE, 2, struct zentrel_reg_access)

#endif /* UAPI_ZENTREL_H */
