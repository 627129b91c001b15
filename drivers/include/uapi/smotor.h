/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Focus motor character device "/dev/smotor0": requests and status record,
 * shared by the kernel module and its user-space callers.
 */
#ifndef SMOTOR_H
#define SMOTOR_H

#include <linux/types.h>
#include <linux/ioctl.h>

/* Status record of SMOTOR_IOCTL_GET_STATUS: 40 bytes, little-endian. */
struct smotor_status {
	__u8 wrong_parameters;   /* StatusReg bit 31 */
	__u8 busy;               /* bit 30 */
	__u8 status_bit29;       /* bit 29 */
	__u8 phase;              /* bits 25..28 */
	__u16 status_low;        /* bits 0..15 */
	__u8 status_bit29_copy;  /* bit 29 */
	__u8 reserved0;
	__u32 status_high;       /* StatusReg >> 12 */
	__s32 steps;             /* position in steps from home */
	__u32 home_steps;
	__u32 mechanical_number;
	__u16 focus_error_detected;
	__u8 irq_status;         /* bit 24 */
	__u8 status_bit23;       /* bit 23 */
	__u16 status_bits12_22;  /* bits 12..22 */
	__u8 encoder_value;      /* encoder level */
	__u8 encoder_tc;         /* transition counter, low 8 bits */
	__u8 encoder_working;
	__u8 reserved1[3];
	__u32 test_state;        /* 0 never started, 1 running, 2 ended */
};

#define SMOTOR_IOCTL_TYPE 'd'
#define SMOTOR_IOCTL_GET_STATUS _IOR(SMOTOR_IOCTL_TYPE, 10, struct smotor_status)
#define SMOTOR_IOCTL_SET_DIRECTION _IOW(SMOTOR_IOCTL_TYPE, 11, __u32)
#define SMOTOR_IOCTL_SET_STEP_PERIOD _IOW(SMOTOR_IOCTL_TYPE, 12, __u32)
#define SMOTOR_IOCTL_SET_MOVE _IOW(SMOTOR_IOCTL_TYPE, 13, __u32)
#define SMOTOR_IOCTL_SET_MOVE_SECURE _IOW(SMOTOR_IOCTL_TYPE, 14, __u32)
#define SMOTOR_IOCTL_SET_RESET _IOW(SMOTOR_IOCTL_TYPE, 15, __u32)
#define SMOTOR_IOCTL_SET_HOMING _IOW(SMOTOR_IOCTL_TYPE, 16, __u32)
#define SMOTOR_IOCTL_SET_RESET_TC _IOW(SMOTOR_IOCTL_TYPE, 17, __u32)
#define SMOTOR_IOCTL_SET_CAPTURE_POS _IOW(SMOTOR_IOCTL_TYPE, 18, __u32)
#define SMOTOR_IOCTL_SET_CAPTURE_NEG _IOW(SMOTOR_IOCTL_TYPE, 19, __u32)
#define SMOTOR_IOCTL_SET_TSTABLE _IOW(SMOTOR_IOCTL_TYPE, 20, __u32)
#define SMOTOR_IOCTL_SET_RESET_STEPS _IOW(SMOTOR_IOCTL_TYPE, 21, __u32)
#define SMOTOR_IOCTL_SET_MECH_CHECK _IOW(SMOTOR_IOCTL_TYPE, 22, __u32)
#define SMOTOR_IOCTL_GET_MOVES_AND_RESET _IOR(SMOTOR_IOCTL_TYPE, 23, __u32)

#endif /* SMOTOR_H */
