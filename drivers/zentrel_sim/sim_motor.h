/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Simulated motor controller behind the six motor registers: a rotor with a
 * mechanical stop, the driver's phase counter, an encoder whose level follows
 * the 20-step pattern and counts its transitions, and injectable faults (lost
 * steps, silent or stuck encoder, missing end of motion, parameter error).
 * The bus stand-in module serves it to the motor module; the host tests of the
 * motor logic drive it directly with virtual time.
 */
#ifndef ZENTREL_SIM_MOTOR_H
#define ZENTREL_SIM_MOTOR_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Register offsets of the motor controller in region 0. */
#define SIM_MOTOR_STATUS 0x00
#define SIM_MOTOR_CONTROL 0x04
#define SIM_MOTOR_STEP_PERIOD 0x08
#define SIM_MOTOR_PULSE_HIGH 0x0C
#define SIM_MOTOR_PULSE_LOW 0x10
#define SIM_MOTOR_ENCODER 0x14

/* Encoder pattern: one period of 20 steps, level 1 on steps 2..8 and 12..18. */
#define SIM_MOTOR_ENCODER_PERIOD 20

struct sim_motor {
	s32 x;         /* rotor position from home (the encoder pattern's origin) */
	s32 stop;      /* mechanical stop: the rotor never goes below it */
	s32 commanded; /* net commanded steps; the phase follows it */
	u32 tc;        /* encoder transition counter */
	bool silent;      /* encoder gives neither level nor transitions */
	bool stuck_low;   /* level reads 0 whatever the rotor does */
	int lose_forward; /* next forward steps that do not turn the rotor */
	bool irq_never;   /* end of motion is never signalled */
	bool param_error; /* StatusReg bit 31 */
	u64 now;          /* microseconds; the owner keeps it current */
	u32 control, step_period, pulse_high, pulse_low;
	bool irq_pending;
	u64 irq_at;
	s32 max_x;         /* furthest position reached */
	u32 last_start;    /* step count of the last hardware move */
	unsigned int start_count;
};

/* A rotor 37 steps from home with its stop 6 steps behind home. */
void sim_motor_init(struct sim_motor *m);
int sim_motor_level_at(s32 pos);
/* Register access: 0, or -EIO for an offset that is not a register. */
int sim_motor_read(struct sim_motor *m, u32 offset, u32 *value);
int sim_motor_write(struct sim_motor *m, u32 offset, u32 value);

#ifdef __cplusplus
}
#endif

#endif /* ZENTREL_SIM_MOTOR_H */
