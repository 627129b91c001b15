// SPDX-License-Identifier: GPL-2.0
/* Simulated motor controller; see sim_motor.h. */
#include <linux/bits.h>
#include <linux/errno.h>

#include "sim_motor.h"

// Register reads and writes act on the model in struct sim_motor, which holds all the state.
// Writing the start bit runs the whole move step by step at once and only records when its end is
// due; a later status read compares that with m->now. The caller must therefore bring now up to
// date before each access, and also serialize accesses, as no lock is taken here.
#define CTRL_START BIT(30)
#define CTRL_DIRECTION BIT(29)
#define CTRL_IRQ_CLEAR BIT(26)
#define CTRL_TC_RESET BIT(25)
#define CTRL_STEPS 0xFFFu
#define ENC_TC 0xFFFFu

void sim_motor_init(struct sim_motor *m)
{
	*m = (struct sim_motor){ .x = 37, .stop = -6 };
}

int sim_motor_level_at(s32 pos)
{
	// C's remainder keeps the sign, so the period is added once: -6 becomes 14, which has level 1.
	int p = ((pos % SIM_MOTOR_ENCODER_PERIOD) + SIM_MOTOR_ENCODER_PERIOD) % SIM_MOTOR_ENCODER_PERIOD;

	return (p >= 2 && p <= 8) || (p >= 12 && p <= 18);
}

static u32 sim_motor_level(const struct sim_motor *m)
{
	return (m->silent || m->stuck_low) ? 0 : (u32)sim_motor_level_at(m->x);
}

static u32 sim_motor_phase(const struct sim_motor *m)
{
	return (u32)(((m->commanded % 16) + 16) % 16);
}

static void sim_motor_step(struct sim_motor *m, bool forward)
{
	int before = sim_motor_level_at(m->x);

	// Counted even when the step is lost or the stop blocks it, so phase and rotor can drift
	// apart.
	m->commanded += forward ? 1 : -1;
	if (forward) {
		if (m->lose_forward > 0)
			m->lose_forward--;
		else
			m->x++;
	} else if (m->x > m->stop) {
		m->x--;
	}
	if (m->x > m->max_x)
		m->max_x = m->x;
	// stuck_low affects only the level bit; transitions still count, wrapping from 65535 to 0.
	if (!m->silent && sim_motor_level_at(m->x) != before)
		m->tc = (m->tc + 1) & ENC_TC;
}

static u32 sim_motor_status(const struct sim_motor *m)
{
	// Derived at each read; irq_pending itself stays set until CTRL_IRQ_CLEAR. With irq_never,
	// bits 30 and 24 both read 0 once the time is up.
	bool done = m->irq_pending && m->now >= m->irq_at;
	u32 s = sim_motor_phase(m) << 25;

	if (m->param_error)
		s |= BIT(31);
	if (m->irq_pending && !done)
		s |= BIT(30);
	if (done && !m->irq_never)
		s |= BIT(24);
	return s;
}

int sim_motor_read(struct sim_motor *m, u32 offset, u32 *value)
{
	switch (offset) {
	case SIM_MOTOR_STATUS:
		*value = sim_motor_status(m);
		return 0;
	case SIM_MOTOR_CONTROL:
		*value = m->control;
		return 0;
	case SIM_MOTOR_STEP_PERIOD:
		*value = m->step_period;
		return 0;
	case SIM_MOTOR_PULSE_HIGH:
		*value = m->pulse_high;
		return 0;
	case SIM_MOTOR_PULSE_LOW:
		*value = m->pulse_low;
		return 0;
	case SIM_MOTOR_ENCODER:
		*value = (sim_motor_level(m) << 31) | m->tc;
		return 0;
	default:
		return -EIO;
	}
}

/* Start, interrupt clear and counter reset are pulses; a move runs at once, its end comes later. */
static void sim_motor_control(struct sim_motor *m, u32 v)
{
	// Clears precede the start, so one write can drop the old end and count the new move's
	// transitions from 0.
	if (v & CTRL_IRQ_CLEAR)
		m->irq_pending = false;
	if (v & CTRL_TC_RESET)
		m->tc = 0;
	if (v & CTRL_START) {
		u32 n = v & CTRL_STEPS;
		bool forward = v & CTRL_DIRECTION;
		u32 i;

		m->last_start = n;
		m->start_count++;
		for (i = 0; i < n; i++)
			sim_motor_step(m, forward);
		m->irq_pending = true;
		// A period of 1000 << 12 and 10 steps end 10000 us from now; later period writes do not
		// shift it.
		m->irq_at = m->now + (u64)n * (m->step_period >> 12);
	}
	m->control = v & ~(CTRL_START | CTRL_IRQ_CLEAR | CTRL_TC_RESET);
}

int sim_motor_write(struct sim_motor *m, u32 offset, u32 value)
{
	switch (offset) {
	case SIM_MOTOR_CONTROL:
		sim_motor_control(m, value);
		return 0;
	case SIM_MOTOR_STEP_PERIOD:
		m->step_period = value;
		return 0;
	case SIM_MOTOR_PULSE_HIGH:
		m->pulse_high = value;
		return 0;
	case SIM_MOTOR_PULSE_LOW:
		m->pulse_low = value;
		return 0;
	case SIM_MOTOR_STATUS:
	case SIM_MOTOR_ENCODER:
		return 0;
	default:
		return -EIO;
	}
}
