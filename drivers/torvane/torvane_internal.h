/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the parts of the motor logic share among themselves: the register
 * fields, the motion constants and the register helpers.
 */
#ifndef TORVANE_INTERNAL_H
#define TORVANE_INTERNAL_H

#include <linux/bits.h>

#include "torvane_core.h"

/* StatusReg */
#define ST_PARAM_ERROR_MASK GENMASK(31, 31)
#define ST_PARAM_ERROR_SHIFT 31
#define ST_BUSY_MASK GENMASK(30, 30)
#define ST_BUSY_SHIFT 30
#define ST_PHASE_MASK GENMASK(28, 25)
#define ST_PHASE_SHIFT 25
#define ST_IRQ_MASK GENMASK(24, 24)
#define ST_IRQ_SHIFT 24

/* ControlReg */
#define CR_RESET_MASK GENMASK(31, 31)
#define CR_RESET_SHIFT 31
#define CR_START_MASK GENMASK(30, 30)
#define CR_START_SHIFT 30
#define CR_DIRECTION_MASK GENMASK(29, 29)
#define CR_DIRECTION_SHIFT 29
#define CR_RESET_DONE_MASK GENMASK(28, 28)
#define CR_RESET_DONE_SHIFT 28
#define CR_IRQ_CLEAR_MASK GENMASK(26, 26)
#define CR_IRQ_CLEAR_SHIFT 26
#define CR_TC_RESET_MASK GENMASK(25, 25)
#define CR_TC_RESET_SHIFT 25
#define CR_CAPTURE_POS_MASK GENMASK(24, 24)
#define CR_CAPTURE_POS_SHIFT 24
#define CR_CAPTURE_NEG_MASK GENMASK(23, 23)
#define CR_CAPTURE_NEG_SHIFT 23
#define CR_TSTABLE_MASK GENMASK(22, 12)
#define CR_TSTABLE_SHIFT 12
#define CR_STEPS_MASK GENMASK(11, 0)
#define CR_STEPS_SHIFT 0

/* StepPeriodReg, EnablePulseHighReg, EnablePulseLowReg */
#define SP_PERIOD_MASK GENMASK(31, 12)
#define SP_PERIOD_SHIFT 12
#define EP_MASK GENMASK(31, 16)
#define EP_SHIFT 16
#define EP_HIGH_AFTER_RESET 17u
#define EP_LOW_AFTER_RESET 8u

/* EncoderStatusReg */
#define ENC_LEVEL_MASK GENMASK(31, 31)
#define ENC_LEVEL_SHIFT 31
#define ENC_TC_MASK GENMASK(15, 0)
#define ENC_TC_SHIFT 0

/* Motion constants. */
#define EOM_POLL_US 500u
#define EOM_POLL_MAX_US 1000u
#define HOMING_CHUNK 10u
#define HOMING_TRAVEL_LIMIT 270u
#define HOMING_SILENT_CHUNKS 5u
#define HOMING_SAMPLES 6u
#define HOMING_WINDOW 20u
#define HOMING_PHASE_STEPS_MAX 16u
#define STEPLOSS_SEARCH_MAX 31
#define ENCODER_PERIOD 20
#define DIAGNOSTIC_SPAN 20
#define SECURE_TRIES 3u
#define SELFTEST_ENCODER_MOVE 190u
#define SELFTEST_RUN_EVERY 50
#define SELFTEST_WAIT_POLLS 20001u
#define TEST_YIELD_US 100u
#define TEST_YIELD_MAX_US 200u

/* Whole registers; the bus result as it came. */
int fpga_register_read(struct deviceDescr *d, unsigned int reg, u32 *value);
int fpga_register_write(struct deviceDescr *d, unsigned int reg, u32 value);

/* Status and control bits; a failed read is logged and reads as 0 (backward). */
u32 fpga_get_current_irq_status(struct deviceDescr *d);
void fpga_clear_irq_status(struct deviceDescr *d);
u32 fpga_get_current_status_wrong_parameters(struct deviceDescr *d);
int fpga_get_current_status_drive(struct deviceDescr *d, u32 *phase);
u32 fpga_get_current_direction(struct deviceDescr *d);

#endif /* TORVANE_INTERNAL_H */
